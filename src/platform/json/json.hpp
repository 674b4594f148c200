// The program's one strict JSON reader and its record-reading helpers.
//
// Reading rules shared by every record: keys match exactly; unknown keys are
// ignored; a key repeated in one object is refused (Duplicates::LastWins and
// parse_last_wins_in exist for the documents that ask for it); the first missing or ill-typed field
// is named, in the record's declared order; integers are exact (1.0 and 1e3 are
// not integers); trailing non-blank input is refused; nesting deeper than 128
// levels is refused as not JSON.
//
// Generic values are nlohmann::json, whose objects keep their keys sorted and
// compare equal whatever the key order of the text. Records are written through
// nlohmann::ordered_json so that text lists their fields in declared order.
//
// Include this header only from .cpp files; headers use <nlohmann/json_fwd.hpp>.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovalo::platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// LastWinsAtRoot: a key repeated in the root object replaces the earlier value;
// repeats in nested objects are still refused.
// MarkRepeats: a key repeated in the root object replaces the earlier value;
// any other object that repeats a key is kept as a repeat mark in its place
// (repeated_key_of). Record readers refuse a mark as "duplicate field `x`";
// lenient readers see a value that is neither an object nor an array. For a
// peer's lines, whose frame is read leniently and whose records strictly: one
// record that names a member twice does not make the whole line unreadable.
enum class Duplicates { Refuse, LastWins, LastWinsAtRoot, MarkRepeats };

// Parses a whole text. Errors are AppError::json_error with a short reason:
// "duplicate field `x`", "recursion limit exceeded" (deeper than kMaxDepth),
// "trailing characters at line 1 column 3", "EOF while parsing a value at ...";
// a leading byte order mark is refused. Never throws.
Result<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

// One step from a container to one of its values: an array index or an object key.
struct PathStep {
    std::optional<std::size_t> index;  // set for an array element
    std::string_view key;              // the member name otherwise
};

// Chooses values by their path (empty for the root).
using PathFilter = std::function<bool(std::span<const PathStep> path)>;
// Tells, from a value's path, whether to drop it.
using DiscardFilter = PathFilter;

// `parse`, except that a value whose path `discard` accepts is checked for
// well-formed JSON and for depth but not kept: the document holds a discarded
// marker (Json::is_discarded()) in its place. Keys repeated inside a discarded
// value are not looked for, since nothing of it is kept. Lets a reader that needs
// only a document's metadata skip its bulky payloads.
Result<Json> parse_discarding(std::string_view text, const DiscardFilter& discard,
                              Duplicates duplicates = Duplicates::Refuse);

// `parse`, except that inside the objects whose path `last_wins_in` accepts a
// repeated key replaces the earlier value; a key repeated in any other object
// is still refused. For formats that keep the later of two members of one map
// but refuse a record that names one of its fields twice.
Result<Json> parse_last_wins_in(std::string_view text, const PathFilter& last_wins_in);

// The first key that the object a repeat mark stands for repeated; nothing for
// any other value.
std::optional<std::string> repeated_key_of(const Json& value);

// The line and column of a `parse` error about the text itself ("... at line 2
// column 5"); nothing for an error about the document's content (a repeated
// key, too deep a nesting).
std::optional<std::pair<std::size_t, std::size_t>> error_position(const AppError& error);

// Compact text of a generic value (keys in ascending byte order).
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// Kind of a value for error texts: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);

// Reads the members of one JSON object in the record's declared order. Every
// accessor returns the first error met: missing field, wrong kind, out of range.
// A repeat mark (Duplicates::MarkRepeats) opens as its "duplicate field `x`".
class ObjectReader {
public:
    // Fails unless `value` is an object: "invalid type: {}, expected {type_name}".
    static Result<ObjectReader> open(const Json& value, std::string_view type_name);
    // Also accepts the record as a JSON array of its field values in the order of
    // `fields` (its declared order): at least `min_fields` and at most
    // fields.size() values, else "invalid length 3, expected {type_name} with 4
    // elements". Key lookups then go by position; a key outside `fields`, or past
    // the end of a shorter array, is missing. `fields` must outlive the reader.
    static Result<ObjectReader> open_record(const Json& value, std::string_view type_name,
                                            std::span<const std::string_view> fields);
    static Result<ObjectReader> open_record(const Json& value, std::string_view type_name,
                                            std::span<const std::string_view> fields, std::size_t min_fields);

