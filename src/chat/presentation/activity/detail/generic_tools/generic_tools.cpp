/*
 * Builds the title and summary of a generic tool row from the tool's name, its action kind and its
 * recorded facts. generic_tool_presentation bounds the name, splits it into server and tool, and
 * makes a label. It then returns early for label-only and pasted-attachment rows, or goes on to
 * choose a title and a summary. The word helpers turn names such as "create_issue" into readable
 * labels, and web_search_inline_preview shortens search text independently of the rest. No state
 * is kept between calls.
 */
#include "chat/presentation/activity/detail/generic_tools/generic_tools.hpp"

#include "chat/presentation/activity/detail/generic_tools/words.hpp"
#include "chat/presentation/activity/detail/row_kinds.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

namespace tovalo::chat::presentation::activity::detail::generic_tools {

namespace {

using contracts::ChatTimelineActivityKind;
using contracts::ChatToolCategory;
using models::blocks::ChatPresentationTextStyle;
namespace path_resolver = content::files::path_resolver;

// Entries must be lower case, because acronym() lowers the word before it looks here.
constexpr std::array<std::string_view, 5> kAcronyms{"js", "ui", "api", "mcp", "repl"};
// These are compared exactly, so "The" is not found here and goes through capitalized(), which
// leaves it unchanged.
constexpr std::array<std::string_view, 8> kSmallWords{"a", "and", "for", "in", "of", "on", "the", "to"};

// The first `max_chars` characters, trailing white space removed, and "…".
std::string bounded_with_ellipsis(std::string_view text, std::size_t max_chars) {
    // The ellipsis is not counted in the limit: with max_chars 180, a 200-character line can come
    // out 181 characters long.
    if (utils::text::char_count(text) <= max_chars) return std::string(text);
    return fmt::format("{}…", utils::text::trim_end(utils::text::first_chars(text, max_chars)));
}

// Both members are views into the string given to split_tool_name, which must outlive them.
struct NameParts {
    std::optional<std::string_view> server;
    std::string_view tool;
};

// "mcp__notes__create_issue" splits into server "notes" and tool "create_issue". If either side of
// the second "__" would be empty, the name falls through to the dot rule, and without a dot the
// whole name is the tool.
NameParts split_tool_name(std::string_view display) {
    if (display.starts_with("mcp__")) {
        const std::string_view rest = display.substr(5);
        const auto separator = rest.find("__");
        if (separator != std::string_view::npos && separator > 0 && separator + 2 < rest.size()) {
            return {rest.substr(0, separator), rest.substr(separator + 2)};
        }
    }
    // The last dot separates, so "a.b.run" gives server "a.b" and tool "run". A name ending in a
    // dot leaves the tool empty, which the caller replaces with "Tool".
    if (const auto dot = display.rfind('.'); dot != std::string_view::npos) {
        return {display.substr(0, dot), display.substr(dot + 1)};
    }
    return {std::nullopt, display};
}

// The prefix can still be present when the name was split at a dot: "mcp__notes.create" gives
// server "mcp__notes", which becomes "Notes" here. A server made only of separators has no words
// left and counts as none.
std::optional<std::string> server_label_of(std::optional<std::string_view> server) {
    if (!server) return std::nullopt;
    std::string_view part = utils::text::trim(*server);
    if (part.starts_with("mcp__")) {
        part.remove_prefix(5);
    } else if (part.starts_with("mcp_")) {
        part.remove_prefix(4);
    }
    auto label = server_label(utils::text::trim(part));
    if (label.empty()) return std::nullopt;
    return label;
}

// Only calls qualify. The output of a tool in the same categories gets the full title and summary.
bool shows_label_only(std::optional<ChatTimelineActivityKind> kind, const contracts::ChatTimelineTool& tool) {
    return kind == ChatTimelineActivityKind::ToolCall &&
           (tool.category == ChatToolCategory::Category1 || tool.category == ChatToolCategory::Category2);
}

struct Summary {
    std::optional<std::string> text;
    ChatPresentationTextStyle style = ChatPresentationTextStyle::Plaintext;
};

// Only for rows titled by a file or by their summary; none means "go on".
std::optional<Summary> fetch_summary(const contracts::ChatToolSubject& subject) {
    const auto* fetch = std::get_if<contracts::ChatToolSubject::Fetch>(&subject.value);
    if (fetch == nullptr) return std::nullopt;
    // At least two characters are required, so a URL whose path is a bare "/" falls back to the
    // fetch's detail text.
    if (const auto parts = words::url_host_and_path(fetch->url); parts && parts->second.size() >= 2) {
        return Summary{bounded_with_ellipsis(parts->second, kSubjectMaxChars), ChatPresentationTextStyle::Path};
    }
    if (fetch->detail) {
        return Summary{bounded_with_ellipsis(*fetch->detail, kSubjectMaxChars), ChatPresentationTextStyle::Plaintext};
    }
    return std::nullopt;
}

// The first source present wins: subject text, a fetch, the file's folder, the search directory,
// then the server or label. A source that matches ends the search even when it yields no text, as
// the search directory does for ".".
Summary row_summary_of(const contracts::ChatTimelineTool* tool, const path_resolver::DisplayPathRoots& roots,
                       const std::optional<std::string>& server, const std::string& label) {
    if (tool != nullptr) {
        if (tool->subject_text) return {tool->subject_text, ChatPresentationTextStyle::Plaintext};
        if (tool->subject) {
            if (auto fetch = fetch_summary(*tool->subject)) return std::move(*fetch);
        }
        if (tool->file_path) {
            return {path_resolver::display_folder(*tool->file_path, roots), ChatPresentationTextStyle::Path};
        }
        if (tool->search_directory) {
            std::string shown = path_resolver::display_path(*tool->search_directory, roots);
            if (shown.empty() || shown == ".") return {std::nullopt, ChatPresentationTextStyle::Path};
            while (shown.ends_with('/')) shown.pop_back();
            return {shown + "/", ChatPresentationTextStyle::Path};
        }
    }
    // The label is often the title as well. generic_tool_presentation then drops it as a repeat.
    return {server ? server : label, ChatPresentationTextStyle::Plaintext};
}

} // namespace

GenericToolPresentation generic_tool_presentation(std::string_view tool_name,
                                                  std::optional<ChatTimelineActivityKind> activity_kind,
                                                  const std::optional<std::string>& summary,
                                                  const std::optional<contracts::ChatTimelineTool>& tool,
                                                  const path_resolver::DisplayPathRoots& roots) {
    // This string must stay alive for the whole function, since parts holds views into it.
    const std::string display =
        chat::timeline::browser_markdown::tool_payload_safety::bounded_tool_display_name(std::nullopt, tool_name);
    const NameParts parts = split_tool_name(display);
    const auto server = server_label_of(parts.server);
    std::string label;
    // A known action kind decides the label regardless of the tool's name. The name still supplies
    // the server for the summary.
    if (tool && tool->action) {
        label = words::action_label(*tool->action);
    } else {
        label = humanized_tool_label(utils::text::trim(parts.tool));
        if (label.empty()) label = "Tool";
    }

    GenericToolPresentation out;
    if (tool && shows_label_only(activity_kind, *tool)) {
        out.title = std::move(label);
        return out;
    }
    // An attachment is named by its kind, not by its file name, and gets no summary. An unset
    // action equals neither constant, so such a tool continues below.
    if (tool && tool->attachment_kind &&
        (tool->action == words::kReadAction || tool->action == words::kViewImageAction)) {
        const std::string_view verb = tool->action == words::kReadAction ? "Read" : "View";
        out.title = fmt::format("{} {}", verb, words::pasted_attachment_name(*tool->attachment_kind));
        return out;
    }
    if (tool && tool->file_path) {
        out.title = fmt::format("{} {}", label, models::text::basename(*tool->file_path));
    } else {
        std::optional<std::string> canonical = summary ? models::text::canonicalize_presentation_text(*summary)
                                                       : std::nullopt;
        // A summary that looks like a call id would mean nothing to a reader, so the label takes
        // its place. The label is copied, not moved, because row_summary_of still needs it.
        out.title = canonical && !models::text::is_call_id_like(*canonical) ? std::move(*canonical) : label;
    }
    auto chosen = row_summary_of(tool ? &*tool : nullptr, roots, server, label);
    out.summary = std::move(chosen.text);
    out.summary_style = chosen.style;
    // With no tool facts, no server and no usable summary, both title and summary are the label,
    // for example "Create issue", and the row keeps only the title.
    if (out.summary && platform::text::ascii_iequals(*out.summary, out.title)) {
        out.summary.reset();
    }
    return out;
}

std::string activity_row_title(std::string_view name, std::optional<ChatTimelineActivityKind> activity_kind,
                               const std::optional<contracts::ChatTimelineTool>& tool) {
    // The placeholder depends on the recorded tool name being the unnamed alternative, not on the
    // name argument being empty.
    if (row_kinds::is_tool_entry(activity_kind) && tool && std::holds_alternative<contracts::ChatToolUnnamed>(tool->tool_name)) {
        return activity_kind == ChatTimelineActivityKind::ToolOutput ? "Tool result" : "Tool";
    }
    return std::string(utils::text::trim(name));
}

std::string capitalized(std::string_view word) {
    // Decoding to code points finds upper-case letters outside ASCII too.
    for (const auto& c : utils::text::decode_lossy(word)) {
        if (utils::text::is_uppercase(c.cp)) return std::string(word);
    }
    return utils::text::upper_case_first(word);
}

std::optional<std::string> acronym(std::string_view word) {
    std::string lower(word);
    std::ranges::transform(lower, lower.begin(), platform::text::ascii_lower);
    if (std::ranges::find(kAcronyms, lower) == kAcronyms.end()) return std::nullopt;
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return lower;
}

// "_a--b_" gives "a" and "b", and a part made only of separators gives an empty list. The pieces
// are views and last no longer than the text behind part.
std::vector<std::string_view> name_words(std::string_view part) {
    std::vector<std::string_view> words;
    while (true) {
        const auto end = part.find_first_of("_-");
        if (const auto piece = part.substr(0, end); !piece.empty()) words.push_back(piece);
        if (end == std::string_view::npos) return words;
        part.remove_prefix(end + 1);
    }
}

namespace {

// Shared by both label styles, which differ only in later_word. Acronyms win at every position,
// and the first word is capitalised even if it is a small word: "the_api" becomes "The API".
template <typename LaterWord>
std::string joined_label(std::string_view part, LaterWord later_word) {
    std::string out;
    const auto words = name_words(part);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        if (auto upper = acronym(words[i])) {
            out += *upper;
        } else if (i == 0) {
            out += capitalized(words[i]);
        } else {
            out += later_word(words[i]);
        }
    }
    return out;
}

} // namespace

