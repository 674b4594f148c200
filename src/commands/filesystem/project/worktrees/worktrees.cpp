#include "commands/filesystem/project/worktrees/worktrees.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/async/bounded.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/git/commands.hpp"
#include "utils/git/confinement.hpp"
#include "utils/git/view_run.hpp"
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>
#include <utility>

namespace tovalo::commands::filesystem::project::worktrees {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace process = platform::process;
using worktree_parser::GitWorktreeRecord;

namespace {

constexpr std::string_view kWorktreeCommand = "git worktree list --porcelain -z";

// "git -C <dir> <args...>" as the views run git, awaited on the runtime: the
// command is made on the pool, no thread waits for the child.
async::Task<WorktreeResult<process::Output>> git_output(fs::path directory, std::vector<std::string> args,
                                                        std::optional<utils::git::PinnedRepository> repository) {
    std::string lane = directory.native();
    auto command = co_await async::spawn_blocking(
        [directory = std::move(directory), args = std::move(args), repository = std::move(repository)]() mutable {
            return utils::git::view_command({std::move(args), std::move(directory), std::move(repository), {}});
        });
    auto output = co_await utils::git::run_view(std::move(lane), std::move(command), git::git_ops::git_run_time_limit());
    if (!output) co_return std::unexpected(fmt::format("Failed to run git: {}", output.error().detail()));
    co_return std::move(*output);
}

// A job in the folder's lane: the same listing asked again joins the running
// one. The child (and its group) is killed when every caller has left before
// git ends, or git_run_time_limit() passes.
async::Task<git::git_ops::PoolOutcome<WorktreeResult<process::Output>>> start_git_run(
    fs::path directory, std::vector<std::string> args, std::optional<utils::git::PinnedRepository> repository,
    std::shared_ptr<async::HeldForWork> held) {
    auto key = git::git_ops::git_run_key(git::git_ops::GitPlace(directory.native(), repository), args);
    return git::git_ops::run_job(std::move(key), git_output(std::move(directory), std::move(args), std::move(repository)),
                                 std::move(held));
}

async::Task<WorktreeResult<process::Output>> run_git(fs::path directory, std::vector<std::string> args,
                                                     std::optional<utils::git::PinnedRepository> repository,
                                                     std::shared_ptr<async::HeldForWork> held = nullptr) {
    auto ran = co_await start_git_run(std::move(directory), std::move(args), std::move(repository), std::move(held));
    if (!ran) co_return std::unexpected(fmt::format("Failed to run git: {}", ran.error()));
    co_return std::move(*ran);
}

// Built outside the coroutine bodies: g++ 12 fails on braced lists of
// literals passed straight into a co_await.
std::vector<std::string> checkout_args() {
    return {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--show-toplevel"};
}
std::vector<std::string> worktree_list_args() { return {"worktree", "list", "--porcelain", "-z"}; }

WorktreeResult<fs::path> canonical_project_directory(std::string_view project_directory) {
    auto canonical = git::git_ops::canonical_project_path(project_directory);
    if (!canonical) return canonical;
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec)) return std::unexpected(std::string("Project directory must be a directory"));
    return canonical;
}

// The folders a listing stats (the project asked for, git's top level and
// each folder a worktree record names, any of which may lie on a mount that
// stopped answering) are resolved in file work on the pool
// (git_ops::run_file_work), never on a runtime worker.
async::Task<git::git_ops::PoolOutcome<WorktreeResult<fs::path>>> resolve_project_directory(std::string project_directory) {
    std::string folder = project_directory;
    return git::git_ops::run_file_work(std::move(folder),
                                       [project_directory = std::move(project_directory)] {
                                           return canonical_project_directory(project_directory);
                                       });
}

std::string project_directory_identity(const fs::path& directory) {
    std::string text = platform::text::from_utf8_lossy(directory.native());
    auto identity = utils::paths::normalize_project_directory_for_identity(text);
    return identity ? std::move(*identity) : text;
}

ProjectWorkspace non_git_workspace(const fs::path& project_directory) {
    ProjectWorkspace row;
    row.project_directory = project_directory_identity(project_directory);
    return row;
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// The rows of git's records, each with its canonical folder (the one a
// phone's listing admits).
struct ListedRows {
    std::vector<ProjectWorkspace> rows;
    std::vector<fs::path> folders;
};

WorktreeResult<ListedRows> rows_of_records(const fs::path& project_directory, GitCheckout checkout,
                                           const std::vector<GitWorktreeRecord>& records) {
    std::error_code ec;
    checkout.top_level = fs::canonical(checkout.top_level, ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve Git worktree root: {}", ec.message()));
    const auto relative = utils::paths::strip_path_prefix(project_directory, checkout.top_level);
    if (!relative) return std::unexpected(std::string("Git top-level directory does not contain project directory"));
    auto rows = project_workspaces_from_records(project_directory, checkout, *relative, records);
    if (!rows) return std::unexpected(std::move(rows).error());
    ListedRows listed{std::move(*rows), {}};
    for (const auto& row : listed.rows) listed.folders.push_back(canonical_or_same(fs::path(row.project_directory)));
    return listed;
}

async::Task<git::git_ops::PoolOutcome<WorktreeResult<ListedRows>>> resolve_rows(
    fs::path project_directory, GitCheckout checkout, std::vector<GitWorktreeRecord> records) {
    std::string folder = project_directory.native();
    return git::git_ops::run_file_work(std::move(folder),
                                       [project_directory = std::move(project_directory),
                                        checkout = std::move(checkout), records = std::move(records)] {
                                           return rows_of_records(project_directory, checkout, records);
                                       });
}

// Where a phone's listing may count a row: the repository pinned, when the
// scope admits the row's folder as a worktree with the listed repository's
// common folder.
struct CountScope {
    utils::git::ViewScope scope;
    utils::git::PinnedRepository listed;
};

// The check runs git on the row's repository, in that repository's lane.
async::Task<std::optional<utils::git::PinnedRepository>> row_admission(fs::path directory, CountScope counting) {
    if (directory == counting.listed.work_tree) co_return counting.listed;
    utils::git::ViewScope scope = counting.scope;
    scope.project = directory;
    auto repository = co_await git::git_ops::admit_repository(std::move(directory), std::move(scope));
    if (!repository || !*repository || (*repository)->common_dir != counting.listed.common_dir) co_return std::nullopt;
    co_return std::move(**repository);
}

async::Task<git::git_ops::PoolOutcome<std::optional<utils::git::PinnedRepository>>> start_row_admission(
    fs::path directory, CountScope counting) {
    auto key = git::git_ops::lone_key(directory.native());
    auto held = counting.scope.held;
    return git::git_ops::run_job(std::move(key), row_admission(std::move(directory), std::move(counting)),
                                 std::move(held));
}

async::Task<std::optional<utils::git::PinnedRepository>> admitted_row(fs::path directory, CountScope counting) {
    auto admitted = co_await start_row_admission(std::move(directory), std::move(counting));
    if (!admitted) co_return std::nullopt;
    co_return std::move(*admitted);
}

async::Task<git::git_ops::PoolOutcome<std::expected<std::optional<utils::git::PinnedRepository>, std::string>>>
start_listing_admission(fs::path directory, utils::git::ViewScope scope) {
    auto key = git::git_ops::lone_key(directory.native());
    auto held = scope.held;
    return git::git_ops::run_job(std::move(key), git::git_ops::admit_repository(std::move(directory), std::move(scope)),
                                 std::move(held));
}

// The row with its counts; for a phone's listing, none for a row whose
// folder the scope does not admit as a worktree of the listed repository:
// a "gitdir" file of the Git folder names any folder, existing or not, and
// a phone learns of neither.
async::Task<std::optional<ProjectWorkspace>> workspace_with_change_counts(ProjectWorkspace row, fs::path folder,
                                                                          std::optional<CountScope> counting) {
    if (!row.is_git_repo) co_return row;
    std::optional<utils::git::PinnedRepository> repository;
    std::shared_ptr<async::HeldForWork> held;
    if (counting) {
        held = counting->scope.held;
        repository = co_await admitted_row(std::move(folder), std::move(*counting));
        if (!repository) co_return std::nullopt;
    }
    auto snapshot = co_await git::git_ops::status::get_git_status_snapshot(row.project_directory, 0,
                                                                           std::move(repository), std::move(held));
    // A row whose counts cannot be taken still belongs to the listing.
    if (snapshot) {
        row.lines_added = snapshot->lines_added;
        row.lines_deleted = snapshot->lines_deleted;
    }
    co_return row;
}

template <class J>
J build(const ProjectWorkspace& w) {
    J out = J::object();
    out["projectDirectory"] = w.project_directory;
    out["isGitRepo"] = w.is_git_repo;
    out["branch"] = platform::json::nullable<J>(w.branch);
    out["head"] = platform::json::nullable<J>(w.head);
    out["shortHead"] = platform::json::nullable<J>(w.short_head);
    out["isDetached"] = w.is_detached;
    out["isLocked"] = w.is_locked;
    out["isPrunable"] = w.is_prunable;
    out["isMainWorktree"] = w.is_main_worktree;
    out["linesAdded"] = w.lines_added;
    out["linesDeleted"] = w.lines_deleted;
    return out;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const ProjectWorkspace& workspace) {
    return build<nlohmann::ordered_json>(workspace);
}

std::string to_json_text(const std::vector<ProjectWorkspace>& workspaces) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& w : workspaces) out.push_back(to_ordered_json(w));
    return platform::json::dump(out);
}

WorktreeResult<GitCheckout> checkout_from_output(std::string_view output) {
    std::vector<fs::path> paths;
    while (!output.empty()) {
        const auto end = output.find('\n');
        if (end == std::string_view::npos) break;
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.find('\r') != std::string_view::npos) break;
        paths.emplace_back(std::string(line));
        output.remove_prefix(end + 1);
    }
    if (paths.size() != 3 || !output.empty())
        return std::unexpected(std::string("git rev-parse returned an invalid top-level path"));
    return GitCheckout{std::move(paths[2]), std::move(paths[0]), std::move(paths[1])};
}

std::string command_failure(std::string_view label, std::string_view standard_error) {
    const std::string text = platform::text::from_utf8_lossy(standard_error);
    return fmt::format("{} failed: {}", label, utils::text::trim(text));
}

bool same_directory(const fs::path& a, const fs::path& b) {
    return utils::paths::paths_equal(canonical_or_same(a), canonical_or_same(b));
}

ProjectWorkspace workspace_from_record(const fs::path& directory, const GitWorktreeRecord& record) {
    ProjectWorkspace row;
    row.project_directory = project_directory_identity(directory);
    row.is_git_repo = true;
    row.branch = record.branch;
    row.head = record.head;
    if (record.head) {
        // Characters, not bytes: the parser admits hexadecimal digits only, but
        // a cut inside a character would make the text invalid.
        const auto chars = utils::text::decode_lossy(*record.head);
        const std::size_t end = chars.size() > 8 ? chars[8].offset : record.head->size();
        row.short_head = record.head->substr(0, end);
    }
    row.is_detached = record.detached;
    row.is_locked = record.locked;
    row.is_prunable = record.prunable;
    row.is_main_worktree = record.is_main;
    return row;
}

WorktreeResult<std::vector<ProjectWorkspace>> project_workspaces_from_records(
    const fs::path& project_directory, const GitCheckout& checkout, const fs::path& relative,
    const std::vector<GitWorktreeRecord>& records) {
    // Git lists a main worktree whose Git folder is not its ".git" (a
    // submodule's, below the superproject's Git folder) by that folder.
    const auto listed_by_git_folder = [&](const GitWorktreeRecord& record) {
        return record.is_main && same_directory(record.path, checkout.common_dir);
    };
    const bool in_main_worktree = same_directory(checkout.git_dir, checkout.common_dir);
    const GitWorktreeRecord* current = nullptr;
    for (const auto& record : records) {
        if (same_directory(record.path, checkout.top_level) || (in_main_worktree && listed_by_git_folder(record))) {
            current = &record;
            break;
        }
    }
    if (!current) return std::unexpected(std::string("Current Git checkout was absent from worktree list"));

    std::vector<ProjectWorkspace> rows{workspace_from_record(project_directory, *current)};
    std::set<fs::path, utils::paths::PathLess> seen{project_directory};
    for (const auto& record : records) {
        // A Git folder is no checkout: the work tree Git listed by it is
        // not named in the listing.
        if (&record == current || record.bare || listed_by_git_folder(record) ||
            same_directory(record.path, checkout.top_level))
            continue;
        // An empty relative path leaves a trailing separator on the candidate.
        const fs::path candidate = record.path / relative;
        std::error_code ec;
        if (!fs::is_directory(candidate, ec)) continue;
        if (!seen.insert(canonical_or_same(candidate)).second) continue;
        rows.push_back(workspace_from_record(candidate, record));
    }
    return rows;
}

