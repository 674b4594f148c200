#include "models/task_history.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::models {
namespace {

namespace pj = platform::json;

TEST(TaskHistoryJson, KeysInDeclaredOrderAndRoundTrip) {
    TaskHistoryState s;
    s.entries = {TaskHistoryEntry{"a", 1, std::nullopt, "set", 1, 1}, TaskHistoryEntry{"b", 2, "d", "undo", 2, 3}};
    s.current_index = 1;
    s.version = 4;
    s.checksum = std::string(64, 'f');
    EXPECT_EQ(to_json_text(s.entries[0]),
              R"({"value":"a","timestampMs":1,"deviceId":null,"opType":"set","sequenceNumber":1,"version":1})");
    const auto text = to_json_text(s);
    EXPECT_TRUE(text.starts_with(R"({"entries":[{"value":"a")")) << text;
    EXPECT_TRUE(text.ends_with(R"(],"currentIndex":1,"version":4,"checksum":")" + std::string(64, 'f') + "\"}"))
        << text;
    EXPECT_EQ(pj::read_text(text, read_task_history_state), s);
    EXPECT_EQ(read_task_history_state(to_json_value(s)), s);
}

TEST(TaskHistoryJson, MissingChecksumReadsAsEmpty) {
    auto s = pj::read_text(R"({"entries":[],"currentIndex":0,"version":1})", read_task_history_state);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->checksum, "");
}

TEST(TaskHistoryJson, Refusals) {
    EXPECT_EQ(pj::read_text(R"({"value":"a","timestampMs":1,"opType":"set","sequenceNumber":1})",
                            read_task_history_entry)
                  .error()
                  .detail(),
              "missing field `version`");
    EXPECT_EQ(pj::read_text(R"({"entries":[1],"currentIndex":0,"version":1,"checksum":""})", read_task_history_state)
                  .error()
                  .detail(),
              "invalid type: integer `1`, expected struct TaskHistoryEntry");
    EXPECT_EQ(pj::read_text(R"({"entries":[],"currentIndex":0,"version":1.0,"checksum":""})", read_task_history_state)
                  .error()
                  .detail(),
              "invalid type: floating point `1.0`, expected i64");
}

} // namespace
} // namespace tovalo::models