// "create_new_issue" becomes "Create New Issue" here, but "Create new issue" in
// humanized_tool_label.
std::string server_label(std::string_view part) {
    return joined_label(part, [](std::string_view word) {
        return std::ranges::find(kSmallWords, word) != kSmallWords.end() ? std::string(word) : capitalized(word);
    });
}

// Later words keep their own case, so "open_URL_list" becomes "Open URL list".
std::string humanized_tool_label(std::string_view part) {
    return joined_label(part, [](std::string_view word) { return std::string(word); });
}

std::optional<std::string> web_search_inline_preview(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Trimming comes before the search for a blank line. Otherwise text that starts with line
    // feeds would have an empty first paragraph and no preview.
    std::string_view paragraph = utils::text::trim(*text);
    paragraph = paragraph.substr(0, paragraph.find("\n\n"));
    std::string out;
    std::size_t taken = 0;
    for (const std::string_view raw : utils::text::split_lines(paragraph)) {
        const std::string_view line = utils::text::trim(raw);
        if (line.empty()) continue;
        if (taken > 0) out += '\n';
        out += bounded_with_ellipsis(line, kWebSearchLineMaxChars);
        // Only lines that were written count, so blank ones do not use up the limit. Lines past
        // the third are dropped without a mark.
        if (++taken == kWebSearchPreviewLines) break;
    }
    if (taken == 0) return std::nullopt;
    return out;
}

} // namespace tovalo::chat::presentation::activity::detail::generic_tools
