/*
 * Searches a JSON value depth first and builds the path on the way down. The first match ends the
 * search at every level.
 */
#include "utils/content/run_payload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::utils::content {

std::optional<std::string> visit(const nlohmann::json& value, std::optional<std::string_view> path,
                                 std::string_view key) {
    if (value.is_array()) {
        std::size_t index = 0;
        for (const auto& element : value) {
            // The recursion receives the path as a view, so this string must outlive the call.
            const std::string element_path = path ? fmt::format("{}[{}]", *path, index) : fmt::format("[{}]", index);
            if (auto found = visit(element, element_path, key)) return found;
            ++index;
        }
        return std::nullopt;
    }
    if (value.is_object()) {
        // nlohmann::json keeps object members in ascending byte order of their keys.
        for (const auto& [member_key, member] : value.items()) {
            const std::string member_path = path ? fmt::format("{}.{}", *path, member_key) : std::string(member_key);
            // Testing the key before descending makes {"a":{"a":1}} give "a", not "a.a".
            if (member_key == key) return member_path;
            if (auto found = visit(member, member_path, key)) return found;
        }
    }
    return std::nullopt;
}

// Starting with no path, rather than an empty one, avoids a leading dot: searching
// {"items":[{"id":1}]} for "id" gives "items[0].id".
std::optional<std::string> find_key_path(const nlohmann::json& value, std::string_view key) {
    return visit(value, std::nullopt, key);
}

} // namespace tovalo::utils::content
