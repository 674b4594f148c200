// Lenient member access for the app-server's messages: a member of the wrong
// JSON type reads as absent, which the callers turn into their own outcome.
// Included from .cpp files only.
#pragma once

#include "platform/json/json.hpp"

#include <cstdint>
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
    auto exact = platform::json::read_i64(value);
    return exact ? std::optional<std::int64_t>(*exact) : std::nullopt;
}

inline std::optional<std::int64_t> i64_member(const nlohmann::json& object, const char* name) {
    const nlohmann::json* value = member(object, name);
    return value ? exact_i64(*value) : std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::json_members
