#include "commands/filesystem/git/git_ops/changes_key.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "platform/text/utf8.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

namespace async = platform::async;

namespace {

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

// Built outside the coroutine bodies: g++ 12 fails on braced lists of
// literals passed straight into a co_await.
std::vector<std::string> head_args() { return {"rev-parse", "--verify", "--quiet", "HEAD"}; }
std::vector<std::string> diff_args(std::string base) { return {"diff", "--no-color", "--no-ext-diff", "--binary", std::move(base)}; }
std::vector<std::string> untracked_args() { return {"ls-files", "--others", "--exclude-standard", "-z"}; }
std::vector<std::string> hash_args() { return {"hash-object", "--stdin-paths"}; }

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

async::Task<GitResult<std::string>> changes_key(GitPlace place) {
    auto head = co_await run_git(place, head_args());
    const std::string base = head && head->status.success() ? std::string("HEAD") : std::string(kEmptyTreeId);

    auto diff = co_await run_git(place, diff_args(base));
    std::string material = CO_TRY(extract_stdout(std::move(diff), "git diff <base>"));
    auto listing = co_await run_git(place, untracked_args());
    // The raw names go to Git; the digest takes the listing as text, like the patch.
    std::string names = listing && listing->status.success() ? stdin_paths_text(listing->stdout_bytes) : std::string();
    material += CO_TRY(extract_stdout(std::move(listing), "git ls-files --others"));

    // The object ids of the untracked files, one line each as Git prints
    // them. The run writes the names while it reads the ids, so neither pipe
    // can fill.
    if (!names.empty()) {
        auto hashed = co_await run_git(place, hash_args(), std::move(names));
        material += CO_TRY(extract_stdout(std::move(hashed), "git hash-object --stdin-paths"));
    }
    co_return utils::content::sha256_hash(material);
}

namespace {

async::Task<GitResult<std::string>> changes_key_on_pool(std::string project_directory,
                                                        std::optional<utils::git::PinnedRepository> repository) {
    const auto root = CO_TRY(canonical_git_project_path(project_directory));
    GitPlace place(git_project_dir_string(root), std::move(repository));
    // The key's runs are fixed by its place: the same key asked again joins.
    auto key = git_run_key(place, {"changes key"});
    auto job = start_job(std::move(key), changes_key(std::move(place)));
    auto computed = co_await finish(std::move(job));
    if (!computed) co_return std::unexpected(fmt::format("Failed to spawn the git changes key commands: {}", computed.error()));
    co_return std::move(*computed);
}

} // namespace

async::Task<GitResult<std::string>> get_git_changes_key(std::string project_directory) {
    return changes_key_on_pool(std::move(project_directory), std::nullopt);
}

async::Task<GitResult<std::string>> get_git_changes_key(std::string project_directory,
                                                       utils::git::PinnedRepository repository) {
    return changes_key_on_pool(std::move(project_directory), std::move(repository));
}

} // namespace tovalo::commands::filesystem::git::git_ops
