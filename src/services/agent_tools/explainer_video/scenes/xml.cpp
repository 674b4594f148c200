/*
 * Splits an SVG text into markup events, one per call, and turns attribute text into decoded pairs
 * and back. A caller loops on `XmlReader::next()` until it gives Eof or an error; markup goes
 * through `tag()`, which keeps the stack of open elements, and `read_attributes()` is a separate
 * step for callers that need the values. Events hold views into the text given to the reader, so
 * that text must outlive them. Each event starts where the last one ended, so the `raw` pieces
 * joined in order give back the input.
 */
#include "services/agent_tools/explainer_video/scenes/xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

namespace tovalo::services::agent_tools::explainer_video::scenes {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_name(char c) {
    return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'';
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The high bits of the lead byte give the number of bytes that follow: 0xC3 gives 1, 0xE2
        // gives 2, 0xF0 gives 3. Zero means the byte cannot start a character, as with a stray
        // 0x80.
        std::size_t extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
        // The last byte needed is at `i + extra`, so it must lie inside the text: a lone 0xC3 at
        // the end has 0 + 1 >= 1 and is refused before the loop reads past the end.
        if (extra == 0 || i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Expects a code point that `valid_char()` has passed, since the last branch takes anything from
// 0x10000 up. U+20AC takes the third branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The characters XML 1.0 allows. Surrogates, U+FFFE, U+FFFF and most control characters are out,
// so `&#0;` is refused even though it parses as a number.
bool valid_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

} // namespace

// Lines count from 1. The text is scanned from its start on each call, which is acceptable because
// only error messages ask for a position.
std::string XmlReader::position(std::size_t at) const {
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    return fmt::format("line {}", line);
}

TextResult<XmlEvent> XmlReader::next() {
    if (pos_ >= text_.size()) {
        if (!open_.empty()) {
            return std::unexpected(fmt::format("Unexpected end of the SVG: element <{}> is not closed.", open_.back()));
        }
        // The position stays at the end, so further calls give Eof again.
        return XmlEvent{};
    }
    if (text_[pos_] != '<') {
        // The first character is known not to be '<', so a text event is never empty. Without
        // another '<' it runs to the end of the text.
        auto end = text_.find('<', pos_);
        if (end == std::string_view::npos) end = text_.size();
        XmlEvent ev{XmlEventKind::Text, text_.substr(pos_, end - pos_), {}, {}};
        pos_ = end;
        return ev;
    }
    return tag();
}

TextResult<XmlEvent> XmlReader::tag() {
    auto rest = text_.substr(pos_);
    // Finishes markup that ends at a fixed closer. `skip` starts the search after the opener, so
    // the opener's own characters cannot count as the closer: `<!-->` is an unclosed comment, not
    // a complete one.
    auto take = [&](XmlEventKind kind, std::string_view close, std::size_t skip) -> TextResult<XmlEvent> {
        auto end = rest.find(close, skip);
        if (end == std::string_view::npos) {
            return std::unexpected(fmt::format("Unclosed markup at {} of the SVG.", position(pos_)));
        }
        XmlEvent ev{kind, rest.substr(0, end + close.size()), {}, {}};
        pos_ += end + close.size();
        return ev;
    };
    if (rest.starts_with("<!--")) return take(XmlEventKind::Comment, "-->", 4);
    if (rest.starts_with("<![CDATA[")) return take(XmlEventKind::CData, "]]>", 9);
    if (rest.starts_with("<!DOCTYPE")) {
        // The internal subset may hold '>' inside brackets.
        int depth = 0;
        for (std::size_t i = 9; i < rest.size(); ++i) {
            // In `<!DOCTYPE svg [<!ENTITY a "b">]>` the first '>' is met at depth 1 and passed
            // over; the one after ']' is at depth 0 and ends the event.
            if (rest[i] == '[') ++depth;
            else if (rest[i] == ']') --depth;
            else if (rest[i] == '>' && depth <= 0) {
                XmlEvent ev{XmlEventKind::DocType, rest.substr(0, i + 1), {}, {}};
                pos_ += i + 1;
                return ev;
            }
        }
        return std::unexpected(fmt::format("Unclosed document type at {} of the SVG.", position(pos_)));
    }
    if (rest.starts_with("<?")) {
        auto ev = take(XmlEventKind::Instruction, "?>", 2);
        // The character after `<?xml` is checked too, so that `<?xml-stylesheet ...?>` stays an
        // ordinary instruction.
        if (ev && (ev->raw.starts_with("<?xml ") || ev->raw.starts_with("<?xml?"))) ev->kind = XmlEventKind::Declaration;
        return ev;
    }
    // Must follow the comment, CDATA and DOCTYPE tests, which share this prefix.
    if (rest.starts_with("<!")) {
        return std::unexpected(fmt::format("Unknown markup declaration at {} of the SVG.", position(pos_)));
    }
    bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t i = closing ? 2 : 1;
    std::size_t name_start = i;
    while (i < rest.size() && !ends_name(rest[i])) ++i;
    std::string_view name = rest.substr(name_start, i - name_start);
    if (name.empty()) return std::unexpected(fmt::format("A tag without a name at {} of the SVG.", position(pos_)));
    if (!valid_utf8(name)) return std::unexpected(fmt::format("A tag name that is not UTF-8 at {} of the SVG.", position(pos_)));
    // The tag ends at the first '>' outside a quoted value.
    char quote = 0;
    std::size_t j = i;
    for (; j < rest.size(); ++j) {
        char c = rest[j];
        // Inside quotes only the same quote character ends the value, so '>' and the other quote
        // pass. A quoted '<' passes as well and is refused later by `decode_attribute_value()`.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return std::unexpected(fmt::format("Unexpected '<' inside the tag <{}> at {} of the SVG.", name, position(pos_)));
        } else if (c == '>') {
            break;
        }
    }
    if (j >= rest.size()) return std::unexpected(fmt::format("Unclosed tag <{}> at {} of the SVG.", name, position(pos_)));
    std::string_view raw = rest.substr(0, j + 1);
    std::string_view inner = rest.substr(i, j - i);
    XmlEvent ev{XmlEventKind::Start, raw, name, inner};
    if (closing) {
        // White space may follow the name, as in `</g >`; anything else, as in `</g x>`, is
        // refused.
        auto trimmed = inner;
        while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
        if (!trimmed.empty()) return std::unexpected(fmt::format("Malformed end tag </{}> at {} of the SVG.", name, position(pos_)));
        // Only the innermost open element may be closed, so `<a><b></a>` fails at `</a>` with
        // `</b>` expected.
        if (open_.empty() || open_.back() != name) {
            auto expected = open_.empty() ? std::string("no open element") : fmt::format("</{}>", open_.back());
            return std::unexpected(fmt::format("End tag </{}> at {} does not match: expected {}.", name, position(pos_), expected));
        }
        open_.pop_back();
        ev.kind = XmlEventKind::End;
        ev.attributes_text = {};
    } else if (inner.ends_with("/")) {
        ev.kind = XmlEventKind::Empty;
        ev.attributes_text = inner.substr(0, inner.size() - 1);
    } else {
        open_.push_back(name);
    }
    pos_ += j + 1;
    return ev;
}

TextResult<std::string> decode_attribute_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') return std::unexpected(std::string("An attribute value may not contain '<'."));
        // A carriage return and line feed together become one space, as a lone one of either does.
        if (c == '\r') {
            out += ' ';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            continue;
        }
        if (c == '\t' || c == '\n') {
            out += ' ';
            continue;
        }
        if (c != '&') {
            out += c;
            continue;
        }
        auto semi = raw.find(';', i);
        if (semi == std::string_view::npos) return std::unexpected(std::string("An attribute value has an unterminated reference."));
        auto ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "apos") out += '\'';
        else if (ref == "quot") out += '"';
        else if (ref.starts_with("#")) {
            // Only a lower-case x marks hexadecimal. `&#X41;` is read as decimal and fails at the
            // X.
            bool hex = ref.size() > 1 && ref[1] == 'x';
            auto digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The whole of `digits` must be used, so `&#65x;` is refused, and a number too large
            // for 32 bits is reported through `ec`. `&#x41;` gives 0x41, the letter A.
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || !valid_char(cp)) {
                return std::unexpected(fmt::format("An attribute value has an invalid character reference &{};.", ref));
            }
            // The character goes out as it is, so `&#10;` keeps a line feed where a literal one
            // would have become a space.
            append_utf8(out, cp);
        } else {
            return std::unexpected(fmt::format("An attribute value uses the unknown entity &{};.", ref));
        }
        // Resumes at the semicolon, which the loop's own increment then steps over.
        i = semi;
    }
    return out;
}

