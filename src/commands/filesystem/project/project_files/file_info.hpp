// The metadata of project files for the file tree and the remote API's file
// listings: size, modification time, binary flag, a coarse file type and, on
// request, the number of lines. A listing's files are inspected in one
// blocking job, by one walk of descriptors below the listed folder; a file
// that cannot be inspected is left out.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "runtime/project_file_info.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {

using runtime::ProjectFileInfo;

// Larger files are listed without a line count: counting reads them whole.
inline constexpr std::uint64_t kMaxLineCountBytes = 2'000'000;

// "binary" when `is_binary`, else by the extension exactly as given ("rs" ->
// "rust", "png" -> "image", ...); "file" for any other extension or none.
std::string file_type_for_extension(const std::optional<std::string>& extension, bool is_binary);

// The text after the last dot of the path's final name, as written; none when
// the name has no dot, begins with its only dot, or the text is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The inspection of one file, or why it was skipped.
using FileInspection = std::expected<ProjectFileInfo, std::string>;

// What a listing makes of a link among its files. Followed: the desktop's
// own view, which shows the file where the link leads now. AsLink: a phone's,
// which never looks through it: the link is a file of its own (no size, no
// line count), whatever it leads to or whether that exists.
enum class LinkRule { Followed, AsLink };

// Line feeds, plus one for a last line without one; none when the read fails
// (logged as a warning). Only a regular file whose canonical form lies in
// `root` (canonical, as the listing resolved it) is read, opened beneath it
// without following links: a link that leads out of the listed folder, or a
// listed folder that is a link now, has no count.
platform::async::Task<std::optional<std::uint64_t>> line_count_for_project_file(std::filesystem::path root,
                                                                               std::filesystem::path absolute);

// One record per file that could be inspected, ordered by the lower-cased
// path (full Unicode lower-casing, compared byte by byte); equal keys keep
// the paths' byte order. One job on the blocking pool: `root` is opened once,
// following no link on its path (a root that is a link now gives no record),
// and every file is inspected through it, each folder on the way entered
// without following a link (one swapped for a link since the listing is left
// out, never read through) and entered once for all the files it holds.
platform::async::Task<std::vector<ProjectFileInfo>> build_project_file_infos(
    std::vector<std::filesystem::path> relative_paths, std::filesystem::path root, bool include_line_counts,
    LinkRule links = LinkRule::Followed);

// Stable sort by the lower-cased `path`, each key computed once.
void sort_by_lower_cased_path(std::vector<ProjectFileInfo>& files);

} // namespace tovalo::commands::filesystem::project::project_files
