/*
 * Builds unified diffs for the file-editing tools in two stages. file_patch makes an in-progress
 * patch from the call's input alone; complete_patch later marks it completed and rebuilds the diff
 * from the reported hunks when they are usable. The stages share a text layout: complete_patch
 * finds the added lines of a whole-file diff by its "@@" line, so a change to that layout in
 * edits_new_file must be matched there. The line helpers return views into the caller's text,
 * which must outlive them.
 */
#include "agents/claude/projection/tools/edits.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::agents::claude::projection::tools::edits {

namespace {

using chat::contracts::ChatActivityPatch;
using chat::contracts::ChatFileChange;
using chat::contracts::ChatFileChangeKind;
using chat::contracts::ChatPatchStatus;

// Lines split at line feeds, a carriage return before a line feed dropped
// with it; a final line feed starts no extra line and the empty text has none.
std::vector<std::string_view> edits_lines(std::string_view text) {
    // "a\r\n\nb\n" gives three lines, "a", an empty one and "b": the loop ends once start reaches
    // the end of the text.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // The last piece has no line feed, so a carriage return at its end is kept as part of the
        // line.
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view edits_text_or_empty(const nlohmann::json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

std::optional<std::string> edits_path(const nlohmann::json& input, std::string_view key) {
    const std::string* path = fields::text(input, key);
    if (path == nullptr) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*path);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string edits_header(std::string_view path) {
    return fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}", path);
}

// Lines joined with line feeds; an empty line still takes its place.
struct EditsJoined {
    std::string text;
    // A flag is needed because text alone cannot tell "nothing added" from "one empty line added":
    // an empty line and then "x" must give "\nx", not "x".
    bool any = false;

    void add(std::string_view line) {
        if (any) text.push_back('\n');
        text.append(line);
        any = true;
    }
};

std::optional<ChatFileChange> edits_new_file(std::string_view path, std::string_view content) {
    const auto lines = added(content);
    EditsJoined diff;
    // For the content "a\nb" the hunk header ends in "+1,2 @@" and the lines "+a" and "+b" follow.
    // The five header lines go in as one piece, since add puts line feeds only between pieces.
    diff.add(fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@",
                         path, lines.size()));
    for (const auto& line : lines) diff.add(line);
    return ChatFileChange{std::string(path), ChatFileChangeKind{ChatFileChangeKind::Type::Add, std::nullopt},
                          std::move(diff.text), 1};
}

std::optional<ChatFileChange> edits_change(std::string_view name, const nlohmann::json& input) {
    if (name == "Edit") {
        const auto path = edits_path(input, "file_path");
        if (!path) return std::nullopt;
        auto hunk = edit_hunk(fields::member_or_null(input, "old_string"), fields::member_or_null(input, "new_string"));
        if (!hunk) return std::nullopt;
        return update(*path, {std::move(*hunk)});
    }
    if (name == "MultiEdit") {
        const auto path = edits_path(input, "file_path");
        const nlohmann::json* edits = fields::member(input, "edits");
        if (!path || edits == nullptr || !edits->is_array()) return std::nullopt;
        std::vector<std::string> hunks;
        // An edit that changes nothing is skipped rather than failing the call: of two edits, one
        // with equal old and new texts, one hunk remains. If none remains, update returns none.
        for (const auto& edit : *edits) {
            auto hunk = edit_hunk(fields::member_or_null(edit, "old_string"), fields::member_or_null(edit, "new_string"));
            if (hunk) hunks.push_back(std::move(*hunk));
        }
        return update(*path, hunks);
    }
    if (name == "Write") {
        const auto path = edits_path(input, "file_path");
        const std::string* content = fields::text(input, "content");
        if (!path || content == nullptr) return std::nullopt;
        return edits_new_file(*path, *content);
    }
    if (name == "NotebookEdit") {
        if (fields::text_is(input, "edit_mode", "delete")) return std::nullopt;
        const auto path = edits_path(input, "notebook_path");
        if (!path) return std::nullopt;
        // The json built in this call lives until edit_hunk returns, and edit_hunk hands back its
        // own string, so no view into it is left behind.
        auto hunk = edit_hunk(nlohmann::json(""), fields::member_or_null(input, "new_source"));
        if (!hunk) return std::nullopt;
        return update(*path, {std::move(*hunk)});
    }
    return std::nullopt;
}

// first_line can be none while the text is still usable: either no hunk adds or removes a line, or
// no changed hunk's number fits 32 bits.
struct EditsStructured {
    EditsJoined text;
    std::optional<std::uint32_t> first_line;
};

// The applied hunks of a result, all or nothing: one malformed hunk leaves
// the provisional diff in place.
std::optional<EditsStructured> edits_structured(const nlohmann::json& result) {
    const nlohmann::json* hunks = fields::member(result, "structuredPatch");
    // An empty list counts as no hunks at all, so complete_patch does not replace the diff with a
    // bare header.
    if (hunks == nullptr || !hunks->is_array() || hunks->empty()) return std::nullopt;
    EditsStructured out;
    for (const auto& hunk : *hunks) {
        const nlohmann::json* lines = fields::member(hunk, "lines");
        const auto new_start = fields::unsigned_integer(hunk, "newStart");
        const auto old_start = fields::unsigned_integer(hunk, "oldStart");
        const auto old_lines = fields::unsigned_integer(hunk, "oldLines");
        const auto new_lines = fields::unsigned_integer(hunk, "newLines");
        if (lines == nullptr || !lines->is_array() || !new_start || !old_start || !old_lines || !new_lines) {
            return std::nullopt;
        }
        out.text.add(fmt::format("@@ -{},{} +{},{} @@", *old_start, *old_lines, *new_start, *new_lines));
        // Counts the lines passed inside this hunk. With newStart 10 and the lines " a", " b",
        // "-c", "+d", the first change is met at position 2, which gives first_line 12.
        std::uint64_t position = 0;
        for (const auto& line : *lines) {
            // An entry that is not a text is passed over without moving position, whereas a
            // missing line number rejects the whole result.
            if (!line.is_string()) continue;
            const std::string& text = line.get_ref<const std::string&>();
            if (!out.first_line && (text.starts_with('+') || text.starts_with('-'))) {
                // A number beyond 32 bits is none; a later hunk may still give one.
                if (*new_start <= std::numeric_limits<std::uint32_t>::max() - position) {
                    out.first_line = static_cast<std::uint32_t>(*new_start + position);
                }
            }
            out.text.add(text);
            ++position;
        }
        // An unchanged hunk gave no number; a changed one that did not fit
        // gives none either, and the search goes on with the next hunk.
    }
    return out;
}

} // namespace