namespace {

async::Task<std::vector<ProjectWorkspace>> workspaces_with_change_counts(ListedRows listed,
                                                                          std::optional<CountScope> counting) {
    const bool phone = counting.has_value();
    auto& workspaces = listed.rows;
    auto finished = co_await async::run_bounded(workspaces.size(), kMaxRowsCountedAtOnce, [&](std::size_t i) {
        return workspace_with_change_counts(workspaces[i], listed.folders[i], counting);
    });
    // Back into listing order, whatever order the counts finished in.
    std::vector<bool> kept(workspaces.size(), !phone);
    for (auto& f : finished) {
        if (!f.value || !*f.value) continue;
        workspaces[f.index] = std::move(**f.value);
        kept[f.index] = true;
    }
    std::vector<ProjectWorkspace> rows;
    for (std::size_t i = 0; i < workspaces.size(); ++i)
        if (kept[i]) rows.push_back(std::move(workspaces[i]));
    co_return rows;
}

} // namespace

async::Task<WorktreeResult<std::vector<ProjectWorkspace>>> list_git_worktrees(std::string project_directory,
                                                                             std::optional<utils::git::ViewScope> scope) {
    auto resolved = co_await resolve_project_directory(project_directory);
    if (!resolved)
        co_return std::unexpected(fmt::format("Failed to resolve project directory '{}': {}",
                                              error::cap_input(project_directory), resolved.error()));
    auto canonical = std::move(*resolved);
    if (!canonical) co_return std::unexpected(std::move(canonical).error());

    std::optional<utils::git::PinnedRepository> pinned;
    std::shared_ptr<async::HeldForWork> held;
    if (scope) {
        held = scope->held;
        scope->project = *canonical;
        auto admitted = co_await start_listing_admission(*canonical, *scope);
        if (!admitted) co_return std::unexpected(fmt::format("Failed to run git: {}", admitted.error()));
        auto repository = std::move(*admitted);
        // Without the kernel's confinement nothing says the folder is no
        // repository: the listing fails as the desktop's does.
        if (!repository && repository.error() == utils::git::kNoLandlock)
            co_return std::unexpected(fmt::format("Failed to run git: {}", utils::git::kNoLandlock));
        if (!repository || !*repository) co_return std::vector<ProjectWorkspace>{non_git_workspace(*canonical)};
        pinned = std::move(**repository);
    } else if (!utils::git::view_confinement_offered()) {
        // Git cannot run: a folder in no work tree is still told as one (a
        // session's workspace check takes it), any other fails as the views do.
        const bool in_repository = co_await async::spawn_blocking(
            [directory = *canonical] { return utils::git::lies_in_repository(directory); });
        if (!in_repository) co_return std::vector<ProjectWorkspace>{non_git_workspace(*canonical)};
        co_return std::unexpected(fmt::format("Failed to run git: {}", utils::git::kNoLandlock));
    }

    auto checkout_run = co_await run_git(*canonical, checkout_args(), pinned, held);
    if (!checkout_run) co_return std::unexpected(std::move(checkout_run).error());
    if (!checkout_run->status.success()) co_return std::vector<ProjectWorkspace>{non_git_workspace(*canonical)};
    auto checkout = checkout_from_output(checkout_run->stdout_bytes);
    if (!checkout) co_return std::unexpected(std::move(checkout).error());

    auto list_run = co_await run_git(*canonical, worktree_list_args(), pinned, held);
    if (!list_run) co_return std::unexpected(std::move(list_run).error());
    if (!list_run->status.success()) co_return std::unexpected(command_failure(kWorktreeCommand, list_run->stderr_bytes));
    auto records = worktree_parser::parse_worktree_records(list_run->stdout_bytes);
    if (!records) co_return std::unexpected(std::move(records).error());

    auto resolved_rows = co_await resolve_rows(*canonical, std::move(*checkout), std::move(*records));
    if (!resolved_rows) co_return std::unexpected(fmt::format("Failed to resolve Git worktrees: {}", resolved_rows.error()));
    auto rows = std::move(*resolved_rows);
    if (!rows) co_return std::unexpected(std::move(rows).error());
    std::optional<CountScope> counting;
    if (scope && pinned) counting = CountScope{std::move(*scope), std::move(*pinned)};
    auto counted = co_await workspaces_with_change_counts(std::move(*rows), std::move(counting));
    co_return counted;
}

} // namespace tovalo::commands::filesystem::project::worktrees
