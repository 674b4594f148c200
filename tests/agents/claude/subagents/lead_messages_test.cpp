// The lead agent's messages to its subagents: waits, reads and new messages.
#include "agents/claude/subagents/lead_messages.hpp"

#include "agents/claude/subagents/live.hpp"
#include "platform/async/clock.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::claude::subagents::lead_messages {
namespace {

using json = nlohmann::json;

// Two seconds past 2023-11-14T22:13:20Z.
constexpr std::int64_t kLeadNow = 1'700'000'002'000;

// Each test starts with one addressable subagent, agent-1, started by tool-1 in a running turn.
// The tests then pass messages to LeadMessages by hand, with their own times.
class ClaudeLeadMessages : public ::testing::Test {
protected:
    // The live state is reached by session id outside the run object, so it is cleared before and
    // after each test to keep one test from seeing another's agents.
    void SetUp() override {
        live::reset_for_tests();
        run.task_event(json{{"type", "system"},
                            {"subtype", "task_started"},
                            {"task_id", "agent-1"},
                            {"task_type", "local_agent"},
                            {"tool_use_id", "tool-1"}},
                       1);
        // Started without a tool use: not a subagent lead messages go to.
        run.task_event(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "loose"}, {"task_type", "local_agent"}},
                       1);
    }
    void TearDown() override {
        run.end();
        live::reset_for_tests();
    }

    // Builds a lead message with one SendMessage call per recipient. The text block in front makes
    // sure that content other than tool calls is passed over.
    static json lead(std::vector<std::string> recipients) {
        json content = json::array({{{"type", "text"}, {"text", "sending"}}});
        for (auto& to : recipients) {
            content.push_back({{"type", "tool_use"}, {"name", "SendMessage"}, {"input", {{"to", to}, {"message", "hi"}}}});
        }
        return json{{"type", "assistant"}, {"message", {{"content", content}}}};
    }
    // The smallest message that a read accepts; the cases of WhatAReadKeeps each spoil one part of
    // it.
    static json coordinator(std::string uuid, std::string timestamp) {
        return json{{"type", "user"}, {"origin", {{"kind", "coordinator"}}}, {"timestamp", timestamp}, {"uuid", uuid}};
    }

    // Must stay declared before the run, which takes the clock when it is constructed; members are
    // initialised in the order of their declaration.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    live::RunSubagents run{"lead-session", clock};
    LeadMessages leads;
};

TEST_F(ClaudeLeadMessages, OnlyMessagesToSubagentsOfThisTurnWait) {
    // An unknown name, a task without a tool use, and two blank recipients: none of them may start
    // a wait.
    leads.observe_lead(lead({"someone-else", "loose", " ", ""}), run, kLeadNow);
    EXPECT_TRUE(leads.waiting.empty());

    // A message with a parent tool use was written by a subagent, not by the lead, so it starts no
    // wait even with a valid recipient.
    json from_subagent = lead({"agent-1"});
    from_subagent["parent_tool_use_id"] = "tool-1";
    leads.observe_lead(from_subagent, run, kLeadNow);
    EXPECT_TRUE(leads.waiting.empty());

    json wrong_name = lead({});
    wrong_name["message"]["content"].push_back({{"type", "tool_use"}, {"name", "Task"}, {"input", {{"to", "agent-1"}}}});
    leads.observe_lead(wrong_name, run, kLeadNow);
    EXPECT_TRUE(leads.waiting.empty());

    // A null parent means the same as no parent. The recipient is trimmed before it is looked up,
    // so the wait is stored under agent-1.
    json explicit_null = lead({" agent-1 "});
    explicit_null["parent_tool_use_id"] = nullptr;
    leads.observe_lead(explicit_null, run, kLeadNow);
    EXPECT_EQ(leads.waiting.at("agent-1"), (Waiting{.sent = 1, .since = kLeadNow, .reads_left = 3}));
}

TEST_F(ClaudeLeadMessages, ReadsFindEachMessageOnce) {
    leads.observe_lead(lead({"agent-1"}), run, kLeadNow);
    // A second message adds to the same wait. The time stays that of the first one, so a read
    // still accepts answers saved since then.
    leads.observe_lead(lead({"agent-1"}), run, kLeadNow + 500);
    EXPECT_EQ(leads.waiting.at("agent-1"), (Waiting{.sent = 2, .since = kLeadNow, .reads_left = 3}));

    // c1 was saved half a second before kLeadNow and still counts, because a read allows some time
    // before the wait began. It uses up one of the two messages sent.
    const json answer = {{"messages", json::array({coordinator("c1", "2023-11-14T22:13:21.500Z"),
                                                  json{{"type", "assistant"}, {"uuid", "x"}}})}};
    const auto first = leads.take_new("agent-1", answer);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["uuid"], "c1");
    EXPECT_EQ(leads.waiting.at("agent-1").sent, 1u);

    // The uuid is remembered, so reading the same answer again returns nothing and does not lower
    // the count.
    EXPECT_TRUE(leads.take_new("agent-1", answer).empty());
    EXPECT_EQ(leads.waiting.at("agent-1").sent, 1u);

    // c1 is known by its uuid even though its timestamp differs now. The time of c2 has an offset
    // and equals 22:13:22Z. It is the second of two messages, so the count reaches zero and the
    // wait is removed.
    const json both = {{"messages", json::array({coordinator("c1", "2023-11-14T22:13:21Z"),
                                                coordinator("c2", "2023-11-14T23:13:22+01:00")})}};
    const auto second = leads.take_new("agent-1", both);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["uuid"], "c2");
    EXPECT_FALSE(leads.waiting.contains("agent-1"));
    EXPECT_TRUE(leads.take_new("agent-1", both).empty());  // no wait, nothing read
}