std::optional<std::string> edit_hunk(const nlohmann::json& old_text, const nlohmann::json& new_text) {
    const std::string_view before = edits_text_or_empty(old_text);
    const std::string_view after = edits_text_or_empty(new_text);
    // The texts are compared before splitting, so two that differ just in a final line feed still
    // give a hunk, with the same lines removed and added.
    if (before == after) return std::nullopt;
    EditsJoined hunk;
    // The input does not say where the text sits in the file, so the hunk header carries no line
    // numbers. "a\nb" changed to "a\nc" gives "-a", "-b", "+a", "+c": unchanged lines are not
    // singled out as context.
    hunk.add("@@");
    for (const auto line : edits_lines(before)) hunk.add(fmt::format("-{}", line));
    for (const auto line : edits_lines(after)) hunk.add(fmt::format("+{}", line));
    return std::move(hunk.text);
}

std::optional<ChatFileChange> update(std::string_view path, const std::vector<std::string>& hunks) {
    // A header with no hunk under it would show a change that is not there.
    if (hunks.empty()) return std::nullopt;
    EditsJoined diff;
    diff.add(edits_header(path));
    for (const auto& hunk : hunks) diff.add(hunk);
    return ChatFileChange{std::string(path), ChatFileChangeKind{ChatFileChangeKind::Type::Update, std::nullopt},
                          std::move(diff.text), std::nullopt};
}

std::vector<std::string> added(std::string_view text) {
    std::vector<std::string> lines;
    for (const auto line : edits_lines(text)) lines.push_back(fmt::format("+{}", line));
    return lines;
}

std::optional<ChatActivityPatch> file_patch(std::string_view name, std::string_view tool_use_id,
                                            const nlohmann::json& input) {
    auto change = edits_change(name, input);
    if (!change) return std::nullopt;
    // The patch holds a single change and stays in progress until complete_patch runs.
    return ChatActivityPatch{{std::move(*change)}, std::string(tool_use_id), ChatPatchStatus::InProgress};
}

void complete_patch(ChatActivityPatch& patch, const nlohmann::json& result) {
    // The status is set whether or not the result has usable hunks; without them a provisional
    // diff can stand as the final one.
    patch.status = ChatPatchStatus::Completed;
    const auto structured = edits_structured(result);
    const bool replaced_file = fields::text_is(result, "type", "update");
    for (auto& change : patch.changes) {
        if (structured) {
            // Reported hunks describe a change to existing content, so a provisional Add from
            // "Write" becomes an Update too.
            change.kind = ChatFileChangeKind{ChatFileChangeKind::Type::Update, std::nullopt};
            change.diff = fmt::format("{}\n{}", edits_header(change.path), structured->text.text);
            change.initial_modified_line_number = structured->first_line;
        } else if (replaced_file && change.kind.type == ChatFileChangeKind::Type::Add) {
            // The tool wrote over an existing file, so the new-file header is wrong. Lines up to
            // and including the first "@@" line are dropped and the rest is kept: "@@ -0,0 +1,2
            // @@", "+a", "+b" becomes "@@", "+a", "+b" under an update header.
            EditsJoined body;
            bool after_hunk_line = false;
            // These views point into change.diff; body copies each line it keeps, so the diff can
            // be overwritten after the loop.
            for (const auto line : edits_lines(change.diff)) {
                if (after_hunk_line) {
                    body.add(line);
                } else if (line.starts_with("@@")) {
                    after_hunk_line = true;
                }
            }
            change.kind = ChatFileChangeKind{ChatFileChangeKind::Type::Update, std::nullopt};
            change.diff = fmt::format("{}\n@@\n{}", edits_header(change.path), body.text);
            // The provisional number held for a new file; where an overwritten file first differs
            // is not known here.
            change.initial_modified_line_number.reset();
        }
    }
}

} // namespace tovalo::agents::claude::projection::tools::edits
