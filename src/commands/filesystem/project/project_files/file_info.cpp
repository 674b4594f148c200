/*
 * Gathers the metadata of listed files into records and counts lines on request. A listing runs as
 * one pool job: the root is opened once, the paths are visited in byte order through a shared
 * folder chain, and the records are sorted by lower-cased path at the end. Failures stay local, so
 * a file that cannot be inspected is logged and dropped, and a failed line count leaves the record
 * without one. The link rule decides both whose metadata is read and how a file is opened for
 * counting.
 */
#include "commands/filesystem/project/project_files/file_info.hpp"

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
    // An empty result stands for "no name", from which the extension functions below derive no
    // extension.
    if (components.empty() || components.back().kind != utils::paths::PathComponent::Kind::Normal) return {};
    return components.back().name;
}

std::optional<std::string> extension_of_name(const std::string& raw_name) {
    const auto dot = raw_name.rfind('.');
    // A name whose only dot comes first, such as ".gitignore", has no extension, while ".a.rs" has
    // "rs" and "x.tar.gz" has "gz". A trailing dot, as in "name.", gives an empty extension, which
    // is not the same as none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = raw_name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

// Lowers ASCII letters only and leaves other bytes alone, so the text stays valid UTF-8. This lets
// "PNG" match the lower-case names in file_type_for_extension.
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
    // Folders, devices and links seen as links report zero, not whatever size the system gives
    // them.
    out.size = out.is_regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.mtime_seconds = st.st_mtim.tv_sec;
    out.mtime_nanoseconds = st.st_mtim.tv_nsec;
    return out;
}

// Read in pieces: the count needs only the line feeds and the last byte.
// None for a file that is no regular file.
std::expected<std::optional<std::uint64_t>, std::string> count_lines_of(const platform::process::UniqueFd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
    // Checked on the open descriptor, not on the path, so the answer holds for the very file that
    // is read below.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t feeds = 0;
    char last = '\n'; // an empty file has no unfinished line
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal can interrupt the read before any byte arrives; that is not a failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error_text(errno));
        if (n == 0) break;
        feeds += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        // Here n is at least 1, since errors and the end of the file were handled above, so the
        // index is in range.
        last = buffer[static_cast<std::size_t>(n) - 1];
    }
    // "a\nb" has one feed and ends in "b", which gives 2; "a\n" gives 1 and an empty file 0.
    return std::optional<std::uint64_t>(feeds + (last != '\n' ? 1 : 0));
}

// None for a file that is no regular file inside `root`.
std::expected<std::optional<std::uint64_t>, std::string> count_lines_blocking(const fs::path& root,
                                                                              const fs::path& absolute) {
    // An exception, such as a failed allocation, becomes an error text here, so callers have one
    // kind of failure to handle.
    try {
        // The root is not resolved again: that would follow a link put in its
        // place since the listing resolved it.
        std::error_code ec;
        // Resolved first, so that the test below judges where a link really leads and not where it
        // lies.
        const fs::path canonical = fs::canonical(absolute, ec);
        if (ec) return std::unexpected(ec.message());
        if (!utils::paths::path_starts_with(canonical, root)) return std::nullopt;
        // The canonical path holds no links, so refusing links costs nothing unless a part of it
        // was swapped in the meantime. O_NONBLOCK keeps the open from waiting on a pipe that has
        // no writer; count_lines_of then gives no count for it.
        auto opened = platform::fs::open_beneath(root, canonical, O_RDONLY | O_NONBLOCK);
        if (!opened) return std::unexpected(opened.error().message());
        return count_lines_of(*opened);
    } catch (...) {
        return std::unexpected(std::string(kTaskFailed));
    }
}

async::Task<std::expected<std::optional<std::uint64_t>, std::string>> count_lines_on_pool(fs::path root,
                                                                                          fs::path absolute) {
    // The job owns both paths, so it does not depend on the caller's variables while it runs.
    return async::spawn_blocking([root = std::move(root), absolute = std::move(absolute)] {
        return count_lines_blocking(root, absolute);
    });
}

std::int64_t milliseconds(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Stops at the largest value before the multiplication can overflow; the 999 leaves room for
    // the milliseconds added below. For example, 1 second and 500,000,000 nanoseconds give 1500.
    if (seconds > (kMax - 999) / 1000) return kMax;
    return seconds * 1000 + nanoseconds / 1'000'000;
}

// The line count of a listed regular file: through its own folder without
// following it when links are shown as links, else where its path leads
// inside the listed root.
std::optional<std::uint64_t> listed_line_count(utils::workspace::FolderChain& chain, const fs::path& root,
                                               const fs::path& relative, const fs::path& absolute, LinkRule links) {
    std::expected<std::optional<std::uint64_t>, std::string> counted;
    if (links == LinkRule::Followed) {
        counted = count_lines_blocking(root, absolute);
    } else if (auto opened = chain.open_file(relative)) {
        counted = count_lines_of(*opened);
    } else {
        counted = std::unexpected(opened.error().message());
    }
    // Only a failure is logged. A file that is not regular, or that lies outside the root, has no
    // count either, but arrives as a success without a value and passes silently.
    if (!counted) {
        LOG_WARN(kLogTarget, "Failed to count lines for {}: {}", platform::text::from_utf8_lossy(absolute.native()),
                 counted.error());
        return std::nullopt;
    }
    return *counted;
}

