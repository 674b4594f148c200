/*
 * Checks how an app-server answer carrying a range of command output becomes the chat's own result
 * type. One well-formed answer is the base of the tests; each changes a few fields and passes it
 * through a helper that asks for a fixed thread, turn, item and ordinal. The identity is compared
 * first and has one message for any mismatch, then the fields are checked one after another, so
 * the first bad one names the error. The values themselves pass through as they came.
 */
#include "agents/codex/timeline_loading/command_output_range.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tovalo::agents::codex::timeline_loading::command_output_range {
namespace {

using nlohmann::json;

json good_answer() {
    return json::parse(R"({"threadId": "th", "turnId": "tu", "itemId": "it", "updatedAtOrdinal": 7,
                           "offset": 10, "nextOffset": 14, "availableBytes": 20, "capturedComplete": false,
                           "dataBase64": "YWJjZA==", "extra": {"ignored": true}})");
}

// Fixes the requested identity at "th", "tu", "it" and 7, the one good_answer() carries, so a case
// turns into a mismatch just by changing the answer.
Result<chat::contracts::CommandOutputRangeResult> read(json answer) {
    return protocol_command_output_range_result(std::move(answer), "th", "tu", "it", 7);
}

TEST(ProtocolCommandOutputRange, CopiesTheRangeWithTheRequestedSource) {
    const auto result = read(good_answer());
    ASSERT_TRUE(result) << result.error().detail();
    // get_if yields null when the variant holds another kind of source, so the assertion has to
    // come before the dereference.
    const auto* source = std::get_if<chat::contracts::ProtocolOutputSource>(&result->source.source);
    ASSERT_TRUE(source);
    EXPECT_EQ(*source, (chat::contracts::ProtocolOutputSource{"th", "tu", "it", 7}));
    EXPECT_EQ(result->offset, 10U);
    EXPECT_EQ(result->next_offset, 14U);
    EXPECT_EQ(result->available_bytes, 20U);
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->data_base64, "YWJjZA==");

    // Neither decoded nor checked, and the numbers are not compared with each other.
    json odd = good_answer();
    odd["dataBase64"] = "";
    // The largest unsigned 64-bit value: it would not survive a detour through a signed integer or
    // a double. With nextOffset at 0 the range also runs backwards, and is accepted all the same.
    odd["offset"] = 18446744073709551615ULL;
    odd["nextOffset"] = 0;
    odd["capturedComplete"] = true;
    const auto empty = read(odd);
    ASSERT_TRUE(empty) << empty.error().detail();
    EXPECT_EQ(empty->data_base64, "");
    EXPECT_EQ(empty->offset, 18446744073709551615ULL);
    EXPECT_TRUE(empty->complete);

    json not_base64 = good_answer();
    not_base64["dataBase64"] = "%%%";
    ASSERT_TRUE(read(not_base64));
    EXPECT_EQ(read(not_base64)->data_base64, "%%%");

    // This helper reads availableBytes alone, without looking at the identity: 20 here, and an
    // error naming that field for an empty object below.
    EXPECT_EQ(required_output_u64(good_answer()), 20U);
}

TEST(ProtocolCommandOutputRange, RefusesAnAnswerThatDoesNotFit) {
    struct Case {
        const char* name;
        json patch;
        std::string message;
    };
    const std::string other_item = "Codex returned command output for a different item";
    // A wrong type in an identity field counts as a mismatch, not as an invalid field. Ids are
    // compared exactly, so "tu " with its trailing space is another turn. The row with two bad
    // offsets pins the order of the checks: offset is reported, nextOffset is not reached.
    const Case cases[] = {
        {"other item", {{"itemId", "it2"}}, other_item},
        {"other thread", {{"threadId", "th2"}}, other_item},
        {"other turn", {{"turnId", "tu "}}, other_item},
        {"other ordinal", {{"updatedAtOrdinal", 8}}, other_item},
        {"no ordinal", {{"updatedAtOrdinal", nullptr}}, other_item},
        {"ordinal as text", {{"updatedAtOrdinal", "7"}}, other_item},
        {"no item", {{"itemId", nullptr}}, other_item},
        {"negative offset", {{"offset", -1}}, "Codex returned invalid offset"},
        {"fractional offset", {{"offset", 1.5}}, "Codex returned invalid offset"},
        {"no offset", {{"offset", nullptr}}, "Codex returned invalid offset"},
        {"offset checked first", {{"offset", -1}, {"nextOffset", -1}}, "Codex returned invalid offset"},
        {"next offset", {{"nextOffset", "14"}}, "Codex returned invalid nextOffset"},
        {"available bytes", {{"availableBytes", -20}}, "Codex returned invalid availableBytes"},
        {"complete as text", {{"capturedComplete", "true"}}, "Codex returned invalid capturedComplete"},
        {"complete missing", {{"capturedComplete", nullptr}}, "Codex returned invalid capturedComplete"},
        {"data missing", {{"dataBase64", nullptr}}, "Codex returned invalid dataBase64"},
        {"data as number", {{"dataBase64", 5}}, "Codex returned invalid dataBase64"},
    };
    for (const auto& c : cases) {
        json answer = good_answer();
        // In a JSON merge patch a null removes the key. The nullptr rows therefore test an absent
        // field, while the other rows replace the value and leave the rest of the good answer in
        // place.
        answer.merge_patch(c.patch);
        const auto result = read(answer);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), ErrorKind::ExternalServiceError) << c.name;
        EXPECT_EQ(result.error().detail(), c.message) << c.name;
    }
    // An array has no fields to compare, so it fails the identity check with the usual message
    // rather than throwing.
    const auto not_object = read(json::array());
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().detail(), other_item);
    EXPECT_EQ(required_output_u64(json::object()).error().detail(), "Codex returned invalid availableBytes");
}

} // namespace
} // namespace tovalo::agents::codex::timeline_loading::command_output_range
