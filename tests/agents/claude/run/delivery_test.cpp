// Evidence of delivery in the Claude host's output, the transcript check
// schedule, and the rules of the turn's ending that read result messages.
#include "agents/claude/run/delivery.hpp"
#include "agents/claude/run/turn/ending.hpp"

#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::delivery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Time = platform::async::Clock::MonoTime;

// The two ids play different parts: Claude's output names a message by its native message id,
// while Messages looks up, returns and removes entries by operation id. Keeping them distinct in
// the tests exposes a mix-up.
runtime::storage::ClaudeOperation operation(const std::string& id, const std::string& message_id) {
    runtime::storage::ClaudeOperation op;
    op.operation_id = id;
    op.native_message_id = message_id;
    op.run_id = "run-1";
    return op;
}

// Times are passed in explicitly, so the schedule can be tested to the millisecond without
// sleeping.
const Time t0 = Time{} + 100s;

// The run's own message "op-own" and one joined message "op-j" (id "m-j").
Messages own_and_joined() {
    // The own message must come first: tests read it as entry 0, and checks due at the same time
    // are handed out in this order. The boolean marks a joined message, which is what
    // take_joined() goes by. Neither entry has a check due at the start.
    Messages messages;
    messages.push(Waiting{operation("op-own", "m-own"), std::nullopt, false, WaitingState::Waiting});
    messages.push(Waiting{operation("op-j", "m-j"), std::nullopt, true, WaitingState::Waiting});
    return messages;
}

