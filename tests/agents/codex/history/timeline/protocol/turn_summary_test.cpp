/*
 * Checks how read_protocol_turn_summary turns a JSON value into a ProtocolTurnSummary or refuses
 * it with a message. Accepted inputs start from the four required members in kRequired, to which
 * summary_with adds the members under test. One test reads every field at its extreme values, one
 * compares absent and null optional fields with a default record, and a table pairs refused inputs
 * with the exact error text.
 */
#include "agents/codex/history/timeline/protocol/turn_summary.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tovalo::agents::codex::history::timeline::protocol {
namespace {

using nlohmann::json;

// Members only, without braces, so that the tests can put further members behind them.
constexpr const char* kRequired = R"("turnId": "t", "status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": 3)";

// `extra` is raw member text without a leading comma. When it is empty no comma is written,
// because {"turnId": "t", ...,} would not parse and json::parse would throw.
json summary_with(const std::string& extra) {
    return json::parse(std::string("{") + kRequired + (extra.empty() ? "" : ", " + extra) + "}");
}

TEST(ProtocolTurnSummaryRecord, ReadsEveryField) {
    // The numbers are the ends of their ranges and survive only if read as integers: a double
    // can't hold 18446744073709551615 exactly. The unknown member "somethingNew" must not cause a
    // refusal.
    const auto summary = read_protocol_turn_summary(summary_with(
        R"("error": {"message": "boom", "code": 7}, "startedAtMs": -9223372036854775808, "completedAtMs": 9223372036854775807,
           "durationMs": -5, "model": "gpt", "reasoningEffort": "high", "abortReason": "interrupted",
           "metadataAnchorItemId": "m", "terminalItemId": "e", "terminalItemUpdatedAtOrdinal": 18446744073709551615,
           "somethingNew": [1, 2])"));
    ASSERT_TRUE(summary) << summary.error().detail();
    EXPECT_EQ(summary->turn_id, "t");
    EXPECT_EQ(summary->status, "completed");
    ASSERT_TRUE(summary->error);
    EXPECT_EQ(summary->error->message, "boom");
    EXPECT_EQ(summary->started_at_ms, INT64_MIN);
    EXPECT_EQ(summary->completed_at_ms, INT64_MAX);
    EXPECT_EQ(summary->duration_ms, -5);
    EXPECT_EQ(summary->model, "gpt");
    EXPECT_EQ(summary->reasoning_effort, "high");
    EXPECT_EQ(summary->abort_reason, "interrupted");
    EXPECT_EQ(summary->start_item_id, "s");
    EXPECT_EQ(summary->start_item_updated_at_ordinal, 3U);
    EXPECT_EQ(summary->metadata_anchor_item_id, "m");
    EXPECT_EQ(summary->terminal_item_id, "e");
    EXPECT_EQ(summary->terminal_item_updated_at_ordinal, UINT64_MAX);
}

// Runs twice, with the optional members left out and with each of them null, and expects the same
// record both times.
TEST(ProtocolTurnSummaryRecord, OptionalFieldsAbsentOrNullAreEmpty) {
    for (const char* extra : {"", R"("error": null, "startedAtMs": null, "completedAtMs": null, "durationMs": null,
                                   "model": null, "reasoningEffort": null, "abortReason": null,
                                   "metadataAnchorItemId": null, "terminalItemId": null,
                                   "terminalItemUpdatedAtOrdinal": null)"}) {
        const auto summary = read_protocol_turn_summary(summary_with(extra));
        ASSERT_TRUE(summary) << extra;
        // Only the required fields are set. The comparison covers the whole record, so an optional
        // field filled by mistake fails it too.
        ProtocolTurnSummary expected;
        expected.turn_id = "t";
        expected.status = "completed";
        expected.start_item_id = "s";
        expected.start_item_updated_at_ordinal = 3;
        EXPECT_EQ(*summary, expected) << extra;
    }
}

TEST(ProtocolTurnSummaryRecord, RefusesWithTheReadersMessage) {
    struct Case {
        std::string element;
        std::string message;
    };
    // The wording depends on the kind of mistake. An integer outside the range is an "invalid
    // value", such as -5 for u64 or 9223372036854775808, one above the i64 maximum; 1.5 or null is
    // an "invalid type". Null is refused only for required members. Where several things are wrong
    // one message is given: without both `turnId` and `status` it names `turnId`, and {"turnId":
    // 5} reports the type although three members are missing. Arrays are refused even if their
    // elements follow the field order.
    const Case cases[] = {
        {R"({"status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": 3})", "missing field `turnId`"},
        {R"({"turnId": "t", "startItemId": "s", "startItemUpdatedAtOrdinal": 3})", "missing field `status`"},
        {R"({"startItemId": "s", "startItemUpdatedAtOrdinal": 3})", "missing field `turnId`"},
        {R"({"turnId": "t", "status": "completed", "startItemUpdatedAtOrdinal": 3})", "missing field `startItemId`"},
        {R"({"turnId": "t", "status": "completed", "startItemId": "s"})", "missing field `startItemUpdatedAtOrdinal`"},
        {R"({"turnId": "t", "status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": null})",
         "invalid type: null, expected u64"},
        {R"({"turnId": "t", "status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": -5})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"turnId": "t", "status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": 1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"turnId": null, "status": "completed", "startItemId": "s", "startItemUpdatedAtOrdinal": 3})",
         "invalid type: null, expected a string"},
        {R"({"turnId": 5})", "invalid type: integer `5`, expected a string"},
        {std::string("{") + kRequired + R"(, "durationMs": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        {std::string("{") + kRequired + R"(, "startedAtMs": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {std::string("{") + kRequired + R"(, "model": 5})", "invalid type: integer `5`, expected a string"},
        {std::string("{") + kRequired + R"(, "terminalItemUpdatedAtOrdinal": -1})",
         "invalid value: integer `-1`, expected u64"},
        {std::string("{") + kRequired + R"(, "error": {"code": 1}})", "missing field `message`"},
        {std::string("{") + kRequired + R"(, "error": ["boom"]})",
         "invalid type: sequence, expected struct ProtocolTurnError"},
        {R"(["t", "completed", null, null, null, null, null, null, null, "s", 3, null, null, null])",
         "invalid type: sequence, expected struct ProtocolTurnSummary"},
    };
    for (const auto& c : cases) {
        const auto summary = read_protocol_turn_summary(json::parse(c.element));
        // Stops the test here, since an accepted element has no error to read in the next check. A
        // wrong message alone lets the remaining rows run.
        ASSERT_FALSE(summary) << c.element;
        EXPECT_EQ(summary.error().detail(), c.message) << c.element;
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol
