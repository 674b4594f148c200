/*
 * Resolves the escapes of a string literal and records where decoded positions stop running in
 * step with the source. decode_literal scans the content, asks escape_at at each backslash, and
 * passes each resulting character to append, which grows the text and its offset list together. At
 * the end the list is condensed to the places where it jumps. Scanning counts bytes, while the
 * recorded offsets count UTF-16 units.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/decoding.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

namespace {

template <class J>
J build(const DecodedEmbeddedCode& decoded) {
    J out = J::object();
    out["text"] = decoded.text;
    out["sourceBreaks"] = decoded.source_breaks;
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(DecodedEmbeddedCode)
TOVALO_CHAT_ORDERED_WRITER(DecodedEmbeddedCode)

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::decoding {

namespace {

// Eight digits are the most that fit without overflow, and no digits would give 0; the callers
// pass between one and eight.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Exactly `count` hexadecimal digits at `at`.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
    // Without this check substr would shorten the piece silently, and "\x4" at the end would pass
    // as a complete escape.
    if (at + count > text.size()) return std::nullopt;
    return hex_value(text.substr(at, count));
}

// Surrogate values are excluded because they are not characters by themselves and have no valid
// UTF-8 form.
bool is_scalar(std::uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

struct Escape {
    char32_t character;
    std::size_t length;  // source bytes (all ASCII) from the backslash on
};

// The escape that starts with the backslash at `at`; none where it is left as
// written. A line continuation has no character: `character` is 0 and
// `length` 2, told apart by `continuation`.
std::optional<Escape> escape_at(std::string_view text, std::size_t at, bool& continuation) {
    continuation = false;
    // The caller must make sure that a character follows the backslash; decode_literal does so
    // before calling.
    const char next = text[at + 1];
    switch (next) {
    case '\n': continuation = true; return Escape{0, 2};
    case '"': case '\'': case '/': case '\\': case '`': return Escape{static_cast<char32_t>(next), 2};
    case 'b': return Escape{U'\b', 2};
    case 'f': return Escape{U'\f', 2};
    case 'n': return Escape{U'\n', 2};
    case 'r': return Escape{U'\r', 2};
    case 't': return Escape{U'\t', 2};
    case 'x':
        // Two digits reach at most 0xFF, so no scalar check is needed here, unlike the longer
        // forms.
        if (const auto code = hex_at(text, at + 2, 2)) return Escape{*code, 4};
        return std::nullopt;
    case 'U':
        if (const auto code = hex_at(text, at + 2, 8); code && is_scalar(*code)) return Escape{*code, 10};
        return std::nullopt;
    case 'u': {
        if (at + 2 < text.size() && text[at + 2] == '{') {
            const auto close = text.find('}', at + 3);
            if (close == std::string_view::npos) return std::nullopt;
            const auto digits = close - (at + 3);
            if (digits < 1 || digits > 6) return std::nullopt;
            const auto code = hex_value(text.substr(at + 3, digits));
            if (!code || !is_scalar(*code)) return std::nullopt;
            return Escape{*code, 4 + digits};
        }
        const auto code = hex_at(text, at + 2, 4);
        if (!code) return std::nullopt;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            // The four digits read above end at `at` + 6, so this start is at most the size and
            // substr cannot throw.
            if (text.substr(at + 6, 2) != "\\u") return std::nullopt;
            const auto low = hex_at(text, at + 8, 4);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            return Escape{0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00), 12};
        }
        // What fails here is a low surrogate without a leading one; it is left as written.
        if (!is_scalar(*code)) return std::nullopt;
        return Escape{*code, 6};
    }
    default: return std::nullopt;
    }
}

} // namespace

void append(std::string& text, std::vector<std::uint64_t>& offsets, char32_t c, std::uint64_t source_start,
            std::uint64_t source_end) {
    utils::text::append_utf8(text, c);
    // A character written directly also takes two units in the source, so mapping its middle to
    // `source_start` + 1 keeps it free of breaks.
    if (c > 0xFFFF) offsets.push_back(source_start + 1);
    offsets.push_back(source_end);
}

std::optional<DecodedEmbeddedCode> decode_literal(std::string_view content, bool raw) {
    if (raw || content.find('\\') == std::string_view::npos) return std::nullopt;
    std::string text;
    // Entry k is the source offset of decoded position k, so the list is one longer than the
    // decoded text in UTF-16 units.
    std::vector<std::uint64_t> offsets{0};
    std::uint64_t source = 0;  // UTF-16 offset of `at` in the content
    std::size_t at = 0;
    while (at < content.size()) {
        if (content[at] == '\\' && at + 1 < content.size()) {
            bool continuation = false;
            if (const auto escape = escape_at(content, at, continuation)) {
                // Escape lengths are bytes, but their source is pure ASCII, so the same number
                // counts UTF-16 units.
                const std::uint64_t end = source + escape->length;
                // A continuation moves the source on without adding an entry, so the jump shows up
                // at the next character.
                if (!continuation) append(text, offsets, escape->character, source, end);
                source = end;
                at += escape->length;
                continue;
            }
        }
        // Ordinary text, a failed escape's backslash, or a final backslash.
        std::size_t length = 0;
        const auto decoded = utils::text::decode_utf8(content, at, length);
        // An invalid sequence becomes one U+FFFD and counts as one unit, as in
        // utf16_offsets_by_byte.
        const char32_t c = decoded ? *decoded : U'\uFFFD';
        const std::uint64_t end = source + (c > 0xFFFF ? 2 : 1);
        append(text, offsets, c, source, end);
        source = end;
        at += std::max<std::size_t>(length, 1);
    }
    if (text.empty() || text == content) return std::nullopt;
    // After a final continuation the last entry would stop short of it; the end of the text has to
    // map to the end of the content.
    offsets.back() = source;

    DecodedEmbeddedCode out{std::move(text), {}};
    for (std::size_t k = 1; k < offsets.size(); ++k) {
        // An ordinary step is 1. The source a\nb, with its escape, gives offsets 0, 1, 3, 4, so
        // the single pair is (2, 3).
        if (offsets[k] != offsets[k - 1] + 1) {
            out.source_breaks.push_back(k);
            out.source_breaks.push_back(offsets[k]);
        }
    }
    return out;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::decoding