// A joined message becomes Seen only when the output names its id. For command_lifecycle messages
// only command_uuid counts, and only with state started or completed; for the other types
// user_message_uuid or the user_message_uuids list counts, except in thinking_tokens messages,
// which prove nothing.
TEST(ClaudeDeliveryEvidence, WhatCountsAsEvidenceForAJoinedMessage) {
    struct Case {
        const char* name;
        json message;
        WaitingState expected;
        // Separate from the state because a lead reply does not name the message, yet makes a look
        // at the transcript worthwhile: the entry stays Waiting but gets a check. A reply with a
        // parent tool use id comes from a subagent and triggers none.
        bool check_due;
    } cases[] = {
        {"user_message_uuid", json{{"type", "user"}, {"user_message_uuid", "m-j"}}, WaitingState::Seen, true},
        {"in user_message_uuids", json{{"type", "system"}, {"user_message_uuids", json::array({"x", "m-j"})}},
         WaitingState::Seen, true},
        {"command started", json{{"type", "command_lifecycle"}, {"command_uuid", "m-j"}, {"state", "started"}},
         WaitingState::Seen, true},
        {"command completed", json{{"type", "command_lifecycle"}, {"command_uuid", "m-j"}, {"state", "completed"}},
         WaitingState::Seen, true},
        {"command failed", json{{"type", "command_lifecycle"}, {"command_uuid", "m-j"}, {"state", "failed"}},
         WaitingState::Waiting, false},
        {"lifecycle naming it as user message",
         json{{"type", "command_lifecycle"}, {"user_message_uuid", "m-j"}, {"state", "started"}},
         WaitingState::Waiting, false},
        {"thinking tokens", json{{"type", "system"}, {"subtype", "thinking_tokens"}, {"user_message_uuid", "m-j"}},
         WaitingState::Waiting, false},
        {"numeric uuids", json{{"type", "system"}, {"user_message_uuids", json::array({1, 2})}}, WaitingState::Waiting,
         false},
        {"another id", json{{"type", "user"}, {"user_message_uuid", "m-other"}}, WaitingState::Waiting, false},
        {"a lead reply", json{{"type", "assistant"}}, WaitingState::Waiting, true},
        {"a lead reply with null parent", json{{"type", "assistant"}, {"parent_tool_use_id", nullptr}},
         WaitingState::Waiting, true},
        {"a subagent reply", json{{"type", "assistant"}, {"parent_tool_use_id", "tool-1"}}, WaitingState::Waiting,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each row, since observe() changes the entries and a Seen state would carry
        // over into the next case.
        auto messages = own_and_joined();
        messages.observe(c.message, t0);
        // Any output is evidence for the run's own message.
        EXPECT_EQ(messages.entries()[0].state, WaitingState::Seen);
        // The check is due at the moment of the evidence itself, with no delay.
        EXPECT_EQ(messages.entries()[0].check_at, t0);
        EXPECT_EQ(messages.entries()[1].state, c.expected);
        EXPECT_EQ(messages.entries()[1].check_at.has_value(), c.check_due);
    }
}

TEST(ClaudeDeliveryEvidence, ALeadReplyTriggersOneCheckUntilNewEvidence) {
    auto messages = own_and_joined();
    messages.observe(json{{"type", "assistant"}}, t0);
    EXPECT_EQ(messages.take_due(t0), "op-own");  // the earlier entry first
    EXPECT_EQ(messages.take_due(t0), "op-j");
    // Taking a check uses it up, so asking again at the same time returns nothing until a check is
    // scheduled anew.
    EXPECT_EQ(messages.take_due(t0), std::nullopt);
    // Neither check found them: the own message is seen and checked again a
    // second later; the waiting joined one is not.
    messages.check_found_nothing("op-own", t0);
    // A Waiting entry gets no retry, because nothing has shown yet that Claude received it;
    // without this rule the transcript would be read every second for a message that may still be
    // queued.
    messages.check_found_nothing("op-j", t0);
    EXPECT_EQ(messages.find("op-own")->check_at, t0 + 1s);
    EXPECT_EQ(messages.find("op-j")->check_at, std::nullopt);
    // The earliest check over the entries; op-j has none and does not count.
    EXPECT_EQ(messages.next_check(), t0 + 1s);
    // The due time is inclusive: nothing at 999 ms, but op-own at exactly one second.
    EXPECT_EQ(messages.take_due(t0 + 999ms), std::nullopt);
    EXPECT_EQ(messages.take_due(t0 + 1s), "op-own");
    // New evidence for the joined one makes it seen with a fresh check.
    messages.observe(json{{"type", "user"}, {"user_message_uuid", "m-j"}}, t0 + 2s);
    EXPECT_EQ(messages.find("op-j")->state, WaitingState::Seen);
    // The check is set to the time of the new evidence, even though the earlier check of op-j had
    // found nothing.
    EXPECT_EQ(messages.find("op-j")->check_at, t0 + 2s);
}

TEST(ClaudeDeliveryEvidence, CancelledEntriesAreSkippedAndTakeJoinedKeepsTheOwnMessage) {
    auto messages = own_and_joined();
    // Pushed as already cancelled, so that the message naming "m-k" below would revive it if
    // observe() did not skip such entries.
    messages.push(Waiting{operation("op-k", "m-k"), std::nullopt, true, WaitingState::Cancelled});
    messages.observe(json{{"type", "user"}, {"user_message_uuid", "m-k"}}, t0);
    EXPECT_EQ(messages.find("op-k")->state, WaitingState::Cancelled);
    EXPECT_EQ(messages.find("op-k")->check_at, std::nullopt);
    auto joined = messages.take_joined();
    // Cancelled entries are handed over too, in the order they were pushed. A caller that must not
    // act on them cannot tell from the returned operations alone, as these come without the
    // waiting state.
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[0].operation_id, "op-j");
    EXPECT_EQ(joined[1].operation_id, "op-k");
    ASSERT_EQ(messages.entries().size(), 1u);
    EXPECT_EQ(messages.entries()[0].operation.operation_id, "op-own");
    EXPECT_TRUE(messages.remove("op-own"));
    // The return value tells whether an entry was there, so removing twice is harmless.
    EXPECT_FALSE(messages.remove("op-own"));
}

