// Private to the chat contract writers (include from .cpp only): every record
// is built once as a template over the JSON type, so that the direct text
// (ordered_json, declared key order) and the JSON value (json, sorted keys)
// come from one body and share their omissions.
#pragma once

#include "platform/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// A record of another file nested inside the one being built: its ordered form
// inside direct text, its value form inside a value. Found by argument lookup.
template <class J, class T>
J embed(const T& record) {
    if constexpr (std::is_same_v<J, OrderedJson>) {
        return to_ordered_json(record);
    } else {
        return to_json_value(record);
    }
}

// A list of records nested the same way.
template <class J, class T>
J embed_list(const std::vector<T>& records) {
    J out = J::array();
    for (const auto& record : records) out.push_back(embed<J>(record));
    return out;
}

} // namespace tovalo::chat::contracts::writer

// Defines to_json_text and to_json_value of `Type` from `template <class J> J build(const Type&)`.
#define TOVALO_CHAT_RECORD_WRITERS(Type)                                                          \
    std::string to_json_text(const Type& record) {                                                \
        return ::tovalo::platform::json::dump(build<::tovalo::platform::json::OrderedJson>(record)); \
    }                                                                                             \
    nlohmann::json to_json_value(const Type& record) { return build<::tovalo::platform::json::Json>(record); }

// The ordered form of `Type`, for records that nest it (see `embed`).
#define TOVALO_CHAT_ORDERED_WRITER(Type)                                                          \
    nlohmann::ordered_json to_ordered_json(const Type& record) {                                  \
        return build<::tovalo::platform::json::OrderedJson>(record);                              \
    }

// The same for an enumeration, taken by value.
#define TOVALO_CHAT_ENUM_WRITERS(Type)                                                            \
    std::string to_json_text(Type value) {                                                        \
        return ::tovalo::platform::json::dump(build<::tovalo::platform::json::OrderedJson>(value)); \
    }                                                                                             \
    nlohmann::json to_json_value(Type value) { return build<::tovalo::platform::json::Json>(value); }
