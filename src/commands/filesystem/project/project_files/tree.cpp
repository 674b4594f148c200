/*
 * Lists a project's files as flat paths or as tree rows, for the desktop and for phones. A row
 * listing settles the root, runs a keyed job that yields entries, drops those the caller leaves
 * out and then builds rows with metadata. Each job chooses between Git and a walk of the file
 * system; once Git is chosen, its error ends the listing and no walk replaces it. A given scope
 * marks a phone's listing and changes how the root is resolved, how the job is keyed and which
 * repository is used. A given left_out filter makes links appear as links.
 */
#include "commands/filesystem/project/project_files/tree.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "error/app_error.hpp"
#include "commands/filesystem/project/project_files/file_info.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/beneath.hpp"
#include "utils/git/commands.hpp"
#include "utils/git/confinement.hpp"
#include "utils/git/view_run.hpp"
#include "utils/workspace/file_index.hpp"
#include "utils/workspace/file_walk.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::commands::filesystem::project::project_files {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace git_ops = git::git_ops;
using utils::workspace::WorkspacePathEntry;

namespace {

constexpr std::string_view kTreeLogTarget = "commands::filesystem::project::project_files::tree";

using TreeListing = Result<std::vector<WorkspacePathEntry>>;
using FileListing = Result<std::vector<fs::path>>;

// No directory and an empty one both mean the whole root. The view points into the argument, so
// that string must outlive each use of the result.
std::optional<std::string_view> folder_of(const std::optional<std::string>& directory) {
    if (!directory || directory->empty()) return std::nullopt;
    return std::string_view(*directory);
}

// Whether the desktop's listing of `root` asks Git.
bool git_lists(const fs::path& root) {
    return utils::git::is_repository_root(root) && utils::git::view_confinement_offered();
}

// A phone's listing is judged by its scope, which no key holds: it joins no
// other listing, it waits its turn. A desktop's is what its one git run (or
// walk) makes of the folder.
git_ops::ViewJobKey listing_key(std::string kind, const fs::path& root, const std::optional<std::string>& directory,
                                bool scoped) {
    // The kind and folder are not used here, because a scoped listing shares its result with no
    // other.
    if (scoped) return git_ops::lone_key(root.native());
    // The kind keeps tree and file jobs apart, whose results have different types. The "folder "
    // prefix keeps a folder that happens to be called "the root" from sharing a key with the root
    // itself.
    return {root.native(), std::vector<std::string>{std::move(kind), root.native(),
                                                    directory ? "folder " + *directory : std::string("the root")}};
}

// Where a listing of `root` has Git list, and on which repository: a phone's
// on the one its admission pinned (none when refused or no repository: it
// walks), the desktop's when Git may list that folder at all. Its checks on
// the pool, the admission's run awaited.
struct GitListingPlace {
    // False means the folder is walked. True without a repository is the desktop's case, where the
    // root itself is the repository.
    bool git = false;
    std::optional<utils::git::PinnedRepository> repository;
};

async::Task<GitListingPlace> git_listing_place(fs::path root, std::optional<utils::git::ViewScope> scope) {
    if (scope) {
        auto admitted = co_await git_ops::admit_repository(std::move(root), std::move(*scope));
        // A refused admission and a root without a repository end alike, in a walk; the refusal is
        // not reported as an error.
        if (!admitted || !*admitted) co_return GitListingPlace{};
        co_return GitListingPlace{true, std::move(**admitted)};
    }
    // Only a repository at exactly the root is listed by Git; a sub-folder of
    // one is walked like any other folder, and so is every folder where the
    // kernel cannot confine Git.
    const bool listed = co_await async::spawn_blocking([root = std::move(root)] { return git_lists(root); });
    co_return GitListingPlace{listed, std::nullopt};
}

// The files `git ls-files` lists, its command made on the pool and its run
// awaited on the runtime, within a view's run limit.
async::Task<Result<std::vector<fs::path>>> git_listed_files(fs::path root, std::optional<std::string> directory,
                                                            std::optional<utils::git::PinnedRepository> repository) {
    // Copied before the root is moved into the job below, since the run needs it afterwards.
    std::string lane = root.native();
    auto listing = co_await async::spawn_blocking(
        [root = std::move(root), directory = std::move(directory), repository = std::move(repository)] {
            return utils::workspace::git_listing_command(root, folder_of(directory), repository);
        });
    if (!listing) co_return Err(std::move(listing).error());
    // Having no command to run is not an error: the listing is simply empty.
    if (!listing->command) co_return std::vector<fs::path>{};
    // The folder's descriptor stays open in `listing` until the child has started.
    auto ran = co_await utils::git::run_view(std::move(lane), std::move(*listing->command), git_ops::git_run_time_limit());
    co_return co_await async::spawn_blocking(
        [ran = std::move(ran)] { return utils::workspace::git_listing_files(ran); });
}

// Gives tree entries from a walk, or derives them from the flat list of files Git names. Root and
// directory are passed as copies until their last use, because the later steps need them again.
async::Task<TreeListing> tree_listing(fs::path root, std::optional<std::string> directory,
                                      std::optional<utils::git::ViewScope> scope) {
    auto place = co_await git_listing_place(root, std::move(scope));
    if (!place.git)
        co_return co_await async::spawn_blocking([root = std::move(root), directory = std::move(directory)] {
            return utils::workspace::list_filesystem_workspace_tree_entries(root, folder_of(directory));
        });
    auto files = co_await git_listed_files(root, directory, std::move(place.repository));
    if (!files) co_return Err(std::move(files).error());
    // Git names files only, so the folder entries have to be derived from their paths in a second
    // job.
    co_return co_await async::spawn_blocking(
        [root = std::move(root), directory = std::move(directory), files = std::move(*files)] {
            return utils::workspace::tree_entries_from_files(root, folder_of(directory), files);
        });
}

// The flat counterpart of tree_listing: the same choice between Git and a walk, but the paths are
// returned without folder entries.
async::Task<FileListing> file_listing(fs::path root, std::optional<std::string> directory,
                                      std::optional<utils::git::ViewScope> scope) {
    auto place = co_await git_listing_place(root, std::move(scope));
    if (!place.git)
        co_return co_await async::spawn_blocking([root = std::move(root), directory = std::move(directory)] {
            return utils::workspace::list_filesystem_workspace_files(root, folder_of(directory));
        });
    auto files = co_await git_listed_files(root, directory, std::move(place.repository));
    if (!files) co_return Err(std::move(files).error());
    // The lambda is mutable so that the captured files can be moved on; captures of an ordinary
    // lambda are const and would be copied.
    co_return co_await async::spawn_blocking(
        [root = std::move(root), directory = std::move(directory), files = std::move(*files)]() mutable {
            return utils::workspace::with_directory_fallback(root, folder_of(directory), std::move(files));
        });
}

git_ops::PoolJob<TreeListing> start_tree_listing(fs::path root, std::optional<std::string> directory,
                                                 std::optional<utils::git::ViewScope> scope) {
    // The key is made in a statement of its own, before the arguments are moved. Inside the call
    // below, the order of evaluation could leave it reading a root that was already moved from.
    auto key = listing_key("tree listing", root, directory, scope.has_value());
    return git_ops::start_job(std::move(key), tree_listing(std::move(root), std::move(directory), std::move(scope)));
}

git_ops::PoolJob<FileListing> start_file_listing(fs::path root, std::optional<std::string> directory,
                                                 std::optional<utils::git::ViewScope> scope) {
    // Made before the moves below, as for the tree listing; the different kind keeps the two jobs
    // from being taken for one.
    auto key = listing_key("file listing", root, directory, scope.has_value());
    return git_ops::start_job(std::move(key), file_listing(std::move(root), std::move(directory), std::move(scope)));
}

std::string with_slashes(std::string text) {
    std::ranges::replace(text, '\\', '/');
    return text;
}

std::string path_text(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

std::int64_t modified_millis(const struct stat& st) {
    // A time before the epoch becomes 0 here, whereas the inspection of a listed file skips the
    // file.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The modification time of a folder opened with no link on its path; 0 when
// unreadable or before the epoch.
std::int64_t modified_millis_following(const fs::path& path) {
    auto opened = platform::fs::open_beneath(path, path, O_PATH | O_DIRECTORY);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) return 0;
    return modified_millis(st);
}

async::Task<std::int64_t> modified_millis_on_pool(fs::path path) {
    return async::spawn_blocking([path = std::move(path)] { return modified_millis_following(path); });
}

ProjectFileTreeEntry bare_directory_row(std::string path, std::string name, std::int64_t modified_at) {
    ProjectFileTreeEntry row;
    // The id copies the path, so it must be built before the path is moved into the row.
    row.id = "directory:" + path;
    row.path = std::move(path);
    row.name = std::move(name);
    row.is_directory = true;
    row.modified_at = modified_at;
    row.file_type = "directory";
    return row;
}

// A listed directory whose listing derived no row for it gets one of its own.
void ensure_scoped_directory_root_entry(const fs::path& root, const std::string& directory,
                                        std::vector<ProjectFileTreeEntry>& rows) {
    // The empty directory is the project root, which gets no row of its own in this listing.
    if (directory.empty()) return;
    const bool present = std::ranges::any_of(
        rows, [&](const ProjectFileTreeEntry& row) { return row.is_directory && row.path == directory; });
    if (present) return;
    // Read beneath the listed root, no link followed on the way.
    auto opened = platform::fs::open_beneath(root, root, O_PATH | O_DIRECTORY);
    if (!opened) return;
    // Links are not followed, so a directory that is a link now fails the folder test below and
    // gets no row.
    auto entry = utils::workspace::FolderChain(opened->get()).metadata(fs::path(directory), false);
    // A folder that is gone or is something else leaves the rows as they are; the listing itself
    // does not fail.
    if (!entry || !S_ISDIR(entry->st_mode)) return;
    const struct stat& st = *entry;
    // "src/lib" has its last slash at 3 and is shown as "lib"; "src" has no slash and is shown
    // whole.
    const auto slash = directory.rfind('/');
    auto row = bare_directory_row(directory, slash == std::string::npos ? directory : directory.substr(slash + 1),
                                  modified_millis(st));
    row.descendant_file_count = 0;
    // The folder goes in front of the rows already there, whose order stays the same.
    rows.insert(rows.begin(), std::move(row));
}

// The filter itself is the signal: a listing that leaves entries out shows links as links. It must
// be asked before the filter is moved away, because a moved-from filter may test as empty.
LinkRule link_rule(const LeftOutEntries& left_out) { return left_out ? LinkRule::AsLink : LinkRule::Followed; }

// The listed entries (paths, or tree entries with theirs) without those
// `left_out` leaves out, asked on a blocking worker.
template <class Entry>
async::Task<std::vector<Entry>> without_left_out(std::vector<Entry> entries, fs::path root, LeftOutEntries left_out) {
    // With nothing to leave out, the entries go straight back without a trip to the pool.
    if (!left_out) co_return entries;
    co_return co_await async::spawn_blocking(
        [entries = std::move(entries), root = std::move(root), left_out = std::move(left_out)]() mutable {
            // The filter is asked with the path joined to the root. Entries that stay keep their
            // order.
            std::erase_if(entries, [&](const Entry& entry) {
                if constexpr (std::is_same_v<Entry, fs::path>) return left_out(root / entry);
                else return left_out(root / entry.path);
            });
            return std::move(entries);
        });
}

} // namespace

namespace {

// A phone's listing is handed the project as it was admitted, canonical: it
// is not resolved again, which would follow a link put in its place since,
// and every open below it follows no link on its path.
ListingResult<fs::path> listing_root(std::string_view project_directory, bool admitted) {
    const fs::path given{std::string(project_directory)};
    // Only an absolute path already in normal form is taken as it stands. "/a/../b" normalizes to
    // "/b", differs from what was given and is resolved after all.
    if (admitted && given.is_absolute() && given == given.lexically_normal()) return given;
    return canonical_project_path(project_directory);
}

// The folder an absolute listing reads. A phone's is handed the folder its
// one resolution reached, canonical, and is not resolved again: it is
// opened with no link on its path.
ListingResult<fs::path> listed_absolute_directory(const std::string& absolute_path, bool admitted) {
    if (admitted) {
        const fs::path given(absolute_path);
        // The open is a test only: O_DIRECTORY refuses anything but a folder, and the descriptor
        // closes on return. The listing later opens the path again for itself.
        auto opened = platform::fs::open_beneath(given, given, O_PATH | O_DIRECTORY);
        if (!opened)
            return std::unexpected(fmt::format("Failed to open directory path '{}': {}",
                                               error::cap_input(path_text(given)), opened.error().message()));
        return given;
    }
    std::error_code ec;
    // The desktop's path is resolved through its links, so from here on the listing and its row
    // ids carry the real location.
    fs::path canonical = fs::canonical(fs::path(absolute_path), ec);
    if (ec)
        return std::unexpected(
            fmt::format("Failed to resolve directory path '{}': {}", error::cap_input(absolute_path), ec.message()));
    // A failing check also yields false, so an unreadable path is reported with the same message.
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(fmt::format("Directory path '{}' is not a directory", error::cap_input(path_text(canonical))));
    return canonical;
}

} // namespace

ListingResult<fs::path> canonical_project_path(std::string_view project_directory) {
    std::error_code ec;
    // Resolving needs the path to exist, so a missing project is an error here. Whether the result
    // is a folder is not checked.
    fs::path canonical = fs::canonical(fs::path(std::string(project_directory)), ec);
    if (ec)
        return std::unexpected(
            fmt::format("Failed to resolve project directory path '{}': {}", error::cap_input(project_directory), ec.message()));
    return canonical;
}

// Brings a folder given by the user into the form used in listed paths. " ./src/lib/ " is trimmed,
// loses its "./" and its outer slashes and becomes "src/lib"; "src\lib" gives the same. The empty
// string stands for the project root.
ListingResult<std::string> normalize_relative_directory_path(std::string_view directory) {
    const auto outside = [] { return std::unexpected(std::string("Directory path must stay inside the project")); };
    std::string text = with_slashes(std::string(utils::text::trim(directory)));
    // Tested before any slash is removed; afterwards "/src" could not be told from "src".
    if (text.starts_with('/')) return outside();
    while (text.starts_with("./")) text.erase(0, 2);
    // Removing "./" can bare a further slash: ".//src" has become "/src" by now and ends up as
    // "src".
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return std::string();
    // For "/src/" the first kept position is 1 and the last is 3, so 3 characters remain: "src".
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    bool only_current = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view segment = std::string_view(text).substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside the project. Only
        // a whole segment counts, so a name such as "..a" passes.
        if (segment == "..") return outside();
        if (!segment.empty() && segment != ".") only_current = false;
        // Steps over the slash. After the last segment this is one past the size, which ends the
        // loop.
        start = end + 1;
    }
    // "." and "./." name the root as "" and "./" do; listed as a folder they
    // would match no listed path at all.
    if (only_current) return std::string();
    return text;
}

