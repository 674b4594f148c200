#include "commands/filesystem/git/git_ops/patch.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdlib.h>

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
async::Task<GitResult<std::string>> run_and_extract(GitPlace place, std::vector<std::string> args,
                                                    std::string join_failure, std::string label,
                                                    std::shared_ptr<platform::async::HeldForWork> held) {
    auto job = start_git_run(std::move(place), std::move(args));
    auto ran = co_await finish(std::move(job), std::move(held));
    if (!ran) co_return std::unexpected(fmt::format("{}: {}", join_failure, ran.error()));
    co_return extract_stdout(std::move(*ran), label);
}

// The null device as the old side: Git names it "/dev/null" and calls the
// file new, as for a file added to the index.
std::vector<std::string> untracked_patch_args(std::string path) {
    return {"diff", "--no-index", "--no-color", "--no-ext-diff", "--", "/dev/null", std::move(path)};
}

// A folder of the user's temp folder that holds one copy for one diff,
// removed with everything in it when the value goes.
class PrivateCopyFolder {
public:
    static GitResult<PrivateCopyFolder> create() {
        auto dir = utils::filesystem::get_app_temp_dir_blocking();
        if (!dir) return std::unexpected(fmt::format("Failed to copy the untracked file: {}", dir.error().to_string()));
        std::string name = (*dir / "tovalo-untracked-source-XXXXXX").native();
        if (::mkdtemp(name.data()) == nullptr)
            return std::unexpected(
                fmt::format("Failed to copy the untracked file: {}", std::generic_category().message(errno)));
        return PrivateCopyFolder(fs::path(std::move(name)));
    }
    PrivateCopyFolder(PrivateCopyFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
    PrivateCopyFolder& operator=(PrivateCopyFolder&&) = delete;
    PrivateCopyFolder(const PrivateCopyFolder&) = delete;
    PrivateCopyFolder& operator=(const PrivateCopyFolder&) = delete;
    ~PrivateCopyFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    explicit PrivateCopyFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Copies at most `limit` bytes of `fd` from its start to a new file at
// `relative` below `folder`, making the folders on the way.
GitResult<void> copy_prefix(int fd, const fs::path& folder, const fs::path& relative, std::uint64_t limit) {
    const auto failed = [](int error) {
        return std::unexpected(fmt::format("Failed to copy the untracked file: {}", std::generic_category().message(error)));
    };
    std::error_code ec;
    fs::create_directories((folder / relative).parent_path(), ec);
    if (ec) return failed(ec.value());
    platform::process::UniqueFd out(
        ::open((folder / relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed(errno);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t copied = 0;
    while (copied < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (got == 0) break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            written += n;
        }
        copied += static_cast<std::uint64_t>(got);
    }
    return {};
}

GitResult<std::string> untracked_patch_text(GitRunOutcome ran) {
    if (!ran) return std::unexpected(fmt::format("Failed to execute git diff --no-index command: {}", ran.error().detail()));
    // Exit code 1 says that the two files differ.
    if (ran->status.code && (*ran->status.code == 0 || *ran->status.code == 1))
        return platform::text::from_utf8_lossy(std::move(ran->stdout_bytes));
    return std::unexpected(
        fmt::format("git diff --no-index failed: {}", platform::text::from_utf8_lossy(ran->stderr_bytes)));
}

async::Task<GitResult<std::string>> untracked_file_patch(std::string dir, std::string path) {
    co_return untracked_patch_text(co_await run_git(GitPlace(std::move(dir)), untracked_patch_args(std::move(path))));
}

PoolJob<GitResult<std::string>> start_untracked_patch(std::string dir, std::string path) {
    auto key = git_run_key(GitPlace(dir), untracked_patch_args(path));
    return start_job(std::move(key), untracked_file_patch(std::move(dir), std::move(path)));
}

async::Task<GitResult<std::string>> untracked_descriptor_patch(std::shared_ptr<const platform::process::UniqueFd> file,
                                                               std::string path, std::uint64_t limit) {
    const fs::path relative = fs::path(path).lexically_normal();
    if (relative.empty() || relative.is_absolute() || !relative.has_filename() ||
        std::ranges::any_of(relative, [](const fs::path& part) { return part == ".." || part == "."; }))
        co_return std::unexpected(std::string("Path must be relative to project directory"));
    // The copy is file work, on the pool; the folder goes when the last
    // holder lets it go, after the run (or at once, when the run is
    // cancelled and the copy's step is still on the pool).
    auto copied = co_await async::spawn_blocking(
        [file = std::move(file), relative, limit]() -> GitResult<std::shared_ptr<PrivateCopyFolder>> {
            auto folder = std::make_shared<PrivateCopyFolder>(TRY(PrivateCopyFolder::create()));
            TRY(copy_prefix(file->get(), folder->path(), relative, limit));
            return folder;
        });
    auto folder = CO_TRY(std::move(copied));
    // Run in the copy's folder with the same relative name, so that the patch
    // names the file as a diff in the project would; no repository above
    // that folder is looked for.
    auto ran = co_await run_git(GitPlace::without_repository(folder->path().native()), untracked_patch_args(path));
    co_await async::spawn_blocking([folder = std::move(folder)]() mutable { folder.reset(); });
    co_return untracked_patch_text(std::move(ran));
}

// In the project's lane, though git runs in a copy's folder: it is the
// project's view. The file read is the one this call admitted, so the job
// joins no other.
PoolJob<GitResult<std::string>> start_untracked_descriptor_patch(std::string project,
                                                                 std::shared_ptr<const platform::process::UniqueFd> file,
                                                                 std::string path, std::uint64_t limit) {
    auto key = lone_key(std::move(project));
    return start_job(std::move(key), untracked_descriptor_patch(std::move(file), std::move(path), limit));
}

bool lists_untracked(std::string_view status_output) {
    return std::ranges::any_of(status::parse_status(status_output).entries,
                               [](const status::StatusEntry& entry) { return entry.untracked(); });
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
    // The name as the views gave it: blanks around it and a backslash are
    // bytes of the name, not to be trimmed or read as separators.
    if (utils::text::is_blank(path)) return std::unexpected(std::string("Path cannot be empty"));
    std::string checked(path);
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

async::Task<GitResult<GitFileDiffPatchResponse>> get_git_file_diff_patch(std::string project_directory, std::string path,
                                                                         std::optional<std::uint64_t> max_bytes,
                                                                         std::optional<PatchConfinement> confinement,
                                                                         std::shared_ptr<platform::async::HeldForWork> held) {
    const fs::path root = CO_TRY(canonical_git_project_path(project_directory));
    std::string checked = CO_TRY(validate_relative_patch_path(path));
    const std::uint64_t limit = patch_byte_limit(max_bytes);
    const GitPlace place(git_project_dir_string(root), confinement ? confinement->repository : std::nullopt);

    // The path is a name, never a pattern: "a*.txt" must not bring in the
    // diffs of other files that the pattern would match.
    const std::string pathspec = fmt::format(":(literal){}", checked);
    // Argument lists are built before the awaits: g++ 12 cannot initialise a
    // coroutine's parameter from a braced list inside a co_await.
    std::vector<std::string> unstaged_args{"diff", "--no-color", "--no-ext-diff", "--", pathspec};
    std::vector<std::string> status_args{"status", "--porcelain", "-z", "--", pathspec};
    std::vector<std::string> staged_args{"diff", "--cached", "--no-color", "--no-ext-diff", "--", pathspec};
    auto unstaged_run = co_await run_and_extract(place, std::move(unstaged_args),
                                                 std::string("Failed to spawn git diff command"),
                                                 std::string("git diff -- <path>"), held);
    std::string unstaged = CO_TRY(std::move(unstaged_run));
    if (utils::text::is_blank(unstaged)) {
        auto status_run = co_await run_and_extract(place, std::move(status_args),
                                                   std::string("Failed to spawn git status command"),
                                                   std::string("git status --porcelain -- <path>"), held);
        const std::string status_output = CO_TRY(std::move(status_run));
        if (lists_untracked(status_output) && confinement && confinement->admitted_file) {
            auto job = start_untracked_descriptor_patch(place.dir, confinement->admitted_file, checked, limit);
            auto untracked_run = co_await finish(std::move(job), held);
            if (!untracked_run)
                co_return std::unexpected(
                    fmt::format("Failed to spawn git diff --no-index command: {}", untracked_run.error()));
            unstaged = CO_TRY(std::move(*untracked_run));
        } else if (lists_untracked(status_output) && !confinement) {
            auto job = start_untracked_patch(place.dir, checked);
            auto untracked_run = co_await finish(std::move(job), held);
            if (!untracked_run)
                co_return std::unexpected(
                    fmt::format("Failed to spawn git diff --no-index command: {}", untracked_run.error()));
            unstaged = CO_TRY(std::move(*untracked_run));
        }
    }
    auto staged_run = co_await run_and_extract(place, std::move(staged_args),
                                               std::string("Failed to spawn git diff --cached command"),
                                               std::string("git diff --cached -- <path>"), held);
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
