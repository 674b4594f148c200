/*
 * Turns the directories and files of a listing into the flat rows of a tree and into JSON. Paths
 * are first split into segments and gathered in one `TreeState`, which links each directory key to
 * its sub-directories and its files. Files are then sorted and descendant counts filled in from
 * the bottom up, and only after that does a walk from the root emit the rows, since it reads both
 * results. The asynchronous entry point inspects the files first and hands the tree building to a
 * blocking worker.
 */
#include "commands/filesystem/project/project_files/tree_entries.hpp"

#include "commands/filesystem/project/project_files/file_info.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <utility>

namespace tovalo::commands::filesystem::project::project_files {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace pj = platform::json;

namespace {

// Directory keys are their segments joined with "/"; the root's key is empty.
// std::string orders its bytes as unsigned values, so 'B' sorts before 'a'.
struct TreeState {
    // Values are full keys, not bare names: "a" maps to "a/b". The root is seeded, so it exists
    // even when nothing is listed.
    std::map<std::string, std::set<std::string>> children{{std::string(), {}}};
    std::map<std::string, std::vector<runtime::ProjectFileInfo>> files_by_directory;
    // Keys of the directories passed in bare; their own count stays unknown even if files turn up
    // below them.
    std::set<std::string> listed;
    // Written by `count_descendant_files` and read by `directory_row`; a null value means the
    // number is unknown, not zero.
    std::map<std::string, std::optional<std::uint64_t>> counts;
};

// `count` must not exceed the number of segments; 0 gives the root's key.
std::string join_segments(const std::vector<std::string>& segments, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) key += '/';
        key += segments[i];
    }
    return key;
}

