// Private to the readers and writers of the outbox records and of the records
// they embed (include from .cpp only).
#pragma once

#include "chat/contracts/writer.hpp"
#include "error/app_error.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovalo::chat::outbox::model::records::json_support {

using contracts::writer::put_optional;
using platform::json::Json;
using platform::json::ObjectReader;
using platform::json::OrderedJson;

// A member's value error with the member named first, so that a refused
// request says which key was mistyped: "`queueId`: invalid type: null, ...".
inline AppError in_member(std::string_view key, const AppError& error) {
    return AppError(error.kind(), fmt::format("`{}`: {}", key, error.detail()));
}

// A required member read with `read(const Json&) -> Result<T>`.
template <class F>
auto member(const ObjectReader& reader, std::string_view key, F&& read) -> std::invoke_result_t<F&, const Json&> {
    auto found = reader.required(key);
    if (!found) return Err(std::move(found).error());
    auto value = read(**found);
    if (!value) return Err(in_member(key, value.error()));
    return value;
}

// Missing or null: nullopt.
template <class F>
auto optional_member(const ObjectReader& reader, std::string_view key, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F&, const Json&>::value_type>> {
    const Json* found = reader.find(key);
    if (!found || found->is_null()) return std::nullopt;
    auto value = read(*found);
    if (!value) return Err(in_member(key, value.error()));
    return std::move(*value);
}

// Missing: `fallback`; null is read (and so refused by every non-null reader).
template <class F, class T>
auto defaulted_member(const ObjectReader& reader, std::string_view key, F&& read, T fallback)
    -> std::invoke_result_t<F&, const Json&> {
    const Json* found = reader.find(key);
    if (!found) return fallback;
    auto value = read(*found);
    if (!value) return Err(in_member(key, value.error()));
    return value;
}

// A nested record's writer for the JSON type being built: ordered (declared
// key order, for direct text) or generic (sorted keys, for JSON values).
template <class J, class T>
J nested(const T& record) {
    if constexpr (std::is_same_v<J, OrderedJson>) {
        return to_ordered_json(record);
    } else {
        return to_json_value(record);
    }
}

} // namespace tovalo::chat::outbox::model::records::json_support
