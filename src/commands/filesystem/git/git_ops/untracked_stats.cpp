/*
 * Counts the lines of untracked files by reading them, with limits on the number of files, the
 * size of each and the bytes in total. Candidates are taken in the map's order and each ends with
 * a line count, a binary mark or a mark for incomplete statistics. The summing function builds its
 * own map from status entries, so a path listed twice is counted once.
 */
#include "commands/filesystem/git/git_ops/untracked_stats.hpp"

#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace tovalo::commands::filesystem::git::git_ops::untracked_stats {

namespace fs = std::filesystem;

namespace {

bool has_parent_component(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// At most `size` bytes of the open file.
std::optional<std::string> read_whole(int fd, std::uintmax_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

void count_one(const fs::path& project_root, summary::DiffFileAccumulator& file, std::uintmax_t& total_bytes) {
    const fs::path relative(file.path);
    // Joining an absolute path to the root would replace the root altogether, and ".." could climb
    // out of it, so both are refused before anything is opened.
    if (relative.is_absolute() || has_parent_component(relative)) {
        file.stats_incomplete = true;
        return;
    }
    // Opened beneath the project without following a link and without
    // blocking: a folder swapped for a link, or a FIFO put in the file's
    // place since Git listed it, is counted as unknown.
    auto opened = platform::fs::open_beneath(project_root, project_root / relative, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    // The type is checked on the open descriptor, so it describes the very file that is read next.
    if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.stats_incomplete = true;
        return;
    }
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // The single-file test comes first, which keeps the sum below small. With 1,500,000 bytes
    // taken, a file of 600,000 is passed over without using up budget, and a later one of 400,000
    // still fits.
    if (size > kMaxUntrackedFileBytes || total_bytes + size > kMaxUntrackedTotalBytes) {
        file.stats_incomplete = true;
        return;
    }
    // Charged before the read, so binary files and failed reads use up the budget too.
    total_bytes += size;
    auto bytes = read_whole(opened->get(), size);
    if (!bytes) {
        file.stats_incomplete = true;
        return;
    }
    if (bytes->find('\0') != std::string::npos) {
        file.binary = true;
        return;
    }
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
    // A last line without a newline still counts: "a\nb" and "a\nb\n" are both 2 lines, an empty
    // file 0.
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
        // Reached by candidates alone, so tracked or already counted files do not use up the
        // limit; the 801st candidate is the first one marked.
        if (index++ >= kMaxUntrackedFiles) {
            file.stats_incomplete = true;
            continue;
        }
        count_one(project_root, file, total_bytes);
    }
}

std::uint64_t count_untracked_text_line_additions(const fs::path& project_root,
                                                  const std::vector<status::StatusEntry>& entries) {
    summary::DiffFileMap files;
    for (const auto& entry : entries) summary::apply_status_entry(entry, files);
    apply_untracked_file_stats(project_root, files);
    std::uint64_t sum = 0;
    // Files marked incomplete add 0 here, as their count was never filled in.
    for (const auto& [path, file] : files)
        if (file.untracked && !file.binary) sum = status::saturating_add(sum, file.additions);
    return sum;
}

} // namespace tovalo::commands::filesystem::git::git_ops::untracked_stats
