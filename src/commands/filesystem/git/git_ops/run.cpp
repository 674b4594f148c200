/*
 * Turns a project directory and git arguments into a finished child and its output as text or one
 * error. A directory is resolved and checked first, git_command builds the command, run_git awaits
 * the child, and extract_stdout folds the outcome into a GitResult. Commands are built on the
 * blocking pool while the coroutine awaits the children, each bounded by git_run_time_limit().
 * Reading the branch and admitting a repository follow the same steps, with their own command and
 * their own reading of the outcome.
 */
#include "commands/filesystem/git/git_ops/run.hpp"

#include "commands/filesystem/git/git_ops/view_rules.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/git/commands.hpp"
#include "utils/git/run_limit.hpp"
#include "utils/git/view_run.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace tovalo::commands::filesystem::git::git_ops {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// Spawning keeps only the system's text of the error, so the missing program
// is told apart by the text of ENOENT.
bool is_program_missing(const AppError& error) {
    return error.kind() == ErrorKind::IoError && error.detail() == std::generic_category().message(ENOENT);
}

} // namespace

GitResult<fs::path> canonical_project_path(std::string_view directory) {
    const fs::path path{std::string(directory)};
    // The kernel would see only the text before the NUL.
    if (utils::paths::contains_nul(path)) return std::unexpected(std::string("Path must not contain NUL characters"));
    // With the error code, a missing or unreadable folder comes back as text instead of an
    // exception. Links are resolved here, so two spellings of one folder lead to the same path
    // and, through it, to the same lane.
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve project directory '{}': {}", error::cap_input(directory), ec.message()));
    return canonical;
}

GitResult<fs::path> canonical_git_project_path(std::string_view directory) {
    fs::path canonical = TRY(canonical_project_path(directory));
    if (!utils::git::is_repository_root(canonical)) return std::unexpected(std::string("Not a git repository"));
    return canonical;
}

