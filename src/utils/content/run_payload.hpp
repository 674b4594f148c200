// Exact-key search in a JSON value, reporting the path of the first match in a
// fixed order (array elements by index, object members by ascending key, each
// key tested before its value is searched).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::content {

// Paths: "key" at the root, "{parent}.{key}" below it, "[i]" for a root array
// element, "{parent}[i]" below it. Keys are not escaped.
std::optional<std::string> find_key_path(const nlohmann::json& value, std::string_view key);

// The recursive step: searches `value`, whose own path is `path` (none at the root).
std::optional<std::string> visit(const nlohmann::json& value, std::optional<std::string_view> path,
                                 std::string_view key);

} // namespace tovalo::utils::content
