// Exact decoding of one JavaScript string literal, as an agent writes it in the
// code of a tool call: double- or single-quoted strings and templates without
// substitutions. A literal that JavaScript would refuse gives nothing rather
// than a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string {

// The characters of a UTF-8 text one at a time, with one character of
// look-ahead. A byte that is not UTF-8 reads as U+FFFD.
class JavascriptCharStream {
public:
    explicit JavascriptCharStream(std::string_view text) : text_(text) {}

    std::optional<char32_t> next();
    std::optional<char32_t> peek() const;

private:
    std::optional<char32_t> decode_at(std::size_t offset, std::size_t& length) const;

    std::string_view text_;
    std::size_t offset_ = 0;
};

// `count` (2 or 4) hexadecimal digits of either case, most significant first;
// none when the stream ends or another character comes first.
std::optional<std::uint32_t> read_fixed_hex(JavascriptCharStream& stream, std::size_t count);

// The value of a literal with its quotes ("...", '...' or `...`): escapes
// decoded (no octal ones; "\u" pairs of surrogates combined), a raw line break
// allowed only in a template (CR LF there read as LF), "${" refused. None when
// the token is not one such literal or anything in it is malformed.
std::optional<std::string> decode_javascript_string(std::string_view literal);

} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string
