#include "commands/filesystem/git/git_ops/patch.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <tuple>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::patch {

namespace fs = std::filesystem;
namespace async = platform::async;
using git_types::GitFileDiffPatchResponse;

namespace {

// A run whose join failure and output label name it.
async::Task<GitResult<std::string>> run_and_extract(std::string dir, std::vector<std::string> args,
                                                    std::string join_failure, std::string label) {
    auto job = start_git_run(std::move(dir), std::move(args));
    auto ran = co_await finish(std::move(job));
    if (!ran) co_return std::unexpected(fmt::format("{}: {}", join_failure, ran.error()));
    co_return extract_stdout(std::move(*ran), label);
}

PoolJob<GitResult<std::string>> start_untracked_patch(std::string dir, std::string path) {
    return start_on_pool([dir = std::move(dir), path = std::move(path)]() {
        return load_untracked_file_patch_blocking(dir, path);
    });
}

bool lists_untracked(std::string_view status_output) {
    const auto lines = utils::text::split_lines(status_output);
    return std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return line.starts_with("?? "); });
}

} // namespace

std::uint64_t patch_byte_limit(std::optional<std::uint64_t> max_bytes) {
    if (!max_bytes) return kDefaultPatchBytes;
    return std::clamp(*max_bytes, kMinPatchBytes, kMaxPatchBytes);
}

GitResult<std::string> validate_relative_patch_path(std::string_view path) {
    // Git would see only the text before the NUL.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Path must not contain NUL characters"));
    std::string checked(utils::text::trim(path));
    std::replace(checked.begin(), checked.end(), '\\', '/');
    if (checked.empty()) return std::unexpected(std::string("Path cannot be empty"));
    if (checked.front() == '/') return std::unexpected(std::string("Path must be relative to project directory"));
    std::string_view rest = checked;
    while (true) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return std::unexpected(std::string("Path must not contain traversal components (..)"));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return checked;
}

std::pair<std::string, bool> truncate_patch(std::string patch, std::uint64_t limit) {
    if (patch.size() <= limit) return {std::move(patch), false};
    std::size_t cut = static_cast<std::size_t>(limit);
    // Continuation bytes belong to the character that started before the limit.
    while (cut < patch.size() && (static_cast<unsigned char>(patch[cut]) & 0xC0) == 0x80) ++cut;
    patch.resize(cut);
    patch.append(kTruncationMarker);
    return {std::move(patch), true};
}

std::string EmptyDiffSource::name_for(std::int64_t pid, std::int64_t epoch_nanos) {
    return fmt::format("tovalo-empty-diff-source-{}-{}", pid, epoch_nanos);
}

GitResult<EmptyDiffSource> EmptyDiffSource::create() {
    auto dir = utils::filesystem::get_app_temp_dir_blocking();
    if (!dir) return std::unexpected(fmt::format("Failed to create empty diff source: {}", dir.error().to_string()));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return create_named(*dir, name_for(::getpid(), nanos));
}

GitResult<EmptyDiffSource> EmptyDiffSource::create_named(const fs::path& dir, const std::string& name) {
    fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(
            fmt::format("Failed to create empty diff source: {}", std::generic_category().message(errno)));
    ::close(fd);
    return EmptyDiffSource(std::move(path));
}

EmptyDiffSource::EmptyDiffSource(EmptyDiffSource&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

EmptyDiffSource& EmptyDiffSource::operator=(EmptyDiffSource&& other) noexcept {
    if (this != &other) {
        EmptyDiffSource dropped(std::move(*this));
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

EmptyDiffSource::~EmptyDiffSource() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

GitResult<std::string> load_untracked_file_patch_blocking(const std::string& dir, const std::string& path) {
    GitRunOutcome ran;
    {
        EmptyDiffSource empty = TRY(EmptyDiffSource::create());
        ran = run_git_blocking(dir, {"diff", "--no-index", "--no-color", "--no-ext-diff", "--", empty.path().native(), path});
    } // the empty file goes here, whatever the run did
    if (!ran) return std::unexpected(fmt::format("Failed to execute git diff --no-index command: {}", ran.error().detail()));
    // Exit code 1 says that the two files differ.
    if (ran->status.code && (*ran->status.code == 0 || *ran->status.code == 1))
        return platform::text::from_utf8_lossy(std::move(ran->stdout_bytes));
    return std::unexpected(
        fmt::format("git diff --no-index failed: {}", platform::text::from_utf8_lossy(ran->stderr_bytes)));
}

async::Task<GitResult<GitFileDiffPatchResponse>> get_git_file_diff_patch(std::string project_directory, std::string path,
                                                                         std::optional<std::uint64_t> max_bytes) {
    const fs::path root = CO_TRY(canonical_git_project_path(project_directory));
    std::string checked = CO_TRY(validate_relative_patch_path(path));
    const std::uint64_t limit = patch_byte_limit(max_bytes);
    const std::string dir = git_project_dir_string(root);

    // The path is a name, never a pattern: "a*.txt" must not bring in the
    // diffs of other files that the pattern would match.
    const std::string pathspec = fmt::format(":(literal){}", checked);
    // Argument lists are built before the awaits: g++ 12 cannot initialise a
    // coroutine's parameter from a braced list inside a co_await.
    std::vector<std::string> unstaged_args{"diff", "--no-color", "--no-ext-diff", "--", pathspec};
    std::vector<std::string> status_args{"status", "--porcelain", "--", pathspec};
    std::vector<std::string> staged_args{"diff", "--cached", "--no-color", "--no-ext-diff", "--", pathspec};
    auto unstaged_run = co_await run_and_extract(dir, std::move(unstaged_args),
                                                 std::string("Failed to spawn git diff command"),
                                                 std::string("git diff -- <path>"));
    std::string unstaged = CO_TRY(std::move(unstaged_run));
    if (utils::text::is_blank(unstaged)) {
        auto status_run = co_await run_and_extract(dir, std::move(status_args),
                                                   std::string("Failed to spawn git status command"),
                                                   std::string("git status --porcelain -- <path>"));
        const std::string status_output = CO_TRY(std::move(status_run));
        if (lists_untracked(status_output)) {
            auto job = start_untracked_patch(dir, checked);
            auto untracked_run = co_await finish(std::move(job));
            if (!untracked_run)
                co_return std::unexpected(
                    fmt::format("Failed to spawn git diff --no-index command: {}", untracked_run.error()));
            unstaged = CO_TRY(std::move(*untracked_run));
        }
    }
    auto staged_run = co_await run_and_extract(dir, std::move(staged_args),
                                               std::string("Failed to spawn git diff --cached command"),
                                               std::string("git diff --cached -- <path>"));
    std::string staged = CO_TRY(std::move(staged_run));

    GitFileDiffPatchResponse response;
    response.path = std::move(checked);
    bool staged_cut = false;
    bool unstaged_cut = false;
    std::tie(response.staged_patch, staged_cut) = truncate_patch(std::move(staged), limit);
    std::tie(response.unstaged_patch, unstaged_cut) = truncate_patch(std::move(unstaged), limit);
    response.truncated = staged_cut || unstaged_cut;
    co_return response;
}

} // namespace tovalo::commands::filesystem::git::git_ops::patch
