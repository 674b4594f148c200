// The two record-reading extensions of the strict reader: records given as an
// array of their field values, and parses that check but drop chosen values.
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tovalo::platform::json {
namespace {

// The order is part of the format: element i of an array form is read as the field named at
// position i, so moving a name changes which value it gets.
constexpr std::array<std::string_view, 3> kFields = {"name", "count", "note"};

struct Record {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;
};

// Reads both forms with the same calls, since open_record hides whether the members came by name
// or by position. The order of the reads decides which fault is reported when there are several. A
// lower min_fields lets an array leave out fields at its end; with 2, ["a", 5] is accepted and
// note stays empty.
Result<Record> read_record(const Json& value, std::size_t min_fields = kFields.size()) {
    const auto r = TRY(ObjectReader::open_record(value, "struct Record", kFields, min_fields));
    Record out;
    out.name = TRY(r.string("name"));
    out.count = TRY(r.u64("count"));
    out.note = TRY(r.optional_string("note"));
    return out;
}

// Gives the parse error, the record error or "<ok>", so the table below can compare strings only.
std::string error_of(std::string_view text, std::size_t min_fields = kFields.size()) {
    auto value = parse(text);
    if (!value) return value.error().detail();
    auto record = read_record(*value, min_fields);
    return record ? "<ok>" : record.error().detail();
}

TEST(JsonRecordForms, ArrayFormReadsFieldsByPosition) {
    auto record = read_record(*parse(R"(["a", 5, null])"));
    ASSERT_TRUE(record) << record.error().detail();
    EXPECT_EQ(record->name, "a");
    EXPECT_EQ(record->count, 5u);
    EXPECT_FALSE(record->note);

    // In the object form neither the order of members nor the unknown "extra" matters.
    auto object = read_record(*parse(R"({"note": "n", "count": 5, "name": "a", "extra": 1})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->note, "n");
}

TEST(JsonRecordForms, ArrayFormChecksItsLengthAndItsValues) {
    struct Case {
        std::string_view text;
        std::size_t min_fields;
        std::string_view error;
    };
    // The length is checked before the values. The message names one number when the minimum
    // equals the field count and a range such as "2 to 3" when it is lower. The object row has no
    // length to check and reports the member it lacks instead.
    const Case cases[] = {
        {R"(["a", 5])", 3, "invalid length 2, expected struct Record with 3 elements"},
        {R"(["a", 5, null, 1])", 3, "invalid length 4, expected struct Record with 3 elements"},
        {R"([])", 3, "invalid length 0, expected struct Record with 3 elements"},
        {R"(["a", 5])", 2, "<ok>"},
        {R"(["a"])", 2, "invalid length 1, expected struct Record with 2 to 3 elements"},
        {R"(["a", -5, null])", 3, "invalid value: integer `-5`, expected u64"},
        {R"([null, 5, null])", 3, "invalid type: null, expected a string"},
        {R"("a")", 3, "invalid type: string \"a\", expected struct Record"},
        {R"({"name": "a"})", 3, "missing field `count`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text, c.min_fields), c.error) << c.text;

    // One field is "1 element", as the agents' tools read it.
    constexpr std::array<std::string_view, 1> one = {"name"};
    auto single = ObjectReader::open_record(*parse("[]"), "struct Single", one);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().detail(), "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonRecordForms, DiscardingParseKeepsTheMarkerAndEverythingElse) {
    // Drops the member "payload" of the root object and the first element of a root array.
    const DiscardFilter drop_payload = [](std::span<const PathStep> path) {
        // A step is either an array index or a member key, so the index is tested before the key
        // is compared. Deeper values have longer paths and are not chosen on their own account.
        return path.size() == 1 && (path[0].index ? *path[0].index == 0 : path[0].key == "payload");
    };
    auto object = parse_discarding(R"({"keep": [1, {"x": 2}], "payload": {"big": [1, 2, 3], "s": "t"}})", drop_payload);
    ASSERT_TRUE(object) << object.error().detail();
    // The member remains in its object with a discarded marker as its value, so a reader can still
    // see that the key was there.
    EXPECT_TRUE((*object)["payload"].is_discarded());
    EXPECT_EQ((*object)["keep"], Json::parse(R"([1, {"x": 2}])"));

    auto array = parse_discarding(R"([[1, [2]], "kept"])", drop_payload);
    ASSERT_TRUE(array) << array.error().detail();
    // A dropped element keeps its place, which is why "kept" is still at index 1.
    EXPECT_TRUE((*array)[0].is_discarded());
    EXPECT_EQ((*array)[1], "kept");

    // Scalars are dropped too.
    auto scalar = parse_discarding(R"({"payload": 12, "keep": 1})", drop_payload);
    ASSERT_TRUE(scalar);
    EXPECT_TRUE((*scalar)["payload"].is_discarded());
}

TEST(JsonRecordForms, DiscardedValuesMustStillBeWellFormed) {
    // Chooses each direct child of the root, but not the root itself, whose path is empty.
    const DiscardFilter drop_all_below_root = [](std::span<const PathStep> path) { return path.size() == 1; };
    // Four of the faults lie inside the dropped value and one follows the closed root, so dropping
    // a value spares its storage but not its syntax check.
    for (std::string_view text : {R"({"payload": [1,]})", R"({"payload": {"a" 1}})", R"({"payload": "\x"})",
                                  R"({"payload": [1]} x)", R"({"payload": tru})"}) {
        EXPECT_FALSE(parse_discarding(text, drop_all_below_root)) << text;
    }
    // Repeats outside the dropped values are still refused.
    auto repeated = parse_discarding(R"({"payload": 1, "payload": 2})", drop_all_below_root);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().detail(), "duplicate field `payload`");
}

TEST(JsonRecordForms, DiscardedValuesCountTowardsTheNestingLimit) {
    const DiscardFilter drop_all_below_root = [](std::span<const PathStep> path) { return path.size() == 1; };
    // The root object is one level, so depth - 1 arrays are added: nested(128) has 127 of them and
    // just fits, nested(129) goes one level over.
    const auto nested = [](int depth) {
        return "{\"payload\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    EXPECT_TRUE(parse_discarding(nested(128), drop_all_below_root));
    auto deep = parse_discarding(nested(129), drop_all_below_root);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().detail(), "recursion limit exceeded");
}

TEST(JsonRecordForms, PathsNameKeysAndIndicesFromTheRoot) {
    std::vector<std::string> seen;
    // Returning false keeps each value, so the parser goes on into the children and the filter
    // sees their paths too.
    const DiscardFilter record_paths = [&](std::span<const PathStep> path) {
        std::string text;
        for (const auto& step : path) text += step.index ? "[" + std::to_string(*step.index) + "]" : "." + std::string(step.key);
        seen.push_back(text);
        return false;
    };
    ASSERT_TRUE(parse_discarding(R"({"a": [10, {"b": null}], "c": 1})", record_paths));
    // The order shows when the filter is asked: a container comes before its contents, scalars and
    // null are asked about as well, and the root comes first with an empty path.
    EXPECT_EQ(seen, (std::vector<std::string>{"", ".a", ".a[0]", ".a[1]", ".a[1].b", ".c"}));
}

} // namespace
} // namespace tovalo::platform::json
