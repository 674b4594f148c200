#include "commands/filesystem/git/git_ops/untracked_stats.hpp"

#include "commands/filesystem/git/git_ops/status.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace tovalo::commands::filesystem::git::git_ops::untracked_stats {

namespace fs = std::filesystem;

namespace {

bool has_parent_component(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void count_one(const fs::path& project_root, summary::DiffFileAccumulator& file, std::uintmax_t& total_bytes) {
    const fs::path relative(file.path);
    if (relative.is_absolute() || has_parent_component(relative)) {
        file.stats_incomplete = true;
        return;
    }
    const fs::path full = project_root / relative;
    std::error_code ec;
    const auto st = fs::status(full, ec);
    if (ec || !fs::is_regular_file(st)) {
        file.stats_incomplete = true;
        return;
    }
    const auto size = fs::file_size(full, ec);
    if (ec || size > kMaxUntrackedFileBytes || total_bytes + size > kMaxUntrackedTotalBytes) {
        file.stats_incomplete = true;
        return;
    }
    total_bytes += size;
    auto bytes = read_whole(full);
    if (!bytes) {
        file.stats_incomplete = true;
        return;
    }
    if (bytes->find('\0') != std::string::npos) {
        file.binary = true;
        return;
    }
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
    if (!bytes->empty() && bytes->back() != '\n') ++lines;
    file.additions = lines;
    file.stats_incomplete = false;
}

} // namespace

void apply_untracked_file_stats(const fs::path& project_root, summary::DiffFileMap& files) {
    // The map is ordered by path bytes, the order the limits count in.
    std::size_t index = 0;
    std::uintmax_t total_bytes = 0;
    for (auto& [path, file] : files) {
        if (!file.untracked || file.additions != 0 || file.binary) continue;
        if (index++ >= kMaxUntrackedFiles) {
            file.stats_incomplete = true;
            continue;
        }
        count_one(project_root, file, total_bytes);
    }
}

std::uint64_t count_untracked_text_line_additions(const fs::path& project_root,
                                                  const std::vector<std::string>& status_lines) {
    summary::DiffFileMap files;
    for (const auto& line : status_lines) summary::apply_status_line(line, files);
    apply_untracked_file_stats(project_root, files);
    std::uint64_t sum = 0;
    for (const auto& [path, file] : files)
        if (file.untracked && !file.binary) sum = status::saturating_add(sum, file.additions);
    return sum;
}

} // namespace tovalo::commands::filesystem::git::git_ops::untracked_stats
