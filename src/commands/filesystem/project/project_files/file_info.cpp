#include "commands/filesystem/project/project_files/file_info.hpp"

#include "platform/async/bounded.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"
#include "utils/workspace/file_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::commands::filesystem::project::project_files {

namespace fs = std::filesystem;
namespace async = platform::async;

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::project::project_files::file_info";
constexpr std::string_view kTaskFailed = "background task failed";

// The final component when it is a name; "." and ".." are not names.
std::string final_name(const fs::path& relative) {
    const auto components = utils::paths::path_components(relative);
    if (components.empty() || components.back().kind != utils::paths::PathComponent::Kind::Normal) return {};
    return components.back().name;
}

std::optional<std::string> extension_of_name(const std::string& raw_name) {
    const auto dot = raw_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = raw_name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

std::optional<std::string> lower_cased_extension(const std::string& raw_name) {
    auto extension = extension_of_name(raw_name);
    if (!extension) return std::nullopt;
    std::ranges::transform(*extension, extension->begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension;
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct FileStat {
    bool is_directory = false;
    bool is_regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
};

FileStat file_stat_of(const struct stat& st) {
    FileStat out;
    out.is_directory = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = out.is_regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.mtime_seconds = st.st_mtim.tv_sec;
    out.mtime_nanoseconds = st.st_mtim.tv_nsec;
    return out;
}

std::expected<FileStat, std::string> stat_following_links(const fs::path& absolute) {
    try {
        struct stat st {};
        if (::stat(absolute.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
        return file_stat_of(st);
    } catch (...) {
        return std::unexpected(std::string(kTaskFailed));
    }
}

async::Task<std::expected<FileStat, std::string>> stat_on_pool(fs::path absolute) {
    return async::spawn_blocking([absolute = std::move(absolute)] { return stat_following_links(absolute); });
}

constexpr std::string_view kLeftOut = "left out of the listing";

std::expected<FileStat, std::string> stat_through(const ListedFolder& folder, const fs::path& relative,
                                                  const LeftOutTargets& left_out) {
    try {
        auto entry = utils::workspace::entry_metadata_beneath(folder->get(), relative);
        if (!entry) return std::unexpected(entry.error().message());
        if (entry->link_target && left_out && left_out(*entry->link_target)) return std::unexpected(std::string(kLeftOut));
        const struct stat& st = entry->st;
        return file_stat_of(st);
    } catch (...) {
        return std::unexpected(std::string(kTaskFailed));
    }
}

async::Task<std::expected<FileStat, std::string>> stat_through_on_pool(ListedFolder folder, fs::path relative,
                                                                       LeftOutTargets left_out) {
    return async::spawn_blocking([folder = std::move(folder), relative = std::move(relative),
                                  left_out = std::move(left_out)] { return stat_through(folder, relative, left_out); });
}

// Read in pieces: the count needs only the line feeds and the last byte.
// None for a file that is no regular file inside `root`.
std::expected<std::optional<std::uint64_t>, std::string> count_lines_blocking(const fs::path& root,
                                                                              const fs::path& absolute) {
    try {
        // The root is not resolved again: that would follow a link put in its
        // place since the listing resolved it.
        std::error_code ec;
        const fs::path canonical = fs::canonical(absolute, ec);
        if (ec) return std::unexpected(ec.message());
        if (!utils::paths::path_starts_with(canonical, root)) return std::nullopt;
        auto opened = platform::fs::open_beneath(root, canonical, O_RDONLY | O_NONBLOCK);
        if (!opened) return std::unexpected(opened.error().message());
        const platform::process::UniqueFd fd = std::move(*opened);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        std::vector<char> buffer(64 * 1024);
        std::uint64_t feeds = 0;
        char last = '\n'; // an empty file has no unfinished line
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(system_error_text(errno));
            if (n == 0) break;
            feeds += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
            last = buffer[static_cast<std::size_t>(n) - 1];
        }
        return std::optional<std::uint64_t>(feeds + (last != '\n' ? 1 : 0));
    } catch (...) {
        return std::unexpected(std::string(kTaskFailed));
    }
}

async::Task<std::expected<std::optional<std::uint64_t>, std::string>> count_lines_on_pool(fs::path root,
                                                                                          fs::path absolute) {
    return async::spawn_blocking([root = std::move(root), absolute = std::move(absolute)] {
        return count_lines_blocking(root, absolute);
    });
}

// The folder `relative` was listed from: `absolute` less as many trailing
// components as `relative` has.
fs::path listed_root(fs::path absolute, const fs::path& relative) {
    for (const auto& part : relative)
        if (!part.empty() && part != ".") absolute = absolute.parent_path();
    return absolute;
}

std::int64_t milliseconds(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (seconds > (kMax - 999) / 1000) return kMax;
    return seconds * 1000 + nanoseconds / 1'000'000;
}


} // namespace

std::optional<std::string> path_extension(const fs::path& path) { return extension_of_name(final_name(path)); }

std::string file_type_for_extension(const std::optional<std::string>& extension, bool is_binary) {
    if (is_binary) return "binary";
    if (!extension) return "file";
    const std::string_view e = *extension;
    if (e == "js" || e == "jsx") return "javascript";
    if (e == "ts" || e == "tsx") return "typescript";
    if (e == "md" || e == "markdown") return "markdown";
    if (e == "py") return "python";
    if (e == "rs") return "rust";
    if (e == "css" || e == "scss") return "css";
    if (e == "json") return "json";
    if (e == "gif" || e == "jpg" || e == "jpeg" || e == "png" || e == "webp" || e == "heic" || e == "heif")
        return "image";
    return "file";
}

async::Task<std::optional<std::uint64_t>> line_count_for_project_file(fs::path root, fs::path absolute) {
    auto counted = co_await count_lines_on_pool(std::move(root), absolute);
    if (!counted) {
        LOG_WARN(kLogTarget, "Failed to count lines for {}: {}", platform::text::from_utf8_lossy(absolute.native()),
                 counted.error());
        co_return std::nullopt;
    }
    co_return *counted;
}

async::Task<FileInspection> build_project_file_info(fs::path relative, fs::path absolute, bool include_line_counts) {
    return build_project_file_info(std::move(relative), std::move(absolute), include_line_counts, nullptr, {});
}

async::Task<FileInspection> build_project_file_info(fs::path relative, fs::path absolute, bool include_line_counts,
                                                    ListedFolder folder, LeftOutTargets left_out) {
    const std::string shown = platform::text::from_utf8_lossy(absolute.native());
    const std::string raw_name = final_name(relative);
    ProjectFileInfo info;
    info.name = platform::text::from_utf8_lossy(raw_name);

    auto stat = folder ? co_await stat_through_on_pool(std::move(folder), relative, std::move(left_out))
                       : co_await stat_on_pool(absolute);
    std::optional<std::string> skipped;
    if (!stat) {
        LOG_INFO(kLogTarget, "Failed to get metadata for {}: {}", shown, stat.error());
        skipped = fmt::format("Failed to get metadata for {}: {}", shown, stat.error());
    } else if (stat->mtime_seconds < 0) {
        skipped = fmt::format("Modified time for {} is before the Unix epoch", shown);
    }
    if (skipped) {
        LOG_WARN(kLogTarget, "Skipping project file with unreadable metadata: {} ({})", shown, *skipped);
        co_return std::unexpected(std::move(*skipped));
    }

    info.size = stat->size;
    info.modified_at = milliseconds(stat->mtime_seconds, stat->mtime_nanoseconds);
    info.is_directory = stat->is_directory;
    info.path = platform::text::from_utf8_lossy(relative.native());
    info.relative_path = info.path;
    info.extension = lower_cased_extension(raw_name);
    info.is_binary = utils::filesystem::is_binary_file_fast(absolute);
    // Only regular files are read: a link to a device or a pipe would never end.
    if (include_line_counts && stat->is_regular && info.size <= kMaxLineCountBytes && !info.is_binary)
        info.line_count = co_await line_count_for_project_file(listed_root(absolute, relative), absolute);
    info.file_type = file_type_for_extension(info.extension, info.is_binary);
    info.is_hidden = info.name.starts_with('.');
    co_return info;
}

void sort_by_lower_cased_path(std::vector<ProjectFileInfo>& files) {
    if (files.size() < 2) return;
    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const auto& file : files) keys.push_back(utils::text::to_lower(file.path));
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares its chars as unsigned bytes (char_traits<char>::lt).
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<ProjectFileInfo> sorted;
    sorted.reserve(files.size());
    for (const auto i : order) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
}

async::Task<std::vector<ProjectFileInfo>> build_project_file_infos_with(std::vector<fs::path> relative_paths,
                                                                        fs::path root, bool include_line_counts,
                                                                        InspectFile inspect) {
    auto finished = co_await async::run_bounded(relative_paths.size(), kMaxInspectionsInProgress,
                                                [&](std::size_t i) {
                                                    return inspect(relative_paths[i], root / relative_paths[i],
                                                                   include_line_counts);
                                                });
    std::vector<ProjectFileInfo> files;
    files.reserve(finished.size());
    for (auto& f : finished)
        if (f.value && *f.value) files.push_back(std::move(**f.value));
    sort_by_lower_cased_path(files);
    co_return files;
}

async::Task<std::vector<ProjectFileInfo>> build_project_file_infos(std::vector<fs::path> relative_paths, fs::path root,
                                                                   bool include_line_counts, LeftOutTargets left_out) {
    // Opened once, the files' metadata read through it: a folder of the
    // listing swapped for a link since it was listed is never read through.
    auto opened = co_await async::spawn_blocking(
        [root] { return platform::fs::open_beneath(root, root, O_PATH | O_DIRECTORY); });
    if (!opened) {
        LOG_WARN(kLogTarget, "Listed folder {} cannot be opened again: {}",
                 platform::text::from_utf8_lossy(root.native()), opened.error().message());
        co_return std::vector<ProjectFileInfo>{};
    }
    auto folder = std::make_shared<const platform::process::UniqueFd>(std::move(*opened));
    auto inspect = [folder, left_out = std::move(left_out)](fs::path relative, fs::path absolute,
                                                             bool line_counts) {
        return build_project_file_info(std::move(relative), std::move(absolute), line_counts, folder, left_out);
    };
    co_return co_await build_project_file_infos_with(std::move(relative_paths), std::move(root), include_line_counts,
                                                     std::move(inspect));
}

} // namespace tovalo::commands::filesystem::project::project_files
