// The records of "git worktree list --porcelain -z": one per worktree, in the
// order Git lists them (the main worktree first). The parse is strict: the
// first malformed record ends it with one error text and no partial list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::project::worktree_parser {

struct GitWorktreeRecord {
    std::filesystem::path path;        // the bytes Git printed, not necessarily UTF-8
    std::optional<std::string> head;   // hexadecimal commit id
    std::optional<std::string> branch; // without a leading "refs/heads/"
    bool detached = false;
    bool locked = false;
    bool prunable = false;
    bool bare = false;
    bool is_main = false; // the first record of the output

    bool operator==(const GitWorktreeRecord&) const = default;
};

std::expected<std::vector<GitWorktreeRecord>, std::string> parse_worktree_records(std::string_view output);

// The set-once rule of the "worktree", "HEAD" and "branch" lines: a repeat, a
// missing or empty value and (for the texts) a value that is not UTF-8 fail.
std::expected<void, std::string> set_once_path(std::optional<std::filesystem::path>& slot,
                                               std::optional<std::string_view> value);
std::expected<void, std::string> set_once_text(std::optional<std::string>& slot, std::optional<std::string_view> value,
                                               std::string_view label);

} // namespace tovalo::commands::filesystem::project::worktree_parser
