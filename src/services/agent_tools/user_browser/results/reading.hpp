// Lenient readers for the browser extension's result objects, and the text
// helpers every result layout shares.
//
// The extension's results are outside input whose keys come and go between
// versions, so no reader here fails: a missing key, a value of another type or
// a receiver that is not an object all read as "absent". Characters are counted
// as Unicode scalar values, never bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::results {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// The member `key` of `value`; nothing when `value` is not an object or has no
// such key. A member holding null is present.
const Json* member(const Json& value, std::string_view key);
bool present(const Json& value, std::string_view key);

// A string member as it is.
std::optional<std::string_view> text(const Json& value, std::string_view key);
// A string member without white space at both ends; empty after trimming reads as absent.
std::optional<std::string_view> trimmed(const Json& value, std::string_view key);
// A non-negative JSON integer (no fraction, no exponent) that fits 64 bits.
std::optional<std::uint64_t> unsigned_number(const Json& value, std::string_view key);
// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const Json& value);
std::optional<std::int64_t> signed_number(const Json& value, std::string_view key);
// Only true and false count.
std::optional<bool> flag(const Json& value, std::string_view key);
bool is_true(const Json& value, std::string_view key);
// The member when it is a non-empty array.
const Json* non_empty_array(const Json& value, std::string_view key);

std::string_view yes_no(bool value);

// Compact JSON text: keys in ascending byte order, no spaces, strings escaped
// only for quotation marks, backslashes and control characters, integers in
// plain decimal and other numbers in their shortest round-trip form, where a
// whole number keeps ".0" (2.0) and exponents carry no "+" and no padding
// (1e21, 1.5e-7).
std::string json_form(const Json& value);
std::string json_string(std::string_view text);
std::string format_float(double value);

std::size_t char_count(std::string_view text);
// The first `count` characters (all of them when there are fewer).
std::string_view first_chars(std::string_view text, std::size_t count);
// The text unchanged when it has at most `limit` characters, else its first
// `limit` characters followed by "…".
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

// "1 tab", "0 tabs", "3 tabs".
std::string counted(std::uint64_t count, std::string_view noun);

// Lines joined by single line feeds, none at the end.
std::string join_lines(const Lines& lines);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

void append_lines(Lines& lines, Lines more);
// An empty line, then `extra`, when `extra` is not empty.
void append_section(Lines& lines, Lines extra);

} // namespace tovalo::services::agent_tools::user_browser::results
