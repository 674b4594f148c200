/*
 * Turns the source text of one JavaScript string literal into the UTF-8 string it stands for.
 * decode_javascript_string checks and strips the quotes, pulls code points from a
 * JavascriptCharStream and passes control to decode_escape after each backslash. The escape
 * readers share that one stream, so on success each must leave it just after the last character it
 * used. A failure at any depth travels up as an empty optional or false, and the partly built
 * output is dropped.
 */
#include "agents/codex/rows/custom_tool_call/javascript_string.hpp"

#include "platform/text/utf8.hpp"

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string {

namespace {

constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Six hexadecimal digits give at most 0xFFFFFF, so the value cannot overflow 32 bits before it is
// compared with kMaxCodePoint.
constexpr std::size_t kMaxBracedDigits = 6;

std::optional<std::uint32_t> hex_digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Takes an optional so that the result of peek() can be passed directly; the end of the text
// counts as "not a digit".
bool is_ascii_digit(std::optional<char32_t> c) { return c && *c >= '0' && *c <= '9'; }
bool is_high_surrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// "\u{...}": 1 to 6 digits and the closing brace; no surrogate, nothing past U+10FFFF.
std::optional<char32_t> read_braced_code_point(JavascriptCharStream& stream) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    // Peeks before consuming, so the character that ends the digits is still there for the check
    // of the closing brace. "1F600}" leaves value 0x1F600 with "}" next; a seventh digit is
    // refused.
    while (const auto c = stream.peek()) {
        const auto digit = hex_digit_value(*c);
        if (!digit) break;
        if (digits == kMaxBracedDigits) return std::nullopt;
        stream.next();
        value = value * 16 + *digit;
        ++digits;
    }
    if (digits == 0 || stream.next() != U'}') return std::nullopt;
    if (is_high_surrogate(value) || is_low_surrogate(value) || value > kMaxCodePoint) return std::nullopt;
    return static_cast<char32_t>(value);
}

// "\uXXXX", a high surrogate only with the "\uXXXX" of its low one right after.
std::optional<char32_t> read_four_digit_code_point(JavascriptCharStream& stream) {
    const auto first = read_fixed_hex(stream, 4);
    // A low surrogate in first place has no partner, and a surrogate on its own has no UTF-8 form.
    if (!first || is_low_surrogate(*first)) return std::nullopt;
    if (!is_high_surrogate(*first)) return static_cast<char32_t>(*first);
    if (stream.next() != U'\\' || stream.next() != U'u') return std::nullopt;
    const auto second = read_fixed_hex(stream, 4);
    if (!second || !is_low_surrogate(*second)) return std::nullopt;
    return static_cast<char32_t>(0x10000 + (*first - 0xD800) * 0x400 + (*second - 0xDC00));
}

// The escape after a backslash: appends its value (nothing for a line
// continuation); false for a malformed one.
bool decode_escape(JavascriptCharStream& stream, std::string& out) {
    const auto escaped = stream.next();
    if (!escaped) return false;
    switch (*escaped) {
    case U'\n':
    case kLineSeparator:
    case kParagraphSeparator: return true;
    case U'\r':
        // CR LF is one line break. If the LF stayed in the stream, the main loop would meet it as
        // a raw line break: refused in a quoted string, an extra newline in a template.
        if (stream.peek() == U'\n') stream.next();
        return true;
    case U'b': out.push_back('\b'); return true;
    case U'f': out.push_back('\f'); return true;
    case U'n': out.push_back('\n'); return true;
    case U'r': out.push_back('\r'); return true;
    case U't': out.push_back('\t'); return true;
    case U'v': out.push_back('\v'); return true;
    case U'0':
        // Only peeks: the character after "\0" is not part of the escape and must stay for the
        // caller. "\0a" gives a NUL and then "a", while "\01" is refused.
        if (is_ascii_digit(stream.peek())) return false;
        out.push_back('\0');
        return true;
    case U'x': {
        const auto value = read_fixed_hex(stream, 2);
        if (!value) return false;
        // The two digits name a code point, not a byte: "\xE9" is U+00E9 and is written as the two
        // bytes C3 A9.
        platform::text::append_utf8(out, static_cast<char32_t>(*value));
        return true;
    }
    case U'u': {
        std::optional<char32_t> value;
        // The brace decides between the two forms. It is consumed here because
        // read_braced_code_point starts at the first digit; without a brace nothing is consumed.
        if (stream.peek() == U'{') {
            stream.next();
            value = read_braced_code_point(stream);
        } else {
            value = read_four_digit_code_point(stream);
        }
        if (!value) return false;
        platform::text::append_utf8(out, *value);
        return true;
    }
    default:
        if (*escaped >= U'1' && *escaped <= U'9') return false;  // no octal escapes
        // Any other character stands for itself, which covers the backslash and the three quotes.
        // It also lets "\${" through in a template: the "$" is consumed here, so the main loop
        // sees only a plain "{".
        platform::text::append_utf8(out, *escaped);
        return true;
    }
}

} // namespace

