// Decoding of a remote method's params into its typed params record, and the
// checks on text arguments. Every failure is -32602 without data; the decode
// messages name the method and quote the reader ("Invalid {} params: {}").
//
// A params record describes itself to the decoder:
//   static constexpr std::string_view kRecordName;        // in "expected struct {}"
//   static constexpr bool kDenyUnknownFields;
//   static constexpr std::array<ParamField, N> kFields;    // declaration order
//   Result<void> read_field(std::size_t index, const nlohmann::json& value);
// read_field is never called with null for an optional field (that is absent).
#pragma once

#include "remote_api/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::params {

// What a param names, as far as what a phone may reach through it goes.
enum class ParamRole {
    Value,
    // A path the method resolves once, beneath its place
    // (handlers/files/path_access.hpp).
    Path,
    // A known project, by its text (handlers/files/project_validation.hpp):
    // the place the method's paths lie in, or that it finds paths in.
    Project,
    // A project by its text, only compared with stored ones or the key of
    // what is stored for it: nothing is opened through it.
    ProjectName,
    // A session by its id, whose project or root is that place.
    Session,
    // A record of its own: `fields` says what each of its fields names.
    Record,
};

struct ParamField {
    std::string_view name;  // camelCase JSON name
    bool optional = false;
    ParamRole role = ParamRole::Value;
    // The fields of a Record.
    std::span<const ParamField> fields = {};
    // A list of what `role` names, each element alike.
    bool list = false;
};

namespace detail {
using FieldReader = std::function<Result<void>(std::size_t index, const nlohmann::json& value)>;
// The reader's own message on failure (an object by name, an array by position).
Result<void> decode_fields(const nlohmann::json& params, std::string_view record_name,
                           std::span<const ParamField> fields, bool deny_unknown, const FieldReader& read);
RpcError decode_failure(std::string_view method, const AppError& reader_error);
} // namespace detail

template <class Record>
std::expected<Record, RpcError> decode_rpc_params(nlohmann::json params, std::string_view method) {
    Record record{};
    auto decoded = detail::decode_fields(
        params, Record::kRecordName, std::span<const ParamField>(Record::kFields), Record::kDenyUnknownFields,
        [&record](std::size_t index, const nlohmann::json& value) { return record.read_field(index, value); });
    if (!decoded) return std::unexpected(detail::decode_failure(method, decoded.error()));
    return record;
}

// Absent or blank: absent; otherwise trimmed of Unicode white space.
std::optional<std::string> optional_non_blank(std::optional<std::string> value);
// Blank: "Missing param: {name}"; otherwise trimmed.
std::expected<std::string, RpcError> required_non_blank(std::string value, std::string_view name);
// Empty, or any element blank: "Missing param: {name}"; otherwise every element trimmed, in order.
std::expected<std::vector<std::string>, RpcError> required_non_empty_list(std::vector<std::string> values,
                                                                         std::string_view name);

} // namespace tovalo::remote_api::params