std::string entry_path_with_slashes(std::string text) {
    for (auto& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Links every proper ancestor to its parent and leaves out the last segment. For "a/b/c.txt" it
// puts "a" under the root and "a/b" under "a"; "c.txt" is left to the caller.
void register_parent_directories(const std::vector<std::string>& segments,
                                 std::map<std::string, std::set<std::string>>& children) {
    for (std::size_t k = 1; k < segments.size(); ++k) {
        auto key = join_segments(segments, k);
        children[join_segments(segments, k - 1)].insert(key);
        children.try_emplace(std::move(key));
    }
}

// Counts the directory's own files plus those of its whole subtree, children first. One unknown
// child makes the sum unknown all the way up: with a file in "a" and a bare "a/b", both get null,
// while a sibling "c" with two files still gets 2.
std::optional<std::uint64_t> count_descendant_files(const std::string& key, TreeState& state) {
    std::optional<std::uint64_t> count;
    if (!state.listed.contains(key)) {
        const auto files = state.files_by_directory.find(key);
        count = files == state.files_by_directory.end() ? 0 : files->second.size();
    }
    const auto children = state.children.find(key);
    if (children != state.children.end()) {
        for (const auto& child : children->second) {
            const auto below = count_descendant_files(child, state);
            // The loop goes on after a reset, because the remaining children still need their own
            // counts stored.
            if (!below) count.reset();
            else if (count) *count += *below;
        }
    }
    // The root gets no row, so its count is not kept.
    if (!key.empty()) state.counts[key] = count;
    return count;
}

ProjectFileTreeEntry directory_row(const std::string& key, std::uint64_t depth, const TreeState& state) {
    ProjectFileTreeEntry row;
    row.id = "directory:" + key;
    row.path = key;
    const auto slash = key.rfind('/');
    row.name = slash == std::string::npos ? key : key.substr(slash + 1);
    row.depth = depth;
    row.is_directory = true;
    const auto count = state.counts.find(key);
    if (count != state.counts.end()) row.descendant_file_count = count->second;
    row.file_type = "directory";
    return row;
}

ProjectFileTreeEntry file_row(const runtime::ProjectFileInfo& file, std::uint64_t depth) {
    ProjectFileTreeEntry row;
    row.path = entry_path_with_slashes(std::string(utils::text::trim(file.path)));
    // The id is built from the cleaned path, so the path must be set first.
    row.id = "file:" + row.path;
    row.name = file.name;
    row.depth = depth;
    row.size = file.size;
    row.line_count = file.line_count;
    row.modified_at = file.modified_at;
    row.is_binary = file.is_binary;
    // The row's own extension, case kept: "App.JS" is a plain file here.
    row.file_type = file_type_for_extension(path_extension(fs::path(row.path)), file.is_binary);
    return row;
}

// Each child's row is followed at once by its subtree, and the directory's own files come last,
// which gives the depth-first order. Directories without files or children simply add nothing.
void append_directory_children(const std::string& key, std::uint64_t depth, const TreeState& state,
                               std::vector<ProjectFileTreeEntry>& out) {
    const auto children = state.children.find(key);
    if (children != state.children.end()) {
        for (const auto& child : children->second) {
            out.push_back(directory_row(child, depth, state));
            append_directory_children(child, depth + 1, state, out);
        }
    }
    const auto files = state.files_by_directory.find(key);
    if (files != state.files_by_directory.end())
        for (const auto& file : files->second) out.push_back(file_row(file, depth));
}

// With an ordered JSON type the keys are written in the order of these assignments, so moving a
// line changes the output.
template <class J>
J build_row(const ProjectFileTreeEntry& row) {
    J out = J::object();
    out["id"] = row.id;
    out["path"] = row.path;
    out["name"] = row.name;
    out["depth"] = row.depth;
    out["isDirectory"] = row.is_directory;
    out["descendantFileCount"] = pj::nullable<J>(row.descendant_file_count);
    out["size"] = row.size;
    out["lineCount"] = pj::nullable<J>(row.line_count);
    out["modifiedAt"] = row.modified_at;
    out["isBinary"] = row.is_binary;
    out["fileType"] = row.file_type;
    return out;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const ProjectFileTreeEntry& row) { return build_row<nlohmann::ordered_json>(row); }

nlohmann::ordered_json to_ordered_json(const std::vector<ProjectFileTreeEntry>& rows) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(to_ordered_json(row));
    return out;
}

std::string to_json_text(const std::vector<ProjectFileTreeEntry>& rows) { return pj::dump(to_ordered_json(rows)); }

std::vector<std::string> path_components(std::string_view text) {
    const std::string cleaned = entry_path_with_slashes(std::string(utils::text::trim(text)));
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The last piece ends at the text's size, which puts `start` one past it and stops the loop.
    // "a//b/" yields "a", "", "b" and "", of which "a" and "b" are kept.
    while (start <= cleaned.size()) {
        auto end = cleaned.find('/', start);
        if (end == std::string::npos) end = cleaned.size();
        const auto piece = utils::text::trim(std::string_view(cleaned).substr(start, end - start));
        if (!piece.empty()) segments.emplace_back(piece);
        start = end + 1;
    }
    return segments;
}

std::vector<ProjectFileTreeEntry> build_project_file_tree_entries_with_directories(
    std::vector<std::string> directories, std::vector<runtime::ProjectFileInfo> files) {
    TreeState state;
    for (const auto& directory : directories) {
        const auto segments = path_components(platform::text::from_utf8_lossy(directory));
        // Such a path names the root itself; skipping it also keeps `segments.size() - 1` below
        // from wrapping around.
        if (segments.empty()) continue;
        auto key = join_segments(segments, segments.size());
        state.listed.insert(key);
        register_parent_directories(segments, state.children);
        // The directory is linked to its parent here because the call above stops at its
        // ancestors. `try_emplace` then leaves children alone that an earlier path has already
        // registered, so "a/b" may come before "a". Repeated directories collapse into one row.
        state.children[join_segments(segments, segments.size() - 1)].insert(key);
        state.children.try_emplace(std::move(key));
    }
    for (auto& file : files) {
        const auto segments = path_components(file.path);
        if (segments.empty()) continue;
        register_parent_directories(segments, state.children);
        // Filed under the parent's key: "src/a.cpp" goes to "src", "a.cpp" to the root. Files are
        // not deduplicated, so a path given twice yields two rows and counts twice.
        state.files_by_directory[join_segments(segments, segments.size() - 1)].push_back(std::move(file));
    }
    for (auto& [key, list] : state.files_by_directory) sort_by_lower_cased_path(list);
    // Needs every path registered, and must run before the rows are built, as they copy the
    // counts.
    count_descendant_files(std::string(), state);

    std::vector<ProjectFileTreeEntry> rows;
    append_directory_children(std::string(), 0, state, rows);
    return rows;
}

async::Task<std::vector<ProjectFileTreeEntry>> build_tree_entries_from_workspace_entries(
    std::vector<utils::workspace::WorkspacePathEntry> entries, fs::path root, bool include_line_counts,
    LinkRule links) {
    std::vector<std::string> directories;
    std::vector<fs::path> files;
    for (auto& entry : entries) {
        // Directories are needed only as text, while files keep their native path for the
        // inspection.
        if (entry.is_directory) directories.push_back(platform::text::from_utf8_lossy(entry.path.native()));
        else files.push_back(std::move(entry.path));
    }
    // Read before `files` is moved away. Only files weigh against the limit: 300 still get line
    // counts, 301 get none.
    const bool count_lines = include_line_counts && files.size() <= kMaxFilesWithLineCounts;
    auto infos = co_await build_project_file_infos(std::move(files), std::move(root), count_lines, links);
    co_return co_await async::spawn_blocking(
        [directories = std::move(directories), infos = std::move(infos)]() mutable {
            return build_project_file_tree_entries_with_directories(std::move(directories), std::move(infos));
        });
}

} // namespace tovalo::commands::filesystem::project::project_files
