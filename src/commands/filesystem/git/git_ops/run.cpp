#include "commands/filesystem/git/git_ops/run.hpp"

#include "error/app_error.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/git/commands.hpp"
#include "utils/git/run_limit.hpp"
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
        if (is_program_missing(error))
            return std::unexpected(fmt::format(
                "Git could not be found. Install Git and make it available on PATH, then restart Tovalo.\n{} failed: {}",
                label, error.detail()));
        return std::unexpected(fmt::format("{} failed: {}", label, error.detail()));
    }
    if (!outcome->status.success())
        return std::unexpected(fmt::format("{} failed ({}): {}", label, outcome->status.to_string(),
                                           platform::text::from_utf8_lossy(outcome->stderr_bytes)));
    return platform::text::from_utf8_lossy(std::move(outcome->stdout_bytes));
}

process::Duration git_run_time_limit() { return utils::git::view_run_limit(kGitRunTimeLimit); }

#ifdef TOVALO_TEST_SEAMS
ScopedGitRunTimeLimitForTests::ScopedGitRunTimeLimitForTests(process::Duration limit)
    : previous_(utils::git::exchange_view_run_limit_for_tests(limit)) {}

ScopedGitRunTimeLimitForTests::~ScopedGitRunTimeLimitForTests() { utils::git::exchange_view_run_limit_for_tests(previous_); }
#endif

std::expected<process::Command, GitRunOutcome> git_command(const GitPlace& place, std::vector<std::string> args) {
    // A clean filter runs where git hashes a work tree file: the status and
    // the diffs of the work tree.
    std::vector<std::string> drivers;
    if (!args.empty() && (args.front() == "status" || args.front() == "diff")) {
        // Asked where the run itself looks: a run on no repository (a diff
        // --no-index) reads no repository's settings, nor may its query.
        auto question = utils::git::filter_driver_query(fs::path(place.dir), place.repository);
        question.no_repository = place.no_repository;
        auto query = utils::git::view_command(std::move(question));
        auto listed = process::run(query, git_run_time_limit());
        if (!listed) return std::unexpected(GitRunOutcome(Err(std::move(listed).error())));
        // 1: no filter setting at all. Any other failure is the run's own:
        // git could not read the configuration it would have read.
        if (listed->status.code != 1 && !listed->status.success()) return std::unexpected(std::move(listed));
        if (listed->status.success()) drivers = utils::git::filter_drivers_in(listed->stdout_bytes);
    }
    utils::git::ViewRun run{std::move(args), fs::path(place.dir), place.repository, std::move(drivers)};
    run.no_repository = place.no_repository;
    return utils::git::view_command(std::move(run));
}

GitRunOutcome run_git_blocking(const GitPlace& place, std::vector<std::string> args, std::optional<std::string> input) {
    auto command = git_command(place, std::move(args));
    if (!command) return std::move(command).error();
    return process::run(*command, git_run_time_limit(), std::move(input));
}

} // namespace tovalo::commands::filesystem::git::git_ops
