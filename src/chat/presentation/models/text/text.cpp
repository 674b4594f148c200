/*
 * Cleans up text for display and comparison. canonicalize_presentation_text peels off escaping
 * layer by layer with unescape_once, while normalized_timeline_text makes a lower-case,
 * single-spaced form. The other functions trim, recognise call ids by their shape and cut a path
 * to its last part. Those that return an optional give none for blank text, so callers need not
 * test for empty strings.
 */
#include "chat/presentation/models/text/text.hpp"

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <cstddef>
#include <utility>

namespace tovalo::chat::presentation::models::text {

namespace {

using utils::text::trim;

bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs at least one character after the prefix: "call_a1" passes, while "call_" and "call_a-1" do
// not.
bool all_alphanumeric_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
    for (char c : text.substr(prefix.size())) {
        if (!is_ascii_alphanumeric(c)) return false;
    }
    return true;
}

// Checks the shape alone, 36 characters with hyphens at 8, 13, 18 and 23 and hex digits elsewhere;
// the UUID's version is not looked at.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

// Replaces every occurrence; reports whether anything changed.
bool replace_all(std::string& text, std::string_view from, std::string_view to) {
    bool changed = false;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        // The search goes on behind the match in the original text, so what was put in is never
        // searched again.
        start = at + from.size();
        changed = true;
    }
    if (!changed) return false;
    out.append(text, start, std::string::npos);
    text = std::move(out);
    return true;
}

// One unescaping layer; false when the text is left as it is.
bool unescape_once(std::string& current) {
    // Text that is itself a quoted JSON string is decoded whole, which covers all JSON escapes.
    // One that decodes to blank is not taken over and goes on to the plain replacements.
    auto parsed = platform::json::parse(current);
    if (parsed && parsed->is_string()) {
        const std::string_view decoded = trim(parsed->get_ref<const std::string&>());
        if (!decoded.empty()) {
            current = std::string(decoded);
            return true;
        }
    }
    // An array or object keeps its escapes, as they belong to the strings inside it; a real line
    // break put there would make it invalid JSON.
    if (current.starts_with('[') || current.starts_with('{')) return false;
    bool changed = false;
    // The pair has to go first: replacing the \n part on its own would leave a stray literal \r
    // before each line break.
    changed |= replace_all(current, "\\r\\n", "\n");
    changed |= replace_all(current, "\\n", "\n");
    changed |= replace_all(current, "\\t", "\t");
    changed |= replace_all(current, "\\\"", "\"");
    // Escapes at the ends may have become real whitespace, so the text is trimmed again.
    if (changed) current = std::string(trim(current));
    return changed;
}

} // namespace

std::optional<std::string> non_empty(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> non_empty_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_empty(*text);
}

// After the first two prefixes any run of ASCII letters and digits will do; after the third a full
// UUID is required.
bool is_call_id_like(std::string_view text) {
    if (all_alphanumeric_after(text, "call_") || all_alphanumeric_after(text, "ctc_")) return true;
    constexpr std::string_view kUuidPrefix = "ctco_";
    return text.starts_with(kUuidPrefix) && is_uuid_text(text.substr(kUuidPrefix.size()));
}

std::string normalized_timeline_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 1;
        const auto c = platform::text::decode_utf8(text, offset, length);
        if (c && utils::text::is_unicode_whitespace(*c)) {
            // Whitespace is only remembered, and written as one space when more text follows.
            // Leading and trailing blanks thus vanish: "  Foo \n Bar " becomes "foo bar".
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            for (char byte : text.substr(offset, length)) out.push_back(platform::text::ascii_lower(byte));
        }
        offset += length;
    }
    return out;
}

std::optional<std::string> canonicalize_presentation_text(std::string_view text) {
    std::string current(trim(text));
    if (current.empty()) return std::nullopt;
    // Undoes at most three layers and stops at the first pass that changes nothing. Text quoted as
    // JSON twice, for example, takes two passes to come out bare.
    for (int pass = 0; pass < 3 && unescape_once(current); ++pass) {
    }
    return non_empty(current);
}

std::string basename(std::string_view path) {
    // Both kinds of separator count on every platform: "a/b\c.txt" gives "c.txt". A path that ends
    // in a separator gives an empty string.
    const std::size_t last = path.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

} // namespace tovalo::chat::presentation::models::text