async::Task<ListingResult<std::vector<WorkspacePathEntry>>> workspace_tree_entries_in_directory(
    fs::path root, std::optional<std::string> directory, std::optional<utils::git::ViewScope> scope) {
    // Taken before the scope is moved into the job, and passed to finish along with it.
    auto held = scope ? scope->held : nullptr;
    auto job = start_tree_listing(std::move(root), std::move(directory), std::move(scope));
    auto outcome = co_await git_ops::finish(std::move(job), std::move(held));
    // Two layers can fail: the outer one says that the job did not complete, the inner one that it
    // ran and the listing itself reported an error. Both reach the caller as text.
    if (!outcome) co_return std::unexpected(fmt::format("workspace tree listing task failed: {}", outcome.error()));
    if (!*outcome) co_return std::unexpected(outcome->error().to_string());
    co_return std::move(**outcome);
}

async::Task<ListingResult<std::vector<fs::path>>> workspace_files_in_directory(
    fs::path root, std::optional<std::string> directory, std::optional<utils::git::ViewScope> scope) {
    // Read before the scope is moved, as in the tree version, and the two layers of failure below
    // are told apart the same way.
    auto held = scope ? scope->held : nullptr;
    auto job = start_file_listing(std::move(root), std::move(directory), std::move(scope));
    auto outcome = co_await git_ops::finish(std::move(job), std::move(held));
    if (!outcome) co_return std::unexpected(fmt::format("workspace file listing task failed: {}", outcome.error()));
    if (!*outcome) co_return std::unexpected(outcome->error().to_string());
    co_return std::move(**outcome);
}