// The sources are tried in order. String entries of "errors" are joined by newlines and others
// skipped, so "a", 1, "b" gives "a\nb". If that leaves no text, "result" is used with its
// whitespace untouched, unless it is blank, and then a fixed sentence applies. The last row spells
// that sentence out, so rewording the constant fails here.
TEST(ClaudeTurnEnding, TheFailureTextOfAResult) {
    struct Case {
        const char* name;
        json result;
        std::string expected;
    } cases[] = {
        {"errors joined", json{{"errors", json::array({"a", 1, "b"})}, {"result", "r"}}, "a\nb"},
        {"empty errors", json{{"errors", json::array()}, {"result", "  the result "}}, "  the result "},
        {"errors without text", json{{"errors", json::array({1})}, {"result", "r"}}, "r"},
        {"blank result", json{{"result", " \n"}}, std::string(turn::ending::kClaudeRunIncomplete)},
        {"nothing", json::object(), "Claude could not complete this run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(turn::ending::result_failure(c.result), c.expected);
    }
}

TEST(ClaudeTurnEnding, ASuccessfulTurnResult) {
    // Meets all the conditions at once; the cases below change one member each, so a wrong answer
    // points to a single condition.
    const json success{{"type", "result"}, {"is_error", false}, {"subtype", "success"}, {"stop_reason", "end_turn"}};
    EXPECT_TRUE(turn::ending::is_successful_turn_result(success));
    auto changed = [&](const char* key, json value) {
        // A discarded value erases the key, which keeps null free for the parent_tool_use_id case.
        auto m = success;
        if (value.is_discarded()) m.erase(key);
        else m[key] = std::move(value);
        return m;
    };
    // is_error must be present and be the boolean false. A missing member or the number 0 is not
    // taken as success, so an incomplete result cannot end a turn as completed.
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("is_error", json(json::value_t::discarded))));
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("is_error", true)));
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("is_error", 0)));
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("stop_reason", "max_tokens")));
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("subtype", "error")));
    EXPECT_FALSE(turn::ending::is_successful_turn_result(changed("parent_tool_use_id", "tool-1")));
    // Null means the same as no parent: the result belongs to the lead, not to a subagent.
    EXPECT_TRUE(turn::ending::is_successful_turn_result(changed("parent_tool_use_id", nullptr)));
}

TEST(ClaudeTurnEnding, TheTerminalEventAndAnEarlierDelivery) {
    tovalo::testing::TempDir dir;
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    chat::send::ChatSendRequest request;
    request.session_id = "session-1";
    request.operation_id = "op-1";
    request.run_id = "run-1";
    request.app = app;
    const auto op = operation("op-1", "m-1");
    // The abort flag outranks the error text: a run that was stopped is reported as aborted even
    // if an error came along with it. Without the flag, an error gives "failed" and its absence
    // "completed".
    auto aborted = turn::ending::terminal_event(request, op, true, std::string("ignored"), 5);
    EXPECT_EQ(aborted["event"], "aborted");
    auto failed = turn::ending::terminal_event(request, op, false, std::string("it broke"), 5);
    EXPECT_EQ(failed["event"], "failed");
    EXPECT_EQ(failed["error"], "it broke");
    auto completed = turn::ending::terminal_event(request, op, false, std::nullopt, 5);
    EXPECT_EQ(completed["event"], "completed");
    // The turn id is the operation's native message id, not its operation id.
    EXPECT_EQ(completed["turnId"], "m-1");
    EXPECT_EQ(completed["threadId"], nullptr);
    EXPECT_EQ(completed["operationId"], "op-1");

    chat::contracts::ChatSendResult earlier;
    earlier.status = chat::contracts::ChatSendStatus::Sent;
    earlier.turn_id = "m-0";
    // The earlier result comes back unchanged, and a completed event is emitted on the way. That
    // event must name the earlier turn "m-0" but the current run "run-1", because whoever waits
    // for this run would otherwise not see it end.
    EXPECT_EQ(turn::ending::delivered_by_earlier_run(request, earlier), earlier);
    bool reported = false;
    for (const auto& emit : app->emitted()) {
        // With exceptions turned off, a payload that is not JSON parses to a discarded value. The
        // is_object() test then skips it, and has to come first because value() throws on anything
        // but an object.
        auto payload = json::parse(emit.payload_json, nullptr, false);
        if (payload.is_object() && payload.value("event", "") == "completed" && payload.value("turnId", "") == "m-0" &&
            payload.value("runId", "") == "run-1") {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

} // namespace
} // namespace tovalo::agents::claude::run::delivery
