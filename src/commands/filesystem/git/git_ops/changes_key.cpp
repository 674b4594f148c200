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

// The object ids of the untracked files, one line each as Git prints them.
// The run writes the names while it reads the ids, so neither pipe can fill.
GitResult<std::string> hash_untracked(const GitPlace& place, std::string input) {
    return extract_stdout(run_git_blocking(place, {"hash-object", "--stdin-paths"}, std::move(input)),
                          "git hash-object --stdin-paths");
}

PoolJob<GitResult<std::string>> start_changes_key(GitPlace place) {
    auto key = git_run_key("changes key", place, {});
    return start_on_pool(std::move(key), [place = std::move(place)]() { return changes_key(place); });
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

GitResult<std::string> changes_key(const std::string& dir) { return changes_key(GitPlace(dir)); }

GitResult<std::string> changes_key(const GitPlace& place) {
    auto head = run_git_blocking(place, {"rev-parse", "--verify", "--quiet", "HEAD"});
    const std::string base = head && head->status.success() ? std::string("HEAD") : std::string(kEmptyTreeId);

    std::string material = TRY(
        extract_stdout(run_git_blocking(place, {"diff", "--no-color", "--no-ext-diff", "--binary", base}), "git diff <base>"));
    auto listing = run_git_blocking(place, {"ls-files", "--others", "--exclude-standard", "-z"});
    // The raw names go to Git; the digest takes the listing as text, like the patch.
    std::string names = listing && listing->status.success() ? stdin_paths_text(listing->stdout_bytes) : std::string();
    material += TRY(extract_stdout(std::move(listing), "git ls-files --others"));

    if (!names.empty()) material += TRY(hash_untracked(place, std::move(names)));
    return utils::content::sha256_hash(material);
}

namespace {

async::Task<GitResult<std::string>> changes_key_on_pool(std::string project_directory,
                                                        std::optional<utils::git::PinnedRepository> repository) {
    const auto root = CO_TRY(canonical_git_project_path(project_directory));
    auto job = start_changes_key(GitPlace(git_project_dir_string(root), std::move(repository)));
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