    bool has(std::string_view key) const;          // present, null included
    const Json* find(std::string_view key) const;  // null when missing

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const; // missing or null: nullopt
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::int64_t> i64(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    Result<double> f64(std::string_view key) const;
    Result<std::optional<double>> optional_f64(std::string_view key) const;
    Result<std::vector<std::string>> string_array(std::string_view key) const;
    // A present member (null included) or the missing-field error.
    Result<const Json*> required(std::string_view key) const;
    // A required member read with `read(const Json&) -> Result<T>`.
    template <class F>
    auto field(std::string_view key, F&& read) const -> std::invoke_result_t<F&, const Json&> {
        auto member = required(key);
        if (!member) return Err(std::move(member).error());
        return read(**member);
    }
    // An optional member: missing or null is nullopt, anything else goes to `read`.
    template <class F>
    auto optional_field(std::string_view key, F&& read) const
        -> Result<std::optional<typename std::invoke_result_t<F&, const Json&>::value_type>> {
        const Json* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        auto value = read(*member);
        if (!value) return Err(std::move(value).error());
        return std::move(*value);
    }

    // Refuses, in the object form, the first key (in byte order) that is not in
    // `known`: "unknown field `x`, expected one of `a`, `b`". For records that
    // must not silently drop what they do not understand.
    Result<void> refuse_unknown(std::span<const std::string_view> known) const;

    const Json& value() const { return *value_; }

private:
    explicit ObjectReader(const Json* value, std::span<const std::string_view> fields = {})
        : value_(value), fields_(fields) {}
    const Json* value_;
    std::span<const std::string_view> fields_;  // the positions of an array-form record
};

// A tagged record: `variant` indexes the variant names, `members` reads its fields.
struct Tagged {
    std::size_t variant;
    ObjectReader members;
};

// Reads a tagged record: an object whose `tag` member (wherever it stands; a
// repeated key is already refused by the parse) names the variant, or an array
// whose first element is the tag, followed by the variant's fields. Each entry
// of `fields` lists a variant's fields in declared order with the tag first; it
// must outlive the reader. Errors: missing tag, a tag that is not a string
// (invalid type), a tag outside `variants` (unknown variant listing them all),
// a wrong array length.
Result<Tagged> open_tagged(const Json& value, std::string_view type_name, std::string_view tag,
                           std::span<const std::string_view> variants,
                           std::span<const std::span<const std::string_view>> fields);

// An enumeration value: the exact string, or an object whose single key is that
// string with the value null. Gives the index in `names` (declaration order).
Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names);

// `read_variant` cast to an enumeration declared in the order of `names`.
template <class E>
Result<E> read_enum(const Json& v, std::span<const std::string_view> names) {
    auto index = read_variant(v, names);
    if (!index) return Err(std::move(index).error());
    return static_cast<E>(*index);
}

// Value-level readers used by ObjectReader and by readers of bare values.
Result<std::string> read_string(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::int64_t> read_i64(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<double> read_f64(const Json& v);

// A JSON array read element by element with `read_element(const Json&) -> Result<T>`;
// anything else: "invalid type: ..., expected a sequence".
template <class F>
auto read_array(const Json& v, F&& read_element)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Json&>::value_type>>;

// Parses `text` and reads the whole value with `read(const Json&) -> Result<T>`.
template <class F>
auto read_text(std::string_view text, F&& read, Duplicates duplicates = Duplicates::Refuse)
    -> std::invoke_result_t<F&, const Json&>;

// An optional written as its value or as null.
template <class J = Json, class T>
J nullable(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

// "missing field `name`", "invalid type: ..., expected ...", "unknown variant `x`, expected one of `a`, `b`".
AppError missing_field(std::string_view key);
AppError invalid_type(const Json& got, std::string_view expected);
AppError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
AppError unknown_variant(std::string_view got, std::span<const std::string_view> expected);
// "invalid value: integer `-1`, expected u64"; "invalid length 0, expected ..."; "duplicate field `x`";
// "unknown field `x`, expected one of `a`, `b`".
AppError invalid_value(const Json& got, std::string_view expected);
AppError invalid_length(std::size_t got, std::string_view expected);
AppError duplicate_field(std::string_view key);
AppError unknown_field(std::string_view key, std::span<const std::string_view> expected);

template <class F>
auto read_array(const Json& v, F&& read_element)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Json&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Json&>::value_type;
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto item = read_element(element);
        if (!item) return Err(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

template <class F>
auto read_text(std::string_view text, F&& read, Duplicates duplicates)
    -> std::invoke_result_t<F&, const Json&> {
    auto value = parse(text, duplicates);
    if (!value) return Err(std::move(value).error());
    return read(*value);
}

} // namespace tovalo::platform::json