// Builds the record of one file, or returns why it was skipped. Metadata comes through the chain,
// while the binary check and a followed line count use the joined absolute path.
FileInspection inspect_listed_file(utils::workspace::FolderChain& chain, const fs::path& root,
                                   const fs::path& relative, bool include_line_counts, LinkRule links) {
    const fs::path absolute = root / relative;
    const std::string shown = platform::text::from_utf8_lossy(absolute.native());
    const std::string raw_name = final_name(relative);
    // With links followed this describes the target; otherwise it describes the link itself, which
    // is not a regular file and so gets size 0 and no line count.
    auto st = chain.metadata(relative, links == LinkRule::Followed);
    std::optional<std::string> skipped;
    if (!st) {
        LOG_INFO(kLogTarget, "Failed to get metadata for {}: {}", shown, st.error().message());
        skipped = fmt::format("Failed to get metadata for {}: {}", shown, st.error().message());
    } else if (st->st_mtim.tv_sec < 0) {
        // Skipped, not clamped, so the time passed to milliseconds below is never negative.
        skipped = fmt::format("Modified time for {} is before the Unix epoch", shown);
    }
    if (skipped) {
        LOG_WARN(kLogTarget, "Skipping project file with unreadable metadata: {} ({})", shown, *skipped);
        return std::unexpected(std::move(*skipped));
    }
    const FileStat stat = file_stat_of(*st);
    ProjectFileInfo info;
    info.name = platform::text::from_utf8_lossy(raw_name);
    info.size = stat.size;
    info.modified_at = milliseconds(stat.mtime_seconds, stat.mtime_nanoseconds);
    info.is_directory = stat.is_directory;
    info.path = platform::text::from_utf8_lossy(relative.native());
    info.relative_path = info.path;
    // Taken from the raw name, not the lossy text: an extension that is not UTF-8 is dropped and
    // not shown with replacement characters.
    info.extension = lower_cased_extension(raw_name);
    info.is_binary = utils::filesystem::is_binary_file_fast(absolute);
    // Only regular files are read: a link to a device or a pipe would never end.
    if (include_line_counts && stat.is_regular && info.size <= kMaxLineCountBytes && !info.is_binary)
        info.line_count = listed_line_count(chain, root, relative, absolute, links);
    info.file_type = file_type_for_extension(info.extension, info.is_binary);
    info.is_hidden = info.name.starts_with('.');
    return info;
}

std::vector<ProjectFileInfo> inspect_listed_files(const std::vector<fs::path>& relative_paths, const fs::path& root,
                                                  bool include_line_counts, LinkRule links) {
    // Opened once, the files' metadata read through it: a folder of the
    // listing swapped for a link since it was listed is never read through.
    auto opened = platform::fs::open_beneath(root, root, O_PATH | O_DIRECTORY);
    // Without the root no file can be inspected, so the listing comes out empty, with a warning in
    // place of an error.
    if (!opened) {
        LOG_WARN(kLogTarget, "Listed folder {} cannot be opened again: {}",
                 platform::text::from_utf8_lossy(root.native()), opened.error().message());
        return {};
    }
    // In path order, so that the files of one folder follow each other and
    // each folder is entered once.
    std::vector<std::size_t> order(relative_paths.size());
    // Positions are sorted instead of the paths, which are const here and are looked up again by
    // index.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return relative_paths[a].native() < relative_paths[b].native();
    });
    // The chain works on the raw descriptor that `opened` owns. `opened` is declared first and
    // therefore closes it only after the chain is gone.
    utils::workspace::FolderChain chain(opened->get());
    std::vector<ProjectFileInfo> files;
    files.reserve(relative_paths.size());
    for (const std::size_t i : order) {
        // Caught for each file, so that one exception costs one record and not the whole listing.
        try {
            if (auto info = inspect_listed_file(chain, root, relative_paths[i], include_line_counts, links))
                files.push_back(std::move(*info));
        } catch (...) {
            LOG_WARN(kLogTarget, "Skipping project file: {}", kTaskFailed);
        }
    }
    // The records arrive in byte order of path, and the stable sort keeps that order between paths
    // that differ only in case.
    sort_by_lower_cased_path(files);
    return files;
}


} // namespace

// Keeps the case as written: "README.MD" gives "MD", while a record's own extension would be "md".
std::optional<std::string> path_extension(const fs::path& path) { return extension_of_name(final_name(path)); }

// The binary flag is tested first, so a "png" flagged as binary is "binary" and not "image". The
// comparison is case-sensitive: "PNG" would come out as "file".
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
    // The absolute path is copied because the warning below still needs it; the root is not used
    // again and is moved.
    auto counted = co_await count_lines_on_pool(std::move(root), absolute);
    if (!counted) {
        LOG_WARN(kLogTarget, "Failed to count lines for {}: {}", platform::text::from_utf8_lossy(absolute.native()),
                 counted.error());
        co_return std::nullopt;
    }
    co_return *counted;
}

// Sorts positions by keys computed beforehand, then moves the records into place. "B.txt" and
// "a.txt" get the keys "b.txt" and "a.txt", so the order becomes 1, 0 and "a.txt" comes first.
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
    // The order holds each position exactly once, so no record is moved from twice.
    for (const auto i : order) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
}

async::Task<std::vector<ProjectFileInfo>> build_project_file_infos(std::vector<fs::path> relative_paths, fs::path root,
                                                                   bool include_line_counts, LinkRule links) {
    // The vector and root are moved into the job, which owns them for as long as it runs.
    co_return co_await async::spawn_blocking(
        [relative_paths = std::move(relative_paths), root = std::move(root), include_line_counts, links] {
            return inspect_listed_files(relative_paths, root, include_line_counts, links);
        });
}

} // namespace tovalo::commands::filesystem::project::project_files
