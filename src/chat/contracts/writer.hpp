// Private to the chat contract writers (include from .cpp only): every record
// is built once as a template over the JSON type, so that the direct text
// (ordered_json, declared key order) and the JSON value (json, sorted keys)
// come from one body and share their omissions.
#pragma once

#include "platform/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::contracts::writer {

using platform::json::Json;
using platform::json::OrderedJson;

template <class J, class T>
void put_optional(J& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

template <class J>
J object() {
    return J::object();
}

} // namespace tovalo::chat::contracts::writer

// Defines to_json_text and to_json_value of `Type` from `template <class J> J build(const Type&)`.
#define TOVALO_CHAT_RECORD_WRITERS(Type)                                                          \
    std::string to_json_text(const Type& record) {                                                \
        return ::tovalo::platform::json::dump(build<::tovalo::platform::json::OrderedJson>(record)); \
    }                                                                                             \
    nlohmann::json to_json_value(const Type& record) { return build<::tovalo::platform::json::Json>(record); }

// The same for an enumeration, taken by value.
#define TOVALO_CHAT_ENUM_WRITERS(Type)                                                            \
    std::string to_json_text(Type value) {                                                        \
        return ::tovalo::platform::json::dump(build<::tovalo::platform::json::OrderedJson>(value)); \
    }                                                                                             \
    nlohmann::json to_json_value(Type value) { return build<::tovalo::platform::json::Json>(value); }
