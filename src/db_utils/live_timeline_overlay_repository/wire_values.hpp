// Small lookups on wire JSON shared by the block validation and the command
// output descriptor check. Include from .cpp files only.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::db_utils::live_timeline_overlay_repository::wire {

// The member `key` of `object`, or nullptr when `object` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

inline nlohmann::json* member(nlohmann::json& object, std::string_view key) {
    return const_cast<nlohmann::json*>(member(std::as_const(object), key));
}

inline const std::string* text(const nlohmann::json* value) {
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A number written as an integer that fits a signed 64-bit integer; a fraction,
// an exponent or a non-negative value above 2^63 - 1 is none.
inline std::optional<std::int64_t> integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

inline bool is_safe(std::int64_t value) {
    constexpr auto kMax = static_cast<std::int64_t>(JS_MAX_SAFE_INTEGER);
    return value >= -kMax && value <= kMax;
}

// An integer from 0 to JS_MAX_SAFE_INTEGER.
inline std::optional<std::uint64_t> safe_unsigned(const nlohmann::json& value) {
    const auto i = integer(value);
    if (!i || *i < 0 || static_cast<std::uint64_t>(*i) > JS_MAX_SAFE_INTEGER) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository::wire
