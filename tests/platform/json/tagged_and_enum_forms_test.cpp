// Tagged records, enumeration values in their object form, unknown-key refusal
// and the error texts of the strict reader.
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::platform::json {
namespace {

constexpr std::array<std::string_view, 3> kColours{"red", "green", "light-blue"};
// A variant is known by its position here, and the same position in kShapeFields holds its field
// names, so the two lists must stay in step.
constexpr std::array<std::string_view, 2> kShapes{"dot", "line"};
// The tag is listed first because an array form starts with it. In ["line",1,2] the elements
// therefore match shape, from and to.
constexpr std::array<std::string_view, 2> kDotFields{"shape", "size"};
constexpr std::array<std::string_view, 3> kLineFields{"shape", "from", "to"};
// Spans allow lists of different lengths, 2 and 3, in one array. They only refer to the constants
// above and own nothing.
constexpr std::array<std::span<const std::string_view>, 2> kShapeFields{std::span<const std::string_view>(kDotFields),
                                                                        std::span<const std::string_view>(kLineFields)};

// "dot:3", "line:1-2", or the error text.
std::string read_shape(std::string_view text) {
    auto value = parse(text);
    if (!value) return value.error().detail();
    // Picks the variant from the tag and gives back its index with a reader for its members,
    // whichever form the text had.
    auto tagged = open_tagged(*value, "enum Shape", "shape", kShapes, kShapeFields);
    if (!tagged) return tagged.error().detail();
    // Index 0 is "dot". An unknown tag has already failed above, so what remains can only be
    // "line".
    if (tagged->variant == 0) {
        auto size = tagged->members.u64("size");
        return size ? "dot:" + std::to_string(*size) : size.error().detail();
    }
    auto from = tagged->members.u64("from");
    if (!from) return from.error().detail();
    auto to = tagged->members.u64("to");
    if (!to) return to.error().detail();
    return "line:" + std::to_string(*from) + "-" + std::to_string(*to);
}

TEST(JsonTaggedForms, TagAnywhereOrFirstInArray) {
    // The tag may stand after the members it governs, so it is found before they are read. Members
    // that belong to another shape are ignored, as "size" is for a line. Array lengths include the
    // tag: ["dot",4,5] has three elements where two are expected, and an empty array has no tag to
    // choose a length by.
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {R"({"shape":"dot","size":3})", "dot:3"},
        {R"({"size":3,"shape":"dot"})", "dot:3"},
        {R"({"from":1,"to":2,"shape":"line","size":9})", "line:1-2"},
        {R"(["line",1,2])", "line:1-2"},
        {R"(["dot",4])", "dot:4"},
        {R"({"shape":"dot","shape":"dot","size":3})", "duplicate field `shape`"},
        {R"({"size":3})", "missing field `shape`"},
        {R"({"shape":"square"})", "unknown variant `square`, expected `dot` or `line`"},
        {R"({"shape":7})", "invalid type: integer `7`, expected a variant name"},
        {R"({"shape":"line","from":1})", "missing field `to`"},
        {R"([])", "invalid length 0, expected enum Shape with its tag first"},
        {R"(["dot",4,5])", "invalid length 3, expected enum Shape with 2 elements"},
        {R"("dot")", "invalid type: string \"dot\", expected enum Shape"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_shape(c.text), c.expected) << c.text;
}

TEST(JsonTaggedForms, EnumerationStringOrSingleKeyObjectWithNull) {
    // An object counts as a variant name only with a single key whose value is null. Other objects
    // are refused for their type before a name is looked up, so {"green":1} is not reported as an
    // unknown variant. Names are compared with case, hence the refusal of "Green".
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {R"("green")", "1"},
        {R"({"light-blue":null})", "2"},
        {R"({"green":1})", "invalid type: map, expected a variant name"},
        {R"({"green":null,"red":null})", "invalid type: map, expected a variant name"},
        {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `light-blue`"},
        {R"({"blue":null})", "unknown variant `blue`, expected one of `red`, `green`, `light-blue`"},
        {R"(null)", "invalid type: null, expected a variant name"},
    };
    for (const auto& c : cases) {
        auto index = read_variant(*parse(c.text), kColours);
        // The result is the position in kColours, so "light-blue" gives 2.
        EXPECT_EQ(index ? std::to_string(*index) : index.error().detail(), c.expected) << c.text;
    }
}

TEST(JsonTaggedForms, UnknownKeysRefusedOnlyWhenAsked) {
    constexpr std::array<std::string_view, 2> known{"a", "b"};
    // Two keys are unknown, and "zz" comes first in the text, but the error names "c": members are
    // visited in sorted key order.
    auto value = *parse(R"({"a":1,"zz":2,"c":3})");
    auto reader = *ObjectReader::open(value, "struct R");
    auto refused = reader.refuse_unknown(known);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "unknown field `c`, expected `a` or `b`");
    // Only keys outside the list are refused. The absent "a" and the null "b" are no concern of
    // this check.
    EXPECT_TRUE(ObjectReader::open(*parse(R"({"b":null})"), "struct R")->refuse_unknown(known));
}

TEST(JsonTaggedForms, ErrorTexts) {
    // These functions build an error without a parse, so other readers can report in the same
    // words.
    EXPECT_EQ(invalid_value(Json(-1), "u64").detail(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(invalid_length(2, "a pair").detail(), "invalid length 2, expected a pair");
    EXPECT_EQ(duplicate_field("kind").detail(), "duplicate field `kind`");
}

} // namespace
} // namespace tovalo::platform::json
