/*
 * Walks a JSON value depth first, extending the path text as it descends, and stops at the first
 * key that holds an underscore. A value that is neither array nor object ends its branch with
 * none.
 */
#include "utils/serialization/json_case.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::utils::serialization {

std::optional<std::string> find_snake_case_key_from_path(const nlohmann::json& value,
                                                         std::optional<std::string_view> path) {
    if (value.is_array()) {
        std::size_t index = 0;
        for (const auto& element : value) {
            const std::string element_path = path ? fmt::format("{}[{}]", *path, index) : fmt::format("[{}]", index);
            // Elements add only their index: {"a":[1,{"b_c":2}]} answers a[1].b_c.
            if (auto found = find_snake_case_key_from_path(element, element_path)) return found;
            ++index;
        }
        return std::nullopt;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string member_path = path ? fmt::format("{}.{}", *path, key) : std::string(key);
            // The key is tested before its value is searched, so {"a_b":{"c_d":1}} answers a_b.
            if (key.find('_') != std::string::npos) return member_path;
            if (auto found = find_snake_case_key_from_path(member, member_path)) return found;
        }
    }
    return std::nullopt;
}

} // namespace tovalo::utils::serialization
