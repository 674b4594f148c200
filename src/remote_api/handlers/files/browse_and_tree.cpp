/*
 * Answers the remote file-browsing calls: the home directory, one directory's entries or
 * subfolders, a project's file tree, and its git worktrees. The browsing calls resolve the
 * requested path to an open folder, read names and metadata through that descriptor, then filter
 * and sort the rows. The project calls validate the project first, obtain a git scope for it, and
 * hand the listing to the desktop services. The exclusions made for a call run through both routes
 * and decide what is left out. Path resolution and directory reading go to the blocking pool, and
 * failures come back as RpcError values.
 */
#include "remote_api/handlers/files/browse_and_tree.hpp"

#include "commands/filesystem/project/project_files/file_info.hpp"
#include "commands/filesystem/project/project_files/tree.hpp"
#include "commands/filesystem/project/worktrees/worktrees.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <system_error>
#include <utility>
#include <vector>

namespace tovalo::remote_api::handlers::files {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace project_files = commands::filesystem::project::project_files;
using nlohmann::json;

constexpr std::string_view kBrowseLogTarget = "app::remote_api::files::browse_and_tree";

// File names on Linux and macOS are bytes and need not be UTF-8, while JSON text must be, so paths
// pass through here before they enter a row. Where bytes had to be replaced, the text no longer
// names the same file.
std::string lossy(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

std::expected<fs::path, RpcError> home_directory() {
    LOG_INFO(kBrowseLogTarget, "Getting home directory");
    auto home = utils::filesystem::get_home_directory();
    if (!home) return std::unexpected(internal_failure(home.error().to_string()));
    return fs::path(*home);
}

// Stable: names whose lower-cased forms are equal keep the listing's order.
void sort_by_lower_cased_name(std::vector<json>& rows, bool directories_first) {
    // Each key is lowered once up front, since the comparison meets a row many times. Indices are
    // sorted instead of the rows, which keeps `keys` and `rows` aligned until the order is final:
    // names b, A, c give the order 1, 0, 2.
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(utils::text::to_lower(row.at("name").get_ref<const std::string&>()));
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        if (directories_first) {
            // Rows of unlike kind are settled here, so the name counts only between two
            // directories or two non-directories. With this flag every row must carry
            // `isDirectory`; folder rows have none and are sorted with it off.
            const bool da = rows[a].at("isDirectory").get<bool>();
            const bool db = rows[b].at("isDirectory").get<bool>();
            if (da != db) return da;
        }
        return keys[a] < keys[b];
    });
    std::vector<json> sorted;
    sorted.reserve(rows.size());
    for (const auto i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

// A directory the resolution opened, and the names in it. Its entries are
// then read through `folder`, never by their paths. -32603 with the
// system's text.
struct OpenedDirectory {
    platform::process::UniqueFd folder;
    std::vector<std::string> names;
};

std::expected<OpenedDirectory, RpcError> opened_directory(platform::process::UniqueFd folder) {
    // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
    // and `folder` stays open for the metadata reads that follow. The two share one read position,
    // which the loop leaves at the end, so `folder` serves for fstatat afterwards and not for a
    // second listing.
    const int listing = ::dup(folder.get());
    if (listing < 0) return std::unexpected(internal_failure(std::error_code(errno, std::generic_category()).message()));
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing), &::closedir);
    // With no stream the deleter does not run, so the duplicate still has to be closed by hand.
    // errno is saved first because close may overwrite it.
    if (!stream) {
        const int error = errno;
        ::close(listing);
        return std::unexpected(internal_failure(std::error_code(error, std::generic_category()).message()));
    }
    OpenedDirectory out{std::move(folder), {}};
    while (const dirent* entry = ::readdir(stream.get())) {
        // The entry may be overwritten by the next readdir, so the name is copied into `names` and
        // the view is not kept.
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") out.names.emplace_back(name);
    }
    return out;
}