TextResult<std::vector<XmlAttribute>> read_attributes(const XmlEvent& tag) {
    std::vector<XmlAttribute> out;
    std::set<std::string_view> seen;
    auto s = tag.attributes_text;
    std::size_t i = 0;
    while (true) {
        std::size_t before = i;
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        // No white space was skipped, so this attribute touches what came before it: `a="1"b="2"`
        // is refused at b. The first attribute is held to the same rule against the tag name.
        if (i == before) {
            return std::unexpected(fmt::format("Attributes of <{}> must be separated by white space.", tag.name));
        }
        std::size_t name_start = i;
        while (i < s.size() && !ends_name(s[i])) ++i;
        auto name = s.substr(name_start, i - name_start);
        if (name.empty()) return std::unexpected(fmt::format("Malformed attribute in <{}>.", tag.name));
        if (!valid_utf8(name)) return std::unexpected(fmt::format("An attribute name of <{}> is not UTF-8.", tag.name));
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') {
            return std::unexpected(fmt::format("Attribute {} of <{}> has no value.", name, tag.name));
        }
        ++i;
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
            return std::unexpected(fmt::format("Attribute {} of <{}> needs a quoted value.", name, tag.name));
        }
        char quote = s[i++];
        auto close = s.find(quote, i);
        if (close == std::string_view::npos) {
            return std::unexpected(fmt::format("Attribute {} of <{}> has an unclosed value.", name, tag.name));
        }
        // Names are compared as written, prefix included, and a repeat is refused before its value
        // is decoded.
        if (!seen.insert(name).second) {
            return std::unexpected(fmt::format("Attribute {} is repeated on <{}>.", name, tag.name));
        }
        auto value = decode_attribute_value(s.substr(i, close - i));
        if (!value) return std::unexpected(std::move(value).error());
        out.push_back({std::string(name), std::move(*value)});
        i = close + 1;
    }
    return out;
}

// The name is written unescaped, so the caller must pass a valid one.
void write_attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    out += '"';
}

} // namespace tovalo::services::agent_tools::explainer_video::scenes