TEST_F(ClaudeLeadMessages, WhatAReadKeeps) {
    struct Case {
        const char* what;
        json message;
        bool kept;
    };
    // The wait starts at 22:13:22, so the earliest time kept is 22:12:22, that second included.
    // The other rejected cases have a good time or no offset to place it with, and differ from a
    // valid message in one field.
    const Case cases[] = {
        {"59 s before the lead message", coordinator("a", "2023-11-14T22:12:23Z"), true},
        {"exactly 60 s before", coordinator("b", "2023-11-14T22:12:22Z"), true},
        {"61 s before", coordinator("c", "2023-11-14T22:12:21Z"), false},
        {"without uuid", json{{"type", "user"}, {"origin", {{"kind", "coordinator"}}}, {"timestamp", "2023-11-14T22:13:22Z"}},
         false},
        {"a uuid that is no string", [] { json m = coordinator("d", "2023-11-14T22:13:22Z"); m["uuid"] = 5; return m; }(), false},
        {"no offset", coordinator("e", "2023-11-14T22:13:22"), false},
        {"not from the coordinator", [] { json m = coordinator("f", "2023-11-14T22:13:22Z"); m["origin"]["kind"] = "human"; return m; }(),
         false},
        {"no origin", [] { json m = coordinator("g", "2023-11-14T22:13:22Z"); m.erase("origin"); return m; }(), false},
        {"not a user message", [] { json m = coordinator("h", "2023-11-14T22:13:22Z"); m["type"] = "assistant"; return m; }(), false},
    };
    for (const auto& c : cases) {
        // A new object per case, so neither a remembered uuid nor a leftover wait can affect the
        // next one.
        LeadMessages fresh;
        fresh.observe_lead(lead({"agent-1"}), run, kLeadNow);
        const auto kept = fresh.take_new("agent-1", json{{"messages", json::array({c.message})}});
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.what;
        // One message was sent, so keeping one ends the wait and rejecting it leaves the wait in
        // place.
        EXPECT_EQ(fresh.waiting.contains("agent-1"), !c.kept) << c.what;
    }
}

TEST_F(ClaudeLeadMessages, AnAnswerWithoutMessagesKeepsNothingAndLeavesTheWait) {
    leads.observe_lead(lead({"agent-1"}), run, kLeadNow);
    const Waiting before = leads.waiting.at("agent-1");
    // An object without the field, a field that is no array, null, and a bare array. None may
    // throw, and the wait must stay equal in count, time and reads left.
    for (const json& answer : {json::object(), json{{"messages", "none"}}, json(nullptr), json::array()}) {
        EXPECT_TRUE(leads.take_new("agent-1", answer).empty()) << answer.dump();
        EXPECT_EQ(leads.waiting.at("agent-1"), before) << answer.dump();
    }
}

TEST_F(ClaudeLeadMessages, ThreeReadsPerLeadMessageAndNoneForStreamEvents) {
    const json message = {{"type", "assistant"}, {"parent_tool_use_id", "tool-1"}};
    const json stream = {{"type", "stream_event"}, {"parent_tool_use_id", "tool-1"}};
    EXPECT_FALSE(leads.wants_read("agent-1", message));  // nothing sent yet

    leads.observe_lead(lead({"agent-1"}), run, kLeadNow);
    // Stream events are refused without using up a read. They are mixed in between the three
    // successful reads to show that the allowance stays the same.
    EXPECT_FALSE(leads.wants_read("agent-1", stream));
    EXPECT_TRUE(leads.wants_read("agent-1", message));
    EXPECT_FALSE(leads.wants_read("agent-1", stream));
    EXPECT_TRUE(leads.wants_read("agent-1", message));
    EXPECT_TRUE(leads.wants_read("agent-1", message));
    EXPECT_FALSE(leads.wants_read("agent-1", stream));
    EXPECT_TRUE(leads.waiting.contains("agent-1"));
    // Asking once more after the last read gives up: the answer is no and the wait is dropped.
    // Until then the wait remains, even with no reads left.
    EXPECT_FALSE(leads.wants_read("agent-1", message));  // the fourth
    EXPECT_FALSE(leads.waiting.contains("agent-1"));

    leads.observe_lead(lead({"agent-1"}), run, kLeadNow);
    EXPECT_TRUE(leads.wants_read("agent-1", message));
    // One read was used, leaving two. The new message sets the allowance back to three instead of
    // adding three, and again keeps the first time.
    leads.observe_lead(lead({"agent-1"}), run, kLeadNow + 1);  // three more reads
    EXPECT_EQ(leads.waiting.at("agent-1"), (Waiting{.sent = 2, .since = kLeadNow, .reads_left = 3}));
}

TEST_F(ClaudeLeadMessages, SavedAtIsTheTimestampInMilliseconds) {
    // Digits beyond the milliseconds are cut off, not rounded: .1239 gives 123. Times before 1970
    // give negative values, and a timestamp that is a number is not accepted.
    EXPECT_EQ(saved_at(json{{"timestamp", "2023-11-14T22:13:20.1239Z"}}), 1'700'000'000'123);
    EXPECT_EQ(saved_at(json{{"timestamp", "1969-12-31T23:59:59Z"}}), -1000);
    EXPECT_EQ(saved_at(json{{"timestamp", 1700000000}}), std::nullopt);
    EXPECT_EQ(saved_at(json::object()), std::nullopt);
    EXPECT_EQ(saved_at(json{{"timestamp", "yesterday"}}), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::claude::subagents::lead_messages