// The entry's own metadata read through its folder, a link's as a link's:
// what it leads to is never looked at. None when it is gone.
std::optional<struct stat> shown_metadata(const OpenedDirectory& directory, const std::string& name) {
    struct stat st {};
    // Any failure, not only a missing entry, gives none, and both callers then drop the name
    // without failing the listing: a file deleted after its name was read just does not appear.
    if (::fstatat(directory.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// `key` names the array, "entries" or "folders", beside the same two path fields. `parentPath` is
// null at the root, which tells a client that there is nothing above.
json listing(const fs::path& directory, std::string_view key, json rows) {
    const auto parent = desktop_directory_parent(directory);
    return json{{"currentPath", lossy(directory)},
                {"parentPath", parent ? json(*parent) : json(nullptr)},
                {std::string(key), std::move(rows)}};
}

std::expected<json, RpcError> list_directory_blocking(const CallExclusions& call, const fs::path& base,
                                                      const std::string& requested) {
    auto directory = validated_browse_directory(call, base, requested);
    if (!directory) return std::unexpected(std::move(directory).error());
    // The call takes the descriptor out of `directory` but leaves its path, which the answer still
    // needs.
    auto entries = desktop_directory_entries(*directory, *call.get());
    if (!entries) return std::unexpected(std::move(entries).error());
    return listing(directory->path, "entries", std::move(*entries));
}

std::expected<json, RpcError> list_folders_blocking(const CallExclusions& call, const fs::path& base,
                                                    const std::string& requested) {
    const auto& exclusions = call.get();
    auto directory = validated_browse_directory(call, base, requested);
    if (!directory) return std::unexpected(std::move(directory).error());
    auto opened = opened_directory(std::move(directory->folder));
    if (!opened) return std::unexpected(std::move(opened).error());
    std::vector<json> folders;
    for (const auto& name : opened->names) {
        const fs::path path = directory->path / name;
        // The exclusion test needs only the path and comes before the metadata read, so an
        // excluded name is not looked up at all.
        if (exclusions->leaves_out(path)) continue;
        const auto metadata = shown_metadata(*opened, name);
        // The mode is the entry's own, so a symbolic link to a directory is not counted as a
        // folder.
        if (!metadata || !S_ISDIR(metadata->st_mode)) continue;
        folders.push_back({{"name", lossy(path.filename())}, {"path", lossy(path)}});
    }
    sort_by_lower_cased_name(folders, false);
    return listing(directory->path, "folders", json(std::move(folders)));
}

// What a remote listing leaves out: the entries a read refuses as excluded,
// by the exclusions the call's admission already made.
project_files::LeftOutEntries remotely_left_out(const CallExclusions& call) {
    return [exclusions = call.get()](const fs::path& listed) { return exclusions->leaves_out(listed); };
}

// The service's rows as the remote API writes them: every object's keys in ascending order.
template <class Rows>
json unordered(const Rows& rows) {
    // The plain json type keeps object keys in a sorted map, so dumping the ordered form and
    // parsing it again sorts nested objects as well. The price is a full text copy of the rows.
    return json::parse(project_files::to_ordered_json(rows).dump());
}

// {"entries"} of a listing's rows, written on the pool: a whole tree's are
// many, and no runtime worker is held writing them.
async::Task<DispatchResult> answered_rows(std::vector<project_files::ProjectFileTreeEntry> rows) {
    co_return co_await async::spawn_blocking(
        [rows = std::move(rows)]() -> DispatchResult { return json{{"entries", unordered(rows)}}; });
}

// Git lists or counts only a repository this scope admits; the call's
// permit goes with it, put down while its runs wait.
async::Task<std::expected<utils::git::ViewScope, RpcError>> git_scope(std::shared_ptr<const CallExclusions> exclusions,
                                                                     std::string project,
                                                                     std::shared_ptr<async::HeldForWork> held) {
    // The job owns its exclusions and project text, so nothing it reads depends on this task's
    // frame.
    auto scope = co_await async::spawn_blocking([exclusions = std::move(exclusions), project = std::move(project)] {
        return remote_git_view_scope(*exclusions, fs::path(project));
    });
    // The permit is attached only to a scope that was granted; on a refusal the error goes out and
    // this task's share of the permit ends with it.
    if (scope) scope->held = std::move(held);
    co_return scope;
}

} // namespace

DispatchResult handle_files_get_home_directory() {
    auto home = home_directory();
    if (!home) return std::unexpected(std::move(home).error());
    return json{{"homeDirectory", lossy(*home)}};
}

async::Task<DispatchResult> handle_files_list_directory(std::shared_ptr<platform::shell::AppHandle> app,
                                                        FolderPathRpcParams params) {
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    auto home = home_directory();
    if (!home) co_return std::unexpected(std::move(home).error());
    // The exclusions are made inside the job, as nothing before it needs them. `home` goes along
    // as the base for the requested path.
    co_return co_await async::spawn_blocking([app = std::move(app), home = std::move(*home), path = std::move(*path)] {
        const CallExclusions exclusions(app);
        return list_directory_blocking(exclusions, home, path);
    });
}

async::Task<DispatchResult> handle_files_list_folders(std::shared_ptr<platform::shell::AppHandle> app,
                                                      FolderPathRpcParams params) {
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    // Made before the branch and shared, so the project check and the listing on the pool judge by
    // the same exclusions.
    const auto exclusions = call_exclusions(app);
    fs::path base;
    // A given project directory must pass validation and then replaces home as the base. The base
    // is only the starting point for reading `path`: the places a browse may reach come from
    // `RemotePlaces::for_browsing`, which is not given it.
    if (params.project_directory) {
        auto project = co_await validate_remote_project_directory(exclusions, std::move(*params.project_directory));
        if (!project) co_return std::unexpected(std::move(project).error());
        base = fs::path(*project);
    } else {
        auto home = home_directory();
        if (!home) co_return std::unexpected(std::move(home).error());
        base = std::move(*home);
    }
    co_return co_await async::spawn_blocking([exclusions, base = std::move(base), path = std::move(*path)] {
        return list_folders_blocking(*exclusions, base, path);
    });
}

async::Task<DispatchResult> handle_files_list_tree(std::shared_ptr<platform::shell::AppHandle> app,
                                                   ProjectDirectoryRpcParams params,
                                                   std::shared_ptr<async::HeldForWork> held) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // The project has to be validated before a scope is asked for it. `*project` is copied here
    // because the listing below takes the original by move.
    auto scope = co_await git_scope(exclusions, *project, held);
    if (!scope) co_return std::unexpected(std::move(scope).error());
    auto rows = co_await project_files::list_project_file_tree(std::move(*project), remotely_left_out(*exclusions),
                                                               std::move(*scope));
    if (!rows) co_return std::unexpected(internal_failure(std::move(rows).error()));
    co_return co_await answered_rows(std::move(*rows));
}

async::Task<DispatchResult> handle_files_list_directory_tree(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryPathRpcParams params,
                                                             std::shared_ptr<async::HeldForWork> held) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    const std::string path(utils::text::trim(params.path));
    // The answer names its rows as the client named the folder: below the
    // project for a relative text, by their absolute paths otherwise.
    const bool absolute_rows = fs::path(path).is_absolute() || expand_home_directory_shortcut(path).has_value();
    // The folder's one resolution, in the project with no link looked
    // through; the listing goes on below the folder it reached.
    auto listed = co_await async::spawn_blocking(
        [exclusions, root = fs::path(*project), path]() -> std::expected<fs::path, RpcError> {
            const RemotePlaces places(exclusions->get(), {root}, RemoteLinks::Refused);
            auto reached = resolve_remote_path(places, desktop_rule_candidate(path, root), O_PATH);
            if (!reached) return std::unexpected(std::move(reached).error());
            // O_PATH opens a file as readily as a directory, so the kind is checked on the
            // metadata of what was reached.
            if (!S_ISDIR(reached->metadata.st_mode)) return std::unexpected(RpcError::invalid_params("Path is not a directory"));
            return std::move(reached->admitted.canonical);
        });
    if (!listed) co_return std::unexpected(std::move(listed).error());
    auto scope = co_await git_scope(exclusions, *project, held);
    if (!scope) co_return std::unexpected(std::move(scope).error());
    const bool line_counts = params.include_line_counts.value_or(false);
    project_files::ListingResult<std::vector<project_files::ProjectFileTreeEntry>> rows;
    // The client's own wording chooses the branch, not the resolved path. With project /p and
    // folder /p/src, the request "src" lists "src" below the project, while "/p/src" lists the
    // full path.
    if (absolute_rows) {
        rows = co_await project_files::list_absolute_directory_tree(listed->native(), line_counts,
                                                                    remotely_left_out(*exclusions), std::move(*scope));
    } else {
        const auto below = utils::paths::strip_path_prefix(*listed, fs::path(*project));
        rows = co_await project_files::list_project_tree_entries_for_directory(
            fs::path(*project), below ? below->native() : std::string(), line_counts,
            remotely_left_out(*exclusions), std::move(*scope));
    }
    if (!rows) co_return std::unexpected(internal_failure(std::move(rows).error()));
    co_return co_await answered_rows(std::move(*rows));
}