// None means the end of the text and nothing else, since a bad byte becomes the replacement
// character. Callers can therefore loop until none. next() advances by `length`, so that loop
// needs decode_utf8 to set it to at least 1 for a bad byte too.
std::optional<char32_t> JavascriptCharStream::decode_at(std::size_t offset, std::size_t& length) const {
    if (offset >= text_.size()) return std::nullopt;
    const auto c = platform::text::decode_utf8(text_, offset, length);
    return c ? *c : platform::text::kReplacementCharacter;
}

std::optional<char32_t> JavascriptCharStream::next() {
    std::size_t length = 0;
    const auto c = decode_at(offset_, length);
    if (c) offset_ += length;
    return c;
}

std::optional<char32_t> JavascriptCharStream::peek() const {
    std::size_t length = 0;
    return decode_at(offset_, length);
}

// The character that fails is already consumed, so the stream cannot be read again from the old
// place after none; the callers here give up on the whole literal.
std::optional<std::uint32_t> read_fixed_hex(JavascriptCharStream& stream, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = stream.next();
        if (!c) return std::nullopt;
        const auto digit = hex_digit_value(*c);
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
    }
    return value;
}

std::optional<std::string> decode_javascript_string(std::string_view literal) {
    // Keeps a lone quote from serving as both the opening and the closing one, and makes front()
    // and back() valid.
    if (literal.size() < 2) return std::nullopt;
    const char quote = literal.front();
    if ((quote != '"' && quote != '\'' && quote != '`') || literal.back() != quote) return std::nullopt;
    const bool is_template = quote == '`';

    // Only the outer quotes are cut off. If the last quote was really escaped, as in 'a\', the
    // stream ends right after the backslash and decode_escape reports the failure.
    JavascriptCharStream stream(literal.substr(1, literal.size() - 2));
    std::string out;
    out.reserve(literal.size());
    while (const auto c = stream.next()) {
        if (*c == U'\\') {
            if (!decode_escape(stream, out)) return std::nullopt;
        } else if (*c == static_cast<char32_t>(quote)) {
            return std::nullopt;  // the literal closed before its end
        } else if (*c == U'\n' || *c == kLineSeparator || *c == kParagraphSeparator) {
            if (!is_template) return std::nullopt;
            platform::text::append_utf8(out, *c);
        } else if (*c == U'\r') {
            if (!is_template) return std::nullopt;
            // The LF of a CR LF pair is swallowed so that the pair adds one newline; a lone CR
            // becomes a newline as well.
            if (stream.peek() == U'\n') stream.next();
            out.push_back('\n');
        } else if (*c == U'$' && is_template && stream.peek() == U'{') {
            return std::nullopt;  // substitutions are not evaluated
        } else {
            platform::text::append_utf8(out, *c);
        }
    }
    return out;
}

} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string
