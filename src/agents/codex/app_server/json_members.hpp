// Lenient member access for the app-server's messages: a member of the wrong
// JSON type reads as absent, which the callers turn into their own outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::json_members {

// A present member (null included) of an object; null for anything else.
inline const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* string_member(const nlohmann::json& object, const char* name) {
    const nlohmann::json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline std::optional<std::string> optional_string_member(const nlohmann::json& object, const char* name) {
    if (const std::string* text = string_member(object, name)) return *text;
    return std::nullopt;
}

// A JSON integer that fits a signed 64-bit integer; fractions (1.5 and 2.0
// alike) and larger numbers are not one.
inline std::optional<std::int64_t> exact_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

inline std::optional<std::int64_t> i64_member(const nlohmann::json& object, const char* name) {
    const nlohmann::json* value = member(object, name);
    return value ? exact_i64(*value) : std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::json_members