async::Task<DispatchResult> handle_files_list_workspaces(std::shared_ptr<platform::shell::AppHandle> app,
                                                         ProjectDirectoryRpcParams params,
                                                         std::shared_ptr<async::HeldForWork> held) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto scope = co_await git_scope(exclusions, *project, held);
    if (!scope) co_return std::unexpected(std::move(scope).error());
    auto workspaces =
        co_await commands::filesystem::project::worktrees::list_git_worktrees(std::move(*project), std::move(*scope));
    if (!workspaces) co_return std::unexpected(internal_failure(std::move(workspaces).error()));
    // No rows from the service is an internal failure. The emptiness test after the filter means
    // something else, that every workspace was left out, and is answered as invalid params.
    if (workspaces->empty()) co_return std::unexpected(internal_failure("Workspace discovery returned no project root"));
    // A worktree a read refuses is no workspace to name; a main one so placed
    // refuses the listing, which would name it as the root. Judged by the
    // exclusions the admission made: no file is looked at here.
    const RemoteExclusions& made = *exclusions->get();
    bool main_left_out = false;
    std::erase_if(*workspaces, [&](const auto& workspace) {
        // Trailing slashes go, so that "/w/main/" is judged as "/w/main"; the length test keeps
        // "/" itself from becoming empty.
        std::string text = workspace.project_directory;
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        const bool out = made.leaves_out(fs::path(text));
        // Recorded during the filter, because afterwards the main row is gone and the list would
        // look like one that never had it.
        main_left_out = main_left_out || (out && workspace.is_main_worktree);
        return out;
    });
    if (main_left_out || workspaces->empty())
        co_return std::unexpected(RpcError::invalid_params(std::string(kPathOutsideSharedFolders)));
    // Without a row marked as main, the first remaining one gives the root. The list cannot be
    // empty here, so `front` is valid.
    const auto main = std::ranges::find_if(*workspaces, [](const auto& w) { return w.is_main_worktree; });
    const std::string root = main != workspaces->end() ? main->project_directory : workspaces->front().project_directory;
    // The rows take the same dump and parse as in `unordered`, to get their keys sorted.
    json rows = json::array();
    for (const auto& workspace : *workspaces)
        rows.push_back(json::parse(commands::filesystem::project::worktrees::to_ordered_json(workspace).dump()));
    co_return json{{"projectRootDirectory", root}, {"workspaces", std::move(rows)}};
}