async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_tree_entries_for_directory(
    fs::path root, std::string directory, bool include_line_counts, LeftOutEntries left_out,
    std::optional<utils::git::ViewScope> scope) {
    std::optional<std::string> folder;
    // The empty directory becomes "none", so that listing the root gets the root's key and not
    // that of a folder without a name.
    if (!directory.empty()) folder = directory;
    // Root is copied here and in the next two steps because the last call of this function still
    // reads it.
    auto entries = co_await workspace_tree_entries_in_directory(root, std::move(folder), std::move(scope));
    if (!entries) co_return std::unexpected(std::move(entries).error());
    const LinkRule links = link_rule(left_out);
    auto kept = co_await without_left_out(std::move(*entries), root, std::move(left_out));
    auto rows = co_await build_tree_entries_from_workspace_entries(std::move(kept), root, include_line_counts, links);
    // Comes last, on the finished rows, since it has to see whether the folder already has one.
    ensure_scoped_directory_root_entry(root, directory, rows);
    co_return rows;
}

// Turns a row relative to the listed folder into an absolute one. With the root "/p", the file
// "src/a.ts" gets the path "/p/src/a.ts" and the id "file:/p/src/a.ts". An empty path stands for
// the root itself.
ProjectFileTreeEntry absolute_directory_tree_entry(std::string_view root_text, ProjectFileTreeEntry row) {
    std::string path;
    if (row.path.empty()) {
        path = std::string(root_text);
    } else {
        // Trailing slashes are cut so that exactly one separates root and path. The root "/" has
        // nothing but slashes and becomes empty, so "etc" gives "/etc" and not "//etc".
        const auto last = root_text.find_last_not_of('/');
        path = std::string(last == std::string_view::npos ? std::string_view() : root_text.substr(0, last + 1));
        path += '/';
        path += with_slashes(row.path);
    }
    row.id = (row.is_directory ? "directory:" : "file:") + path;
    row.path = std::move(path);
    // One level deeper, because the listed folder gets a row of its own above these.
    row.depth += 1;
    return row;
}

