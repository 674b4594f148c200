/*
 * Matches a JSON object or array against a record's field table and passes each value to the
 * record's reader with the index of its field. The JSON shape picks the walk, by name or by
 * position, and both walks share one rule for nulls. The first failure ends the decoding, and its
 * detail becomes the text of an invalid-params error. The text checks at the end work on values
 * already decoded.
 */
#include "remote_api/params.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::remote_api::params {

namespace detail {

namespace {

using platform::json::Json;

std::string expected_fields(std::span<const ParamField> fields) {
    if (fields.empty()) return "there are no fields";
    if (fields.size() == 1) return fmt::format("`{}`", fields[0].name);
    if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
    std::string list = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", fields[i].name);
    }
    return list;
}

Result<void> read_one(std::size_t index, const ParamField& field, const Json& value, const FieldReader& read) {
    // The reader is not called, so the record keeps its initial value. A null for a required field
    // does go to the reader, which decides on it.
    if (field.optional && value.is_null()) return {};
    return read(index, value);
}

Result<void> decode_object(const Json& params, std::span<const ParamField> fields, bool deny_unknown,
                           const FieldReader& read) {
    std::vector<bool> seen(fields.size(), false);
    // nlohmann's objects iterate in ascending key order, which is the order the
    // failures are reported in.
    for (const auto& [key, value] : params.items()) {
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != key) ++index;
        if (index == fields.size()) {
            if (deny_unknown)
                return Err(AppError::json_error(fmt::format("unknown field `{}`, expected {}", error::cap_input(key),
                                                                  expected_fields(fields))));
            // Without deny_unknown, an unlisted key is skipped and its value never looked at.
            continue;
        }
        TRY(read_one(index, fields[index], value, read));
        seen[index] = true;
    }
    // This runs after the keys that are present, so a bad value or a refused key is reported
    // before a missing field. Among missing fields, the first declared is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) return Err(platform::json::missing_field(fields[i].name));
    }
    return {};
}

Result<void> decode_array(const Json& params, std::string_view record_name, std::span<const ParamField> fields,
                          const FieldReader& read) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Here i equals the number of elements given: three fields and [1, 2] stop at i = 2 with
        // "invalid length 2". An optional field also needs its element, as null, because positions
        // cannot be skipped.
        if (i >= params.size()) {
            return Err(AppError::json_error(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                                        record_name, fields.size(), fields.size() == 1 ? "" : "s")));
        }
        TRY(read_one(i, fields[i], params[i], read));
    }
    // Surplus elements are refused whatever the record says about unknown fields, but only after
    // the listed ones were read.
    if (params.size() > fields.size()) {
        return Err(AppError::json_error(
            fmt::format("invalid length {}, expected fewer elements in array", params.size())));
    }
    return {};
}

} // namespace

Result<void> decode_fields(const Json& params, std::string_view record_name, std::span<const ParamField> fields,
                           bool deny_unknown, const FieldReader& read) {
    if (params.is_object()) return decode_object(params, fields, deny_unknown, read);
    if (params.is_array()) return decode_array(params, record_name, fields, read);
    // Null params end here too, even for a record whose fields are all optional.
    return Err(platform::json::invalid_type(params, fmt::format("struct {}", record_name)));
}

RpcError decode_failure(std::string_view method, const AppError& reader_error) {
    return RpcError::invalid_params(fmt::format("Invalid {} params: {}", method, reader_error.detail()));
}

} // namespace detail

std::optional<std::string> optional_non_blank(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    const auto trimmed = utils::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::string, RpcError> required_non_blank(std::string value, std::string_view name) {
    const auto trimmed = utils::text::trim(value);
    if (trimmed.empty()) return std::unexpected(RpcError::invalid_params(fmt::format("Missing param: {}", name)));
    return std::string(trimmed);
}

std::expected<std::vector<std::string>, RpcError> required_non_empty_list(std::vector<std::string> values,
                                                                         std::string_view name) {
    if (values.empty()) return std::unexpected(RpcError::invalid_params(fmt::format("Missing param: {}", name)));
    std::vector<std::string> out;
    out.reserve(values.size());
    // Blank elements are not filtered out: ["a", " "] fails as a whole, under the name of the
    // list.
    for (auto& value : values) {
        auto trimmed = required_non_blank(std::move(value), name);
        if (!trimmed) return std::unexpected(std::move(trimmed).error());
        out.push_back(std::move(*trimmed));
    }
    return out;
}

} // namespace tovalo::remote_api::params
