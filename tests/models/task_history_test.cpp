/*
 * Checks how a task history state and its entries are written as JSON and read back. One sample
 * state is written out, compared with exact text, and read again from both the text and the JSON
 * value. The remaining tests feed hand-written text to the entry reader and the state reader:
 * optional keys left out, arrays in place of objects, and input that must be refused with an exact
 * message.
 */
#include "models/task_history.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::models {
namespace {

namespace pj = platform::json;

TaskHistoryState sample_state() {
    TaskHistoryState s;
    // The two entries are opposites in their optionals: the first has no device id but an op type,
    // the second a device id but no op type. Each optional is thus written once as null and once
    // as a string.
    s.entries = {TaskHistoryEntry{"a", 1, std::nullopt, "set", 1, 1},
                 TaskHistoryEntry{"b", 2, "d", std::nullopt, 2, 3}};
    s.current_index = 1;
    s.version = 4;
    s.checksum = std::string(64, 'f');
    return s;
}

TEST(TaskHistoryJson, WritesEveryKeySortedAndRoundTrips) {
    const auto s = sample_state();
    // Keys come out in alphabetical order, not in member order, and an empty optional is written
    // as null rather than left out. Comparing the whole string pins both.
    EXPECT_EQ(to_json_text(s.entries[0]),
              R"({"deviceId":null,"opType":"set","sequenceNumber":1,"timestampMs":1,"value":"a","version":1})");
    EXPECT_EQ(to_json_text(s.entries[1]),
              R"({"deviceId":"d","opType":null,"sequenceNumber":2,"timestampMs":2,"value":"b","version":3})");
    const auto text = to_json_text(s);
    // Only the two ends are compared here, because the text of each entry was checked above. The
    // ends show that checksum sorts first and version last.
    EXPECT_TRUE(text.starts_with(R"({"checksum":")" + std::string(64, 'f') + R"(","currentIndex":1,"entries":[{)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(}],"version":4})")) << text;
    EXPECT_EQ(pj::read_text(text, read_task_history_state), s);
    EXPECT_EQ(read_task_history_state(to_json_value(s)), s);
}

TEST(TaskHistoryJson, OptionalKeysMayBeMissingOrNull) {
    const auto missing = pj::read_text(R"({"value":"a","timestampMs":1,"sequenceNumber":2,"version":3})",
                                       read_task_history_entry);
    ASSERT_TRUE(missing) << missing.error().to_string();
    EXPECT_EQ(*missing, (TaskHistoryEntry{"a", 1, std::nullopt, std::nullopt, 2, 3}));
    const auto null = pj::read_text(
        R"({"value":"a","timestampMs":1,"deviceId":null,"opType":null,"sequenceNumber":2,"version":3,"x":1})",
        read_task_history_entry);
    // The second text also carries the unknown key x, which the reader must skip, so both texts
    // give the same entry.
    EXPECT_EQ(null, missing);
}

TEST(TaskHistoryJson, ArrayFormInDeclaredOrder) {
    const auto entry = pj::read_text(R"(["a",1,"dev",null,2,3])", read_task_history_entry);
    ASSERT_TRUE(entry) << entry.error().to_string();
    EXPECT_EQ(*entry, (TaskHistoryEntry{"a", 1, "dev", std::nullopt, 2, 3}));
    // The outer array holds entries, current index, version and checksum, in that order, so 0 is
    // the index and 5 the version.
    const auto state = pj::read_text(R"([[["a",1,null,"set",2,3]],0,5,""])", read_task_history_state);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->entries.size(), 1u);
    EXPECT_EQ(state->entries[0].op_type, "set");
    EXPECT_EQ(state->version, 5);
    EXPECT_EQ(state->checksum, "");
}

TEST(TaskHistoryJson, EmptyChecksumIsAccepted) {
    auto s = pj::read_text(R"({"entries":[],"currentIndex":0,"version":1,"checksum":""})", read_task_history_state);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->checksum, "");
}

TEST(TaskHistoryJson, Refusals) {
    struct Case {
        const char* text;
        // Picks the reader: true reads the text as a whole state, false as a single entry.
        bool state;
        const char* detail;
    };
    // Each text breaks one rule. A checksum of null is told apart from a missing one, 1.0 is not
    // taken as an integer although it is whole, and an array of 5 elements is too short for an
    // entry even though its optionals are given as null.
    const Case cases[] = {
        {R"({"value":"a","timestampMs":1,"opType":"set","sequenceNumber":1})", false, "missing field `version`"},
        {R"({"entries":[],"currentIndex":0,"version":1})", true, "missing field `checksum`"},
        {R"({"entries":[],"currentIndex":0,"version":1,"checksum":null})", true,
         "invalid type: null, expected a string"},
        {R"({"entries":[],"currentIndex":0,"currentIndex":0,"version":1,"checksum":""})", true,
         "duplicate field `currentIndex`"},
        {R"({"entries":[1],"currentIndex":0,"version":1,"checksum":""})", true,
         "invalid type: integer `1`, expected struct TaskHistoryEntry"},
        {R"("state")", true, "invalid type: string \"state\", expected struct TaskHistoryState"},
        {R"({"entries":[],"currentIndex":0,"version":1.0,"checksum":""})", true,
         "invalid type: floating point `1.0`, expected i64"},
        {R"(["a",1,null,null,2])", false, "invalid length 5, expected struct TaskHistoryEntry with 6 elements"},
    };
    for (const auto& c : cases) {
        const auto detail = c.state ? pj::read_text(c.text, read_task_history_state).error().detail()
                                    : pj::read_text(c.text, read_task_history_entry).error().detail();
        EXPECT_EQ(detail, c.detail) << c.text;
    }
}

} // namespace
} // namespace tovalo::models
