/*
 * Limits and cleans outside text before it is shown, and recognises the program's own tools.
 * Lengths are measured by char_prefix, which walks whole characters, so a cut never splits a UTF-8
 * sequence. Display names are cleaned before they are measured, while other bounded text keeps its
 * characters as they are.
 */
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"

#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::timeline::browser_markdown::tool_payload_safety {

namespace {

// The byte length of the first `count` characters (each maximal invalid
// subpart one character), and whether the text has more than that.
struct Prefix {
    std::size_t bytes = 0;
    bool more = false;
};

// Stops after `count` characters, so a very long text is not walked to its end just to learn that
// it is too long.
Prefix char_prefix(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t n = 0; n < count && offset < text.size(); ++n) {
        std::size_t length = 1;
        (void)platform::text::decode_utf8(text, offset, length);
        offset += length;
    }
    return {offset, offset < text.size()};
}

std::string truncated(std::string_view text, std::size_t keep_chars, std::string_view joiner) {
    // Trimming after the cut keeps white space from piling up before the joiner; the result may
    // then be shorter than the limit.
    std::string out(utils::text::trim_end(text.substr(0, char_prefix(text, keep_chars).bytes)));
    out += joiner;
    out += kTruncationMarker;
    return out;
}

bool is_directional_formatting(char32_t c) {
    return c == U'\u200E' || c == U'\u200F' || c == U'\u061C' || (c >= U'\u202A' && c <= U'\u202E') ||
           (c >= U'\u2066' && c <= U'\u2069');
}

bool is_name_separator(char32_t c) {
    return c <= U' ' || (c >= U'\u007F' && c <= U'\u009F') || utils::text::is_unicode_whitespace(c);
}

// A separator is only remembered until the next kept character, so "a\t\n b" becomes "a b".
// Directional marks are skipped without ending a run. Leading and trailing runs leave one space
// each, which the caller trims.
std::string cleaned_name(std::string_view raw) {
    std::string out;
    bool pending_space = false;
    for (const auto& decoded : utils::text::decode_lossy(raw)) {
        if (is_directional_formatting(decoded.cp)) continue;
        if (is_name_separator(decoded.cp)) {
            pending_space = true;
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        utils::text::append_utf8(out, decoded.cp);
    }
    if (pending_space) out.push_back(' ');
    return out;
}

} // namespace

std::optional<std::string> bounded_text(std::string_view text, std::size_t max_chars) {
    if (utils::text::is_blank(text)) return std::nullopt;
    if (!char_prefix(text, max_chars).more) return std::string(text);
    // The marker and its line feed take 16 characters.
    const std::size_t keep = max_chars >= kTruncationMarker.size() + 1 ? max_chars - kTruncationMarker.size() - 1 : 0;
    // With a limit of 200, 184 characters are kept, plus a line feed and 15 for the marker. Below
    // 16 nothing is kept and the marker alone exceeds the limit.
    return truncated(text, keep, "\n");
}

std::optional<std::string> bounded_browser_title(std::string_view title) {
    // Trimmed first, so surrounding white space does not use up the limit.
    return bounded_text(utils::text::trim(title), kBrowserTitleMaxChars);
}

bool is_first_party_tool_name(const std::optional<std::string>& tool_namespace, std::string_view reported_name,
                              std::string_view expected_name) {
    const std::string_view name = utils::text::trim(reported_name);
    if (tool_namespace && !utils::text::is_blank(*tool_namespace)) {
        // A given namespace decides alone: the prefixed forms are not tried, so "tovalo.read"
        // under another namespace fails.
        return utils::text::trim(*tool_namespace) == kFirstPartyNamespace && name == expected_name;
    }
    if (name == expected_name) return true;
    for (const std::string_view prefix : {std::string_view("tovalo."), std::string_view("mcp__tovalo__")}) {
        // The size check makes prefix and name meet exactly, without overlap or gap: "tovalo.read"
        // is 7 + 4 = 11 characters for "read".
        if (name.size() == prefix.size() + expected_name.size() && name.starts_with(prefix) &&
            name.ends_with(expected_name)) {
            return true;
        }
    }
    return false;
}

std::string bounded_tool_display_name(const std::optional<std::string>& tool_namespace, std::string_view name) {
    std::string raw;
    if (tool_namespace && !utils::text::is_blank(*tool_namespace)) {
        raw = std::string(utils::text::trim(*tool_namespace)) + "." + std::string(utils::text::trim(name));
    } else {
        raw = std::string(utils::text::trim(name));
    }
    const std::string cleaned = cleaned_name(raw);
    const std::string_view trimmed = utils::text::trim(cleaned);
    // Reached by a blank name without a namespace, or one made only of directional marks and
    // separators.
    if (trimmed.empty()) return "unknown tool";
    if (!char_prefix(trimmed, kToolDisplayNameMaxChars).more) return std::string(trimmed);
    // 80 characters, a space and the 15-character marker: 96.
    return truncated(trimmed, kToolDisplayNameMaxChars - kTruncationMarker.size() - 1, " ");
}

} // namespace tovalo::chat::timeline::browser_markdown::tool_payload_safety
