// Lenient reads of Claude transcript JSON shared by the projection files: a
// missing key or a value of another type counts as absent, and a boolean
// counts only when it is the JSON true.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::projection::fields {

inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

inline const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json kNull;
    const nlohmann::json* found = member(value, key);
    return found == nullptr ? kNull : *found;
}

inline const std::string* text(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

inline bool text_is(const nlohmann::json& value, std::string_view key, std::string_view expected) {
    const std::string* found = text(value, key);
    return found != nullptr && *found == expected;
}

inline bool is_true(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_boolean() && found->get<bool>();
}

// A JSON integer that is not negative; fractions and texts are not.
inline std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    if (found == nullptr) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace tovalo::agents::claude::projection::fields
