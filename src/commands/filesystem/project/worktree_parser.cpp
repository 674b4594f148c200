/*
 * Turns NUL-separated Git output into owned records in two passes. The outer loop cuts the text at
 * each NUL and gathers non-empty segments as views into the caller's buffer; an empty segment
 * closes the record. Each gathered group is then split into keys and values, stored through the
 * set-once functions, and checked as a whole. Errors travel up as text through every step, so a
 * failure at any depth stops the parse.
 */
#include "commands/filesystem/project/worktree_parser.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tovalo::commands::filesystem::project::worktree_parser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

// Both members view the parsed output, so a Line must not outlive that buffer.
struct Line {
    std::string_view key;
    std::optional<std::string_view> value;
};

// Cuts at the first space only, so "worktree /my dir" gives the key "worktree" and the value "/my
// dir". "bare" has no value, while "branch " has an empty one.
Line split_line(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {line, std::nullopt};
    return {line.substr(0, space), line.substr(space + 1)};
}

std::expected<void, std::string> check_value(bool filled, std::optional<std::string_view> value,
                                             std::string_view label) {
    // Tested before the value, so a repeated key is reported as a repeat even when its second
    // value is missing.
    if (filled) return std::unexpected(fmt::format("Git worktree record repeats {}", label));
    if (!value || value->empty()) return std::unexpected(fmt::format("Git worktree record is missing {} value", label));
    return {};
}

// Accepts either letter case and sets no upper length, so abbreviated and longer hash forms both
// pass from 7 digits up.
bool is_valid_head(std::string_view head) {
    return head.size() >= 7 && std::ranges::all_of(head, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Needs at least one line, because front() on an empty vector is undefined; end_record returns
// early when nothing is pending.
std::expected<GitWorktreeRecord, std::string> convert_record(const std::vector<std::string_view>& lines, bool is_main) {
    if (split_line(lines.front()).key != "worktree")
        return std::unexpected(std::string("Git worktree record must begin with its path"));
    std::optional<fs::path> path;
    GitWorktreeRecord record;
    for (const auto line : lines) {
        const auto [key, value] = split_line(line);
        if (key == "worktree") {
            if (auto set = set_once_path(path, value); !set) return std::unexpected(std::move(set).error());
        } else if (key == "HEAD") {
            if (auto set = set_once_text(record.head, value, "HEAD"); !set)
                return std::unexpected(std::move(set).error());
        } else if (key == "branch") {
            if (auto set = set_once_text(record.branch, value, "branch"); !set)
                return std::unexpected(std::move(set).error());
        } else if (key == "bare") {
            // The four flags ignore any value, so "locked some reason" just sets locked, and a
            // repeat changes nothing. Unknown keys fall through without an error.
            record.bare = true;
        } else if (key == "detached") {
            record.detached = true;
        } else if (key == "locked") {
            record.locked = true;
        } else if (key == "prunable") {
            record.prunable = true;
        }
    }
    if (!path) return std::unexpected(std::string("Git worktree record is missing its path"));
    // Checked after the loop so that the order of the two lines does not matter.
    if (record.detached && record.branch)
        return std::unexpected(std::string("Git worktree record cannot be both detached and on a branch"));
    // Only a bare record may lack HEAD; one that is present is still validated below.
    if (!record.head && !record.bare) return std::unexpected(std::string("Git worktree record is missing HEAD"));
    if (record.head && !is_valid_head(*record.head))
        return std::unexpected(std::string("Git worktree record contains an invalid HEAD"));
    // "refs/heads/feature/x" becomes "feature/x"; a ref outside that prefix keeps its full name.
    if (record.branch && record.branch->starts_with(kBranchPrefix)) record.branch->erase(0, kBranchPrefix.size());
    record.path = std::move(*path);
    record.is_main = is_main;
    return record;
}

} // namespace

std::expected<void, std::string> set_once_path(std::optional<fs::path>& slot, std::optional<std::string_view> value) {
    if (auto checked = check_value(slot.has_value(), value, "worktree"); !checked) return checked;
    // Copies the bytes, so the path stays valid after the output buffer is gone.
    slot = fs::path(std::string(*value));
    return {};
}

std::expected<void, std::string> set_once_text(std::optional<std::string>& slot, std::optional<std::string_view> value,
                                               std::string_view label) {
    // Must come before the UTF-8 test, which dereferences value. On any failure the slot keeps its
    // earlier content.
    if (auto checked = check_value(slot.has_value(), value, label); !checked) return checked;
    if (!platform::text::is_valid_utf8(*value))
        return std::unexpected(fmt::format("Git worktree record contains non-UTF-8 {}", label));
    slot = std::string(*value);
    return {};
}

std::expected<std::vector<GitWorktreeRecord>, std::string> parse_worktree_records(std::string_view output) {
    // One NUL ends the last line and a second ends its record, so output cut off mid-record is
    // refused here.
    if (output.size() < 2 || output[output.size() - 1] != '\0' || output[output.size() - 2] != '\0')
        return std::unexpected(std::string("git worktree output was empty or missing its record terminator"));
    std::vector<GitWorktreeRecord> records;
    std::vector<std::string_view> pending;
    const auto end_record = [&]() -> std::expected<void, std::string> {
        if (pending.empty()) return {};
        // records is empty only for the first record, since a failed one ends the parse; this is
        // what marks the main worktree.
        auto record = convert_record(pending, records.empty());
        pending.clear();
        if (!record) return std::unexpected(std::move(record).error());
        records.push_back(std::move(*record));
        return {};
    };
    std::size_t start = 0;
    while (start < output.size()) {
        auto nul = output.find('\0', start);
        if (nul == std::string_view::npos) nul = output.size();
        const auto segment = output.substr(start, nul - start);
        start = nul + 1;
        if (!segment.empty()) {
            pending.push_back(segment);
        } else if (auto ended = end_record(); !ended) {
            return std::unexpected(std::move(ended).error());
        }
    }
    if (auto ended = end_record(); !ended) return std::unexpected(std::move(ended).error());
    // Reached by output made of NULs alone, which passes the terminator check but holds no lines.
    if (records.empty()) return std::unexpected(std::string("git worktree output did not contain a worktree record"));
    return records;
}

} // namespace tovalo::commands::filesystem::project::worktree_parser
