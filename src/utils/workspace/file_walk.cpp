#include "utils/workspace/file_walk.hpp"

#include "platform/fs/beneath.hpp"
#include "platform/process/child.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::utils::workspace {

namespace fs = std::filesystem;
using paths::PathComponent;

namespace {

std::size_t utf8_char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool is_codex_storage_name(std::string_view raw) {
    const std::string name = text::from_utf8_lossy(raw);
    if (name == ".codex") return true;
    return utf8_char_count(name) > 6 && name.starts_with(".codex-");
}

} // namespace

bool path_has_codex_storage_component(const fs::path& path) {
    for (const auto& c : paths::path_components(path))
        if (c.kind == PathComponent::Kind::Normal && is_codex_storage_name(c.name)) return true;
    return false;
}

bool should_skip_path(const fs::path& path) {
    const auto comps = paths::path_components(path);
    if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return true;
    const std::string& name = comps.back().name;
    if (!text::is_valid_utf8(name)) return true;
    for (const auto& c : comps)
        if (c.kind == PathComponent::Kind::Normal && is_codex_storage_name(c.name)) return true;
    static constexpr std::string_view kSkipNames[] = {
        "env",    ".git",     "dist",      ".tox",      "venv",       ".env",        "build",
        ".next",  ".nuxt",    ".eggs",     ".venv",     "target",     "coverage",    ".coverage",
        ".DS_Store", "Thumbs.db", "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"};
    if (std::find(std::begin(kSkipNames), std::end(kSkipNames), name) != std::end(kSkipNames)) return true;
    return utf8_char_count(name) >= 9 && std::string_view(name).ends_with(".egg-info");
}

namespace {

// Walks the open folder `fd`, which is `path` (canonically `canonical`):
// entries are read beneath it and sub-folders opened beneath it, never through
// a link, so a folder swapped for one while the walk runs is passed over.
void walk_open_folder(int fd, const fs::path& root, const fs::path& path, const fs::path& canonical,
                      std::size_t depth, std::set<fs::path>& visited, std::vector<fs::path>& out) {
    if (!visited.insert(canonical).second) return;
    const int listing = ::dup(fd);
    if (listing < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing), &::closedir);
    if (!stream) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Entries share their parent, so path order is the order of their names.
    std::sort(names.begin(), names.end());
    // Entries at this depth are not examined, whatever they are.
    if (depth + 1 > kMaxWalkDepth) return;
    for (const auto& name : names) {
        const fs::path entry = path / name;
        if (should_skip_path(entry)) continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const platform::process::UniqueFd child(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) walk_open_folder(child.get(), root, entry, canonical / name, depth + 1, visited, out);
        } else if (S_ISREG(st.st_mode)) {
            if (auto rel = paths::strip_path_prefix(entry, root)) out.push_back(std::move(*rel));
        }
        // Symbolic links, devices, sockets and pipes are neither followed nor listed.
        if (out.size() >= kMaxWalkFiles) break;
    }
}

} // namespace

void collect_filesystem_workspace_files(const fs::path& root, const fs::path& path, std::size_t depth,
                                        std::set<fs::path>& visited, std::vector<fs::path>& out) {
    if (depth > kMaxWalkDepth) return;
    if (out.size() >= kMaxWalkFiles) return;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_regular_file(status)) {
        if (auto rel = paths::strip_path_prefix(path, root)) out.push_back(std::move(*rel));
        return;
    }
    if (!fs::is_directory(status)) return;
    // The root is not resolved again: resolving it would follow a link put
    // in its place since the caller resolved it.
    const auto canonical = fs::canonical(path, ec);
    if (ec || !paths::path_starts_with(canonical, root)) return;
    auto opened = platform::fs::open_beneath(root, canonical, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    walk_open_folder(opened->get(), root, path, canonical, depth, visited, out);
}

std::expected<std::pair<int, std::string>, std::error_code> FolderChain::parent_of(const fs::path& relative) {
    std::vector<std::string> names;
    for (const auto& part : relative) {
        if (part.empty()) continue;
        if (part == "." || part == ".." || part == "/")
            return std::unexpected(std::make_error_code(std::errc::cross_device_link));
        names.push_back(part.native());
    }
    if (names.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const std::size_t folders = names.size() - 1;
    std::size_t shared = 0;
    while (shared < held_.size() && shared < folders && held_[shared].first == names[shared]) ++shared;
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(shared), held_.end());
    for (std::size_t i = shared; i < folders; ++i) {
        const int at = held_.empty() ? root_ : held_.back().second.get();
        platform::process::UniqueFd next(::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(std::error_code(errno, std::generic_category()));
        held_.emplace_back(names[i], std::move(next));
    }
    return std::pair<int, std::string>{held_.empty() ? root_ : held_.back().second.get(), std::move(names.back())};
}

std::expected<struct stat, std::error_code> FolderChain::metadata(const fs::path& relative, bool follow_last) {
    auto parent = parent_of(relative);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->first, parent->second.c_str(), &st, follow_last ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return st;
}

std::expected<platform::process::UniqueFd, std::error_code> FolderChain::open_file(const fs::path& relative) {
    auto parent = parent_of(relative);
    if (!parent) return std::unexpected(parent.error());
    platform::process::UniqueFd fd(
        ::openat(parent->first, parent->second.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
}

void sort_and_dedup_paths(std::vector<fs::path>& list) {
    std::vector<std::vector<PathComponent>> keys;
    keys.reserve(list.size());
    for (const auto& p : list) keys.push_back(paths::path_components(p));
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<fs::path> sorted;
    sorted.reserve(list.size());
    const std::vector<PathComponent>* previous = nullptr;
    for (std::size_t i : order) {
        if (previous && *previous == keys[i]) continue;
        previous = &keys[i];
        sorted.push_back(std::move(list[i]));
    }
    list = std::move(sorted);
}

} // namespace tovalo::utils::workspace