async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_absolute_directory_tree(
    std::string absolute_path, bool include_line_counts, LeftOutEntries left_out,
    std::optional<utils::git::ViewScope> scope) {
    // Asks whether there is a scope now, since the scope itself is moved into the listing further
    // down.
    auto listed = listed_absolute_directory(absolute_path, scope.has_value());
    if (!listed) co_return std::unexpected(std::move(listed).error());
    const fs::path canonical = std::move(*listed);
    const std::string root_text = with_slashes(path_text(canonical));

    auto entries = co_await workspace_tree_entries_in_directory(canonical, std::nullopt, std::move(scope));
    if (!entries) co_return std::unexpected(std::move(entries).error());
    const LinkRule links = link_rule(left_out);
    auto kept = co_await without_left_out(std::move(*entries), canonical, std::move(left_out));
    auto built = co_await build_tree_entries_from_workspace_entries(std::move(kept), canonical, include_line_counts,
                                                                    links);
    std::vector<ProjectFileTreeEntry> rows;
    rows.reserve(built.size() + 1);

    const std::string final_name = canonical.filename().native();
    // "/" has no final name, and a name that is not UTF-8 cannot be shown as written; the whole
    // path text stands in for both.
    std::string name = !final_name.empty() && platform::text::is_valid_utf8(final_name) ? final_name : root_text;
    auto modified_at = co_await modified_millis_on_pool(canonical);
    auto root_row = bare_directory_row(root_text, std::move(name), modified_at);
    const bool any_directory = std::ranges::any_of(built, [](const auto& row) { return row.is_directory; });
    // Only without folder rows is the number of rows also the number of files. Otherwise the
    // folders would be counted too, so the field is left at its default.
    if (!any_directory) root_row.descendant_file_count = built.size();
    rows.push_back(std::move(root_row));
    for (auto& row : built) rows.push_back(absolute_directory_tree_entry(root_text, std::move(row)));
    co_return rows;
}

