// Finds the first object key that contains an underscore (a snake_case key), in
// the same walk order and path form as utils::content::find_key_path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::serialization {

// `path` is the path of `value` itself; callers start at the root with none.
std::optional<std::string> find_snake_case_key_from_path(const nlohmann::json& value,
                                                         std::optional<std::string_view> path = std::nullopt);

} // namespace tovalo::utils::serialization
