/*
 * Builds the file changes of a patch, each with git-style diff text, from JSON that is either an
 * array of changes or an object keyed by path. build_patch_from_event_changes picks the shape, a
 * reader for that shape finds the fields, and both readers end in patches_change, which calls the
 * diff builder for the kind. The builders take a complete git diff as it is and put header lines
 * before anything less. One unreadable entry discards the whole patch.
 */
#include "agents/codex/rows/patches.hpp"

#include "platform/json/json.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <vector>

namespace tovalo::agents::codex::rows::patches {

using chat::contracts::ChatActivityPatch;
using chat::contracts::ChatFileChange;
using chat::contracts::ChatFileChangeKind;
using chat::contracts::ChatPatchStatus;

namespace {

constexpr std::string_view kCompleteDiffPrefix = "diff --git ";
constexpr std::string_view kHunkPrefix = "@@ -";

// The first line without its line break ("\r\n" or "\n"), and what follows the break.
std::pair<std::string_view, std::optional<std::string_view>> patches_split_first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    // No rest means there was no line break; a text that ends in a break has a rest that is
    // present but empty.
    if (end == std::string_view::npos) return {text, std::nullopt};
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return {line, text.substr(end + 1)};
}

// Looks only for the markers of a header such as "@@ -1,2 +1,3 @@"; the numbers between them are
// not checked.
bool patches_is_hunk_header(std::string_view line) {
    if (line.size() < 4 || !line.starts_with(kHunkPrefix)) return false;
    return line.find(" +") != std::string_view::npos && line.find(" @@") != std::string_view::npos;
}

std::string patches_join(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

std::string patches_git_header(std::string_view from, std::string_view to) {
    return fmt::format("diff --git a/{} b/{}", from, to);
}

enum class WholeFileChange : std::uint8_t { Add, Delete };

// Tries three readings of `content` in order: a complete git diff, a diff fragment, and otherwise
// the plain text of the file. Only the last one puts a "+" or "-" before each line.
std::string patches_whole_file_diff(WholeFileChange change, std::string_view path, std::string_view content) {
    const std::string_view trimmed = utils::text::trim(content);
    if (trimmed.starts_with(kCompleteDiffPrefix)) return std::string(trimmed);
    const bool add = change == WholeFileChange::Add;
    std::vector<std::string> lines{patches_git_header(path, path),
                                   add ? "new file mode 100644" : "deleted file mode 100644"};
    if (is_unified_diff_fragment(trimmed)) {
        // A fragment that starts at its hunk header lacks the two file lines, so they are added
        // with /dev/null on the side where the file does not exist. One that starts with "--- "
        // brings its own.
        if (!trimmed.starts_with("--- ")) {
            lines.push_back(add ? std::string("--- /dev/null") : fmt::format("--- a/{}", path));
            lines.push_back(add ? fmt::format("+++ b/{}", path) : std::string("+++ /dev/null"));
        }
        lines.emplace_back(trimmed);
        return patches_join(lines);
    }
    // Splits the untrimmed content, so that blank lines and indentation at either end of the file
    // stay in the diff and in the line count.
    const auto content_lines = utils::text::split_lines(content);
    if (add) {
        lines.emplace_back("--- /dev/null");
        lines.push_back(fmt::format("+++ b/{}", path));
        lines.push_back(fmt::format("@@ -0,0 +1,{} @@", content_lines.size()));
    } else {
        lines.push_back(fmt::format("--- a/{}", path));
        lines.emplace_back("+++ /dev/null");
        // Deleting an empty file removes no lines, so there is no hunk to announce.
        if (!content.empty()) lines.push_back(fmt::format("@@ -1,{} +0,0 @@", content_lines.size()));
    }
    for (const std::string_view line : content_lines) lines.push_back(fmt::format("{}{}", add ? '+' : '-', line));
    return patches_join(lines);
}

// Compares after trimming, lowering ASCII letters and turning "_" into "-". "In_Progress" becomes
// "in-progress" and "inProgress" becomes "inprogress", hence the two spellings below. An unknown
// word gives none, just like a missing status, and does not stop the patch.
std::optional<ChatPatchStatus> patches_status(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    std::string text(utils::text::trim(*status));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (text == "requested") return ChatPatchStatus::Requested;
    if (text == "in-progress" || text == "inprogress") return ChatPatchStatus::InProgress;
    if (text == "done" || text == "complete" || text == "completed" || text == "applied") {
        return ChatPatchStatus::Completed;
    }
    if (text == "error" || text == "failed") return ChatPatchStatus::Failed;
    if (text == "declined" || text == "rejected") return ChatPatchStatus::Declined;
    return std::nullopt;
}

// A member of another type counts as missing. The pointer refers into `object` and is valid only
// while that value lives unchanged.
const std::string* patches_text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<std::string> patches_path(std::string_view raw) {
    const std::string_view trimmed = utils::text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// One change from its kind and fields; none when the kind is unknown or a field is missing.
std::optional<ChatFileChange> patches_change(std::string path, std::string_view kind, const std::string* text,
                                             const std::string* move_path) {
    if (text == nullptr) return std::nullopt;
    if (kind == "add") {
        // The diff is built in a statement of its own because the next one moves `path` away.
        std::string diff = build_add_diff(path, *text);
        // The last field is the line number of the first change: 1 for a new file, none for a
        // deleted one, which has no lines left.
        return ChatFileChange{std::move(path), ChatFileChangeKind{ChatFileChangeKind::Type::Add, std::nullopt},
                              std::move(diff), 1};
    }
    if (kind == "delete") {
        std::string diff = build_delete_diff(path, *text);
        return ChatFileChange{std::move(path), ChatFileChangeKind{ChatFileChangeKind::Type::Delete, std::nullopt},
                              std::move(diff), std::nullopt};
    }
    if (kind == "update") {
        return build_update_change(path, *text,
                                   move_path != nullptr ? std::optional<std::string>(*move_path) : std::nullopt);
    }
    return std::nullopt;
}

// Reads an element such as
// {"path":"a.txt","kind":{"type":"update","move_path":"b.txt"},"diff":"..."}. For an add or a
// delete, "diff" may also hold plain file content, since the builders tell the two apart.
std::optional<ChatFileChange> patches_array_change(const nlohmann::json& element) {
    const std::string* path = patches_text_member(element, "path");
    if (path == nullptr) return std::nullopt;
    auto trimmed = patches_path(*path);
    if (!trimmed || !element.is_object()) return std::nullopt;
    const auto kind = element.find("kind");
    if (kind == element.end()) return std::nullopt;
    const std::string* type = patches_text_member(*kind, "type");
    if (type == nullptr) return std::nullopt;
    const std::string* text = patches_text_member(element, "diff");
    return patches_change(std::move(*trimmed), *type, text,
                          *type == "update" ? patches_text_member(*kind, "move_path") : nullptr);
}

// Accepts two layouts under a path: {"type":"add","content":"x"} and {"add":{"content":"x"}}.
// Unlike in the array shape, the text is under "content" for an add or a delete and under
// "unified_diff" for an update.
std::optional<ChatFileChange> patches_object_change(const std::string& key, const nlohmann::json& value) {
    auto path = patches_path(key);
    if (!path || !value.is_object() || value.empty()) return std::nullopt;
    const nlohmann::json* fields = &value;
    std::string kind;
    if (const std::string* type = patches_text_member(value, "type")) {
        kind = *type;
    } else {
        // Without a string "type" the key of the single member names the kind; with several
        // members it would be unclear which one does.
        if (value.size() != 1) return std::nullopt;
        kind = value.begin().key();
        fields = &value.begin().value();
    }
    if (kind == "add" || kind == "delete") {
        return patches_change(std::move(*path), kind, patches_text_member(*fields, "content"), nullptr);
    }
    if (kind == "update") {
        return patches_change(std::move(*path), kind, patches_text_member(*fields, "unified_diff"),
                              patches_text_member(*fields, "move_path"));
    }
    return std::nullopt;
}

} // namespace

std::string_view leading_ascii_digits(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return text.substr(0, end);
}

// The start line on the new side of the first hunk that has one other than 0: "@@ -10,2 +12,3 @@"
// gives 12.
std::optional<std::uint32_t> first_modified_line_number(std::string_view diff) {
    for (const std::string_view line : utils::text::split_lines(diff)) {
        if (line.size() < 4 || !line.starts_with(kHunkPrefix)) continue;
        const std::string_view rest = line.substr(kHunkPrefix.size());
        const std::size_t plus = rest.find(" +");
        if (plus == std::string_view::npos) continue;
        const std::string_view digits = leading_ascii_digits(rest.substr(plus + 2));
        // A header without digits after " +" ends the search; later hunks are not tried.
        if (digits.empty()) return std::nullopt;
        std::uint64_t number = 0;
        for (const char digit : digits) {
            number = number * 10 + static_cast<std::uint64_t>(digit - '0');
            // Checked after every digit, so the 64-bit number stays far from overflow however long
            // the digits run.
            if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        // A new side that starts at 0, as in "+0,0", has no line to point to, so the next hunk is
        // tried.
        if (number != 0) return static_cast<std::uint32_t>(number);
    }
    return std::nullopt;
}

// True for a text that starts with a hunk header, or with a "--- " line and a "+++ " line and has
// a hunk header somewhere. The text is not trimmed here, so leading blank lines make it false.
bool is_unified_diff_fragment(std::string_view text) {
    const auto [first, rest] = patches_split_first_line(text);
    if (patches_is_hunk_header(first)) return true;
    if (!rest || !text.starts_with("--- ")) return false;
    const std::string_view second = patches_split_first_line(*rest).first;
    if (second.size() <= 3 || !second.starts_with("+++ ")) return false;
    // The two file lines alone are not enough: without a hunk header, ordinary content that
    // happens to start this way is not taken for a diff.
    for (const std::string_view line : utils::text::split_lines(text)) {
        if (patches_is_hunk_header(line)) return true;
    }
    return false;
}

std::string build_add_diff(std::string_view path, std::string_view content) {
    return patches_whole_file_diff(WholeFileChange::Add, path, content);
}

std::string build_delete_diff(std::string_view path, std::string_view content) {
    return patches_whole_file_diff(WholeFileChange::Delete, path, content);
}

ChatFileChange build_update_change(std::string_view path, std::string_view diff,
                                   const std::optional<std::string>& move_path) {
    // A view into `move_path` or `path`, copied into the result only at the end. Without a move
    // both names are the same and no rename lines are written.
    const std::string_view new_path = move_path ? std::string_view(*move_path) : path;
    const std::string_view trimmed = utils::text::trim(diff);
    std::string text;
    if (trimmed.starts_with(kCompleteDiffPrefix)) {
        // A complete diff keeps its own headers, even if they name other files; `move_path` then
        // affects only the path and kind of the returned change.
        text = std::string(trimmed);
    } else {
        std::vector<std::string> lines{patches_git_header(path, new_path)};
        if (path != new_path) {
            lines.push_back(fmt::format("rename from {}", path));
            lines.push_back(fmt::format("rename to {}", new_path));
        }
        if (!trimmed.starts_with("--- ")) {
            lines.push_back(fmt::format("--- a/{}", path));
            lines.push_back(fmt::format("+++ b/{}", new_path));
        }
        lines.emplace_back(trimmed);
        text = patches_join(lines);
    }
    // The change is filed under the new path; the old one remains only in the diff text.
    return ChatFileChange{std::string(new_path), ChatFileChangeKind{ChatFileChangeKind::Type::Update, move_path},
                          std::move(text), first_modified_line_number(diff)};
}

std::optional<ChatActivityPatch> build_patch_from_event_changes(const nlohmann::json& changes, std::string id,
                                                                const std::optional<std::string>& status) {
    std::vector<ChatFileChange> files;
    if (changes.is_array()) {
        for (const auto& element : changes) {
            auto change = patches_array_change(element);
            // All or nothing: a patch that left out one file would look complete to the reader.
            if (!change) return std::nullopt;
            files.push_back(std::move(*change));
        }
    } else if (changes.is_object()) {
        // The value's object keeps its members in ascending byte order of their keys.
        for (const auto& [key, value] : changes.items()) {
            auto change = patches_object_change(key, value);
            if (!change) return std::nullopt;
            files.push_back(std::move(*change));
        }
    }
    // Also reached when `changes` is neither an array nor an object, as well as when it is empty.
    if (files.empty()) return std::nullopt;
    return ChatActivityPatch{std::move(files), std::move(id), patches_status(status)};
}

} // namespace tovalo::agents::codex::rows::patches
