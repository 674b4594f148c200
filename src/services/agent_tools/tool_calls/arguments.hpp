// The argument readers shared by the app tools' parsers. Their failures are
// plain sentences that a parser hands back unchanged as the tool's error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools {

// The value of `key` exactly as sent (untrimmed) when it is a string that is
// not blank; otherwise, also when `arguments` is no object, "{key} is required.".
std::expected<std::string, std::string> required_string(const nlohmann::json& arguments, std::string_view key);
// The value of `key` trimmed, when it is a string that is not blank; none for
// any other value and when `arguments` is no object.
std::optional<std::string> trimmed_string(const nlohmann::json& arguments, std::string_view key);
// An unchanged copy of `value` when it has at most `maximum` characters
// (Unicode scalar values, not bytes); otherwise "{name} must be at most
// {maximum} characters.".
std::expected<std::string, std::string> bounded_string(std::string_view value, std::string_view name,
                                                       std::size_t maximum);

} // namespace tovalo::services::agent_tools
