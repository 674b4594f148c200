#include "commands/filesystem/git/git_ops/changes_key.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

namespace async = platform::async;
namespace process = platform::process;

namespace {

// Writes all of `text` to `fd` and closes it; the system's text of a failed write.
std::optional<std::string> write_and_close(process::UniqueFd fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::generic_category().message(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Reads `fd` to its end.
Result<std::string> read_to_end(process::UniqueFd fd) {
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno != EINTR) {
            return Err(AppError::from_errno(errno));
        }
    }
}

// The untracked names, raw bytes as "ls-files -z" printed them.
std::string stdin_paths_text(std::string_view listing) {
    std::string text;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        const std::string_view name = listing.substr(0, end);
        if (!name.empty()) {
            if (!text.empty()) text += '\n';
            text += stdin_path_line(name);
        }
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return text;
}

// The object ids of the untracked files, one line each as Git prints them.
GitResult<std::string> hash_untracked(const std::string& dir, std::string input) {
    process::Command command = git_command(dir, {"hash-object", "--stdin-paths"});
    command.stdin_mode(process::Stdio::Pipe).stdout_mode(process::Stdio::Pipe).stderr_mode(process::Stdio::Inherit);
    auto spawned = process::Child::spawn(command);
    if (!spawned) return std::unexpected(fmt::format("git hash-object failed: {}", spawned.error().detail()));
    process::Child child = std::move(*spawned);

    // A thread of its own: Git reads names while it prints ids, and a pipe
    // written and read by one thread could fill in both directions.
    std::promise<std::optional<std::string>> written;
    std::future<std::optional<std::string>> write_result = written.get_future();
    std::thread feeder([fd = child.take_stdin(), text = std::move(input), written = std::move(written)]() mutable {
        try {
            written.set_value(write_and_close(std::move(fd), text));
        } catch (...) {
            written.set_exception(std::current_exception());
        }
    });

    GitRunOutcome outcome = [&]() -> GitRunOutcome {
        process::Output output;
        output.stdout_bytes = TRY(read_to_end(child.take_stdout()));
        output.status = TRY(child.wait());
        return output;
    }();
    auto ids = extract_stdout(std::move(outcome), "git hash-object --stdin-paths");
    if (!ids) {
        // The writer ends on its own once Git's end of the pipe is gone.
        feeder.detach();
        return ids;
    }
    feeder.join();
    try {
        if (auto failure = write_result.get()) return std::unexpected(fmt::format("git hash-object input failed: {}", *failure));
    } catch (...) {
        return std::unexpected(std::string("git hash-object input failed"));
    }
    return ids;
}

PoolJob<GitResult<std::string>> start_changes_key(std::string dir) {
    return start_on_pool([dir = std::move(dir)]() { return changes_key(dir); });
}

} // namespace

std::string stdin_path_line(std::string_view name) {
    const bool needs_quotes = name.starts_with('"') || std::any_of(name.begin(), name.end(), [](char c) {
                                  const auto b = static_cast<unsigned char>(c);
                                  return b < 0x20 || b == 0x7f;
                              });
    if (!needs_quotes) return std::string(name);
    std::string quoted = "\"";
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (b < 0x20 || b == 0x7f) {
            quoted += fmt::format("\\{:03o}", b);
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

GitResult<std::string> changes_key(const std::string& dir) {
    auto head = run_git_blocking(dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
    const std::string base = head && head->status.success() ? std::string("HEAD") : std::string(kEmptyTreeId);

    std::string material =
        TRY(extract_stdout(run_git_blocking(dir, {"diff", "--no-color", "--no-ext-diff", "--binary", base}), "git diff <base>"));
    auto listing = run_git_blocking(dir, {"ls-files", "--others", "--exclude-standard", "-z"});
    // The raw names go to Git; the digest takes the listing as text, like the patch.
    std::string names = listing && listing->status.success() ? stdin_paths_text(listing->stdout_bytes) : std::string();
    material += TRY(extract_stdout(std::move(listing), "git ls-files --others"));

    if (!names.empty()) material += TRY(hash_untracked(dir, std::move(names)));
    return utils::content::sha256_hash(material);
}

async::Task<GitResult<std::string>> get_git_changes_key(std::string project_directory) {
    const auto root = CO_TRY(canonical_git_project_path(project_directory));
    auto job = start_changes_key(git_project_dir_string(root));
    auto computed = co_await finish(std::move(job));
    if (!computed) co_return std::unexpected(fmt::format("Failed to spawn the git changes key commands: {}", computed.error()));
    co_return std::move(*computed);
}

} // namespace tovalo::commands::filesystem::git::git_ops