std::string git_project_dir_string(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

GitResult<std::string> extract_stdout(GitRunOutcome outcome, std::string_view label) {
    if (!outcome) {
        const AppError& error = outcome.error();
        // Told apart before the general case, since a missing program is also a start failure and
        // would otherwise lose its install hint.
        if (is_program_missing(error))
            return std::unexpected(fmt::format(
                "Git could not be found. Install Git and make it available on PATH, then restart Tovalo.\n{} failed: {}",
                label, error.detail()));
        return std::unexpected(fmt::format("{} failed: {}", label, error.detail()));
    }
    // Every unsuccessful exit is an error here. A run whose exit code 1 is an answer, such as `git
    // diff --no-index`, has to be read by its caller instead.
    if (!outcome->status.success())
        return std::unexpected(fmt::format("{} failed ({}): {}", label, outcome->status.to_string(),
                                           platform::text::from_utf8_lossy(outcome->stderr_bytes)));
    return platform::text::from_utf8_lossy(std::move(outcome->stdout_bytes));
}

process::Duration git_run_time_limit() { return utils::git::view_run_limit(kGitRunTimeLimit); }

#ifdef TOVALO_TEST_SEAMS
// The exchange sets the new limit and hands back the old one, so scopes nest: with 5 s outside and
// 1 s inside, the end of the inner scope brings back 5 s. They must end in reverse order of their
// creation.
ScopedGitRunTimeLimitForTests::ScopedGitRunTimeLimitForTests(process::Duration limit)
    : previous_(utils::git::exchange_view_run_limit_for_tests(limit)) {}

ScopedGitRunTimeLimitForTests::~ScopedGitRunTimeLimitForTests() { utils::git::exchange_view_run_limit_for_tests(previous_); }
#endif

platform::async::Task<std::expected<process::Command, GitRunOutcome>> git_command(GitPlace place,
                                                                                 std::vector<std::string> args) {
    // A clean filter runs where git hashes a work tree file: the status and
    // the diffs of the work tree.
    std::vector<std::string> drivers;
    std::vector<std::string> rules;
    // Only the first argument is looked at, so the subcommand has to come first: an option placed
    // ahead of `diff` would skip the query and leave drivers and rules empty.
    if (!args.empty() && (args.front() == "status" || args.front() == "diff")) {
        // Asked where the run itself looks. The pool's steps own what they
        // use: a cancelled await leaves them to end on their own.
        auto query = co_await platform::async::spawn_blocking([place] {
            return utils::git::view_command(utils::git::view_settings_query(fs::path(place.dir), place.repository));
        });
        auto listed = co_await utils::git::run_view(place.dir, std::move(query), git_run_time_limit());
        // The error side carries a whole GitRunOutcome, which lets run_git return it as if the run
        // itself had ended that way.
        if (!listed) co_return std::unexpected(GitRunOutcome(Err(std::move(listed).error())));
        // 1: none of those settings at all. Any other failure is the run's own:
        // git could not read the configuration it would have read.
        if (listed->status.code != 1 && !listed->status.success()) co_return std::unexpected(std::move(listed));
        // A view into the output held by `listed`, which must stay alive until both lists below
        // are made. Exit code 1 gives an empty listing.
        const std::string_view listing = listed->status.success() ? std::string_view(listed->stdout_bytes) : "";
        drivers = utils::git::filter_drivers_in(listing);
        rules = view_rules(listing);
    }
    co_return co_await platform::async::spawn_blocking([place = std::move(place), args = std::move(args),
                                                        drivers = std::move(drivers), rules = std::move(rules)]() mutable {
        utils::git::ViewRun run{std::move(args), fs::path(place.dir), place.repository, std::move(drivers)};
        run.settings = std::move(rules);
        return utils::git::view_command(std::move(run));
    });
}

platform::async::Task<GitRunOutcome> run_git(GitPlace place, std::vector<std::string> args,
                                             std::optional<std::string> input) {
    // Copied before `place` is moved into git_command, as the lane is still needed for the run
    // afterwards.
    std::string lane = place.dir;
    auto command = co_await git_command(std::move(place), std::move(args));
    if (!command) co_return std::move(command).error();
    // The limit starts afresh for this run. At 60 s, a status whose settings query took 50 s may
    // still run for another 60 s.
    co_return co_await utils::git::run_view(std::move(lane), std::move(*command), git_run_time_limit(), std::move(input));
}

platform::async::Task<Result<std::string>> read_current_branch(fs::path root,
                                                               std::optional<utils::git::PinnedRepository> repository) {
    std::string lane = root.native();
    auto command = co_await platform::async::spawn_blocking([root = std::move(root), repository = std::move(repository)] {
        return utils::git::current_branch_command(root, repository);
    });
    if (!command) co_return Err(std::move(command).error());
    co_return utils::git::current_branch_of(
        co_await utils::git::run_view(std::move(lane), std::move(*command), git_run_time_limit()));
}

platform::async::Task<std::expected<std::optional<utils::git::PinnedRepository>, std::string>> admit_repository(
    fs::path directory, utils::git::ViewScope scope) {
    std::string lane = directory.native();
    auto begun = co_await platform::async::spawn_blocking([directory = std::move(directory), scope = std::move(scope)] {
        return utils::git::begin_confined_repository(directory, scope);
    });
    if (!begun) co_return std::unexpected(std::move(begun).error());
    // Points into `begun`, which therefore has to outlive the awaits below. Null means that the
    // folder checks alone settled the answer and no git run is needed.
    auto* check = std::get_if<utils::git::RepositoryCheck>(&*begun);
    if (!check) co_return std::get<std::optional<utils::git::PinnedRepository>>(std::move(*begun));
    auto ran = co_await utils::git::run_view(std::move(lane), std::move(check->command), git_run_time_limit());
    // The outcome is passed on whole, even a failed one: end_confined_repository decides what it
    // means for the candidate.
    co_return co_await platform::async::spawn_blocking([candidate = std::move(check->candidate), ran = std::move(ran)] {
        return utils::git::end_confined_repository(candidate, ran);
    });
}

} // namespace tovalo::commands::filesystem::git::git_ops