std::expected<BrowsedDirectory, RpcError> validated_browse_directory(const CallExclusions& exclusions,
                                                                    const fs::path& base,
                                                                    const std::string& requested) {
    auto places = RemotePlaces::for_browsing(exclusions);
    if (!places) return std::unexpected(std::move(places).error());
    // O_PATH reaches the folder without opening it for reading, and such a descriptor cannot be
    // listed. Opening "." relative to it gives a readable one on the same folder, even if the path
    // has been renamed or replaced in between.
    auto resolved = resolve_remote_path(*places, desktop_rule_candidate(requested, base), O_PATH);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    if (!S_ISDIR(resolved->metadata.st_mode)) return std::unexpected(RpcError::invalid_params("Path is not a directory"));
    // Listed through the folder the resolution reached, never by its path.
    platform::process::UniqueFd folder(::openat(resolved->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that resolves but cannot be opened for reading ends here as an internal failure,
    // unlike a path that is no directory, which is invalid params.
    if (!folder) return std::unexpected(internal_failure(std::error_code(errno, std::generic_category()).message()));
    return BrowsedDirectory{std::move(resolved->admitted.canonical), std::move(folder)};
}

// Uses up `directory.folder`, so a caller can list once and only the path remains valid
// afterwards. Excluded and vanished entries are missing from the rows, which come directories
// first and then by lower-cased name.
std::expected<json, RpcError> desktop_directory_entries(BrowsedDirectory& directory, const RemoteExclusions& exclusions) {
    auto opened = opened_directory(std::move(directory.folder));
    if (!opened) return std::unexpected(std::move(opened).error());
    std::vector<json> rows;
    for (const auto& name : opened->names) {
        if (exclusions.leaves_out(directory.path / name)) continue;
        const auto metadata = shown_metadata(*opened, name);
        if (!metadata) continue;
        if (auto row = desktop_directory_entry(directory.path / name, *metadata)) rows.push_back(std::move(*row));
    }
    sort_by_lower_cased_name(rows, true);
    return json(std::move(rows));
}

std::optional<json> desktop_directory_entry(const fs::path& path, const struct stat& st) {
    // Given a link's own metadata, both tests are false: the link gets a null size, `isBinary`
    // false and a type looked up by its extension.
    const bool is_directory = S_ISDIR(st.st_mode);
    const bool is_regular = S_ISREG(st.st_mode);
    const bool is_binary = is_regular && utils::filesystem::is_binary_file_fast(path);
    json modified = nullptr;
    // Milliseconds since 1970, cut to whole ones: 1700000000 s and 250999999 ns give
    // 1700000000250. An earlier time leaves `modified` null.
    if (st.st_mtim.tv_sec >= 0)
        modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    std::string file_type = "directory";
    if (!is_directory) {
        // The extension is lowered so that "PNG" and "png" get one type. A name without an
        // extension still goes to the lookup, along with `is_binary`.
        auto extension = project_files::path_extension(path);
        if (extension) std::ranges::transform(*extension, extension->begin(), platform::text::ascii_lower);
        file_type = project_files::file_type_for_extension(extension, is_binary);
    }
    return json{{"name", lossy(path.filename())},
                {"path", lossy(path)},
                {"isDirectory", is_directory},
                {"size", is_regular ? json(static_cast<std::uint64_t>(st.st_size)) : json(nullptr)},
                {"modified", std::move(modified)},
                {"isBinary", is_binary},
                {"fileType", std::move(file_type)}};
}

// "/a/b" gives "/a", and "/a" gives "/". The root needs the test because `parent_path` of "/" is
// "/" again, which would name the root as its own parent.
std::optional<std::string> desktop_directory_parent(const fs::path& directory) {
    if (!directory.has_relative_path()) return std::nullopt;
    return lossy(directory.parent_path());
}

} // namespace tovalo::remote_api::handlers::files