async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_directory_tree(
    std::string project_directory, std::string directory_path, bool include_line_counts, LeftOutEntries left_out,
    std::optional<utils::git::ViewScope> scope) {
    const std::string trimmed(utils::text::trim(directory_path));
    // An absolute path is listed on its own, and the project directory plays no part in it, not
    // even as a check. The relative branch below refuses paths that leave the project.
    if (fs::path(trimmed).is_absolute()) {
        auto rows = co_await list_absolute_directory_tree(trimmed, include_line_counts, std::move(left_out),
                                                          std::move(scope));
        co_return rows;
    }
    auto root = listing_root(project_directory, scope.has_value());
    if (!root) co_return std::unexpected(std::move(root).error());
    // Gets the text untrimmed, since the function trims it itself.
    auto directory = normalize_relative_directory_path(directory_path);
    if (!directory) co_return std::unexpected(std::move(directory).error());
    auto rows = co_await list_project_tree_entries_for_directory(std::move(*root), std::move(*directory),
                                                                 include_line_counts, std::move(left_out),
                                                                 std::move(scope));
    co_return rows;
}

// Lists the whole project from flat file paths instead of tree entries: the files are filtered and
// inspected first, and the folder rows are made from the surviving records at the end.
async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_file_tree(
    std::string project_directory, LeftOutEntries left_out, std::optional<utils::git::ViewScope> scope) {
    LOG_INFO(kTreeLogTarget, "Listing project files in directory: {}", project_directory);
    auto root = listing_root(project_directory, scope.has_value());
    if (!root) co_return std::unexpected(std::move(root).error());
    LOG_INFO(kTreeLogTarget, "Canonical path: {}", path_text(*root));
    auto files = co_await workspace_files_in_directory(*root, std::nullopt, std::move(scope));
    if (!files) co_return std::unexpected(std::move(files).error());
    const LinkRule links = link_rule(left_out);
    auto kept = co_await without_left_out(std::move(*files), *root, std::move(left_out));
    // Line counts are switched off here, so no file is read to its end for them.
    auto infos = co_await build_project_file_infos(std::move(kept), *root, false, links);
    // Counts the records that survived, without the files left out or skipped during inspection.
    LOG_INFO(kTreeLogTarget, "Found {} project files", infos.size());
    // A whole tree's rows are many: made on the pool, not on a runtime worker.
    co_return co_await async::spawn_blocking([infos = std::move(infos)]() mutable {
        return build_project_file_tree_entries_with_directories({}, std::move(infos));
    });
}

} // namespace tovalo::commands::filesystem::project::project_files
