// The turn reader fed by hand: what reaches the handler and the reply text,
// how each end of a turn is decided, the grace after a final error, the drain
// after the end, the controls, and what the client asks of the actor.
#include "agents/codex/app_server/turn_events/reader/delivery.hpp"
#include "agents/codex/app_server/turn_events/reader/post_terminal.hpp"
#include "agents/codex/app_server/turn_events/reader/turn_testing.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::app_server::turn_reader_tests {
namespace {

using namespace turn_testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
using turn_events::reader::TurnReadResult;
using types::terminal_failures::CodexAppServerTurnFailure;
using types::terminal_failures::CodexAppServerTurnFailureKind;
using types::terminal_failures::CodexAppServerTurnTerminalStatus;
using types::terminal_failures::TerminalStatusKind;
using types::turn_requests::CodexAppServerTurnControl;
namespace control = types::turn_requests::turn_control;
namespace delivery = turn_events::reader::delivery;

// Runs one turn reading on a runtime whose clock stands still until a test moves it, so a grace or
// drain period runs out only when the test wants it to. read() starts the coroutine, push() feeds
// its route, seen() waits for handler events and finish() moves time on until a result exists.
// Each reading is for thread "t" and turn "u". client_ is shared by the readings of one test, so
// the commands of an earlier reading stay queued until take_all() is called.
class TurnReader : public ::testing::Test {
protected:
    struct Reading {
        // The fixture keeps the only sender of the route, so reset() on it closes the notification
        // stream. While it is held the reader can still be fed.
        std::optional<platform::async::Sender<CodexAppServerNotification>> route;
        // Empty unless the reading was started with controls.
        std::optional<platform::async::Sender<CodexAppServerTurnControl>> controls;
        testing::Started<TurnReadResult> result;
    };

    // `queued` is in the route before the reading starts.
    Reading read(RecordingHandler& handler, bool with_controls = false,
                 std::vector<CodexAppServerNotification> queued = {}) {
        // try_send does not wait and nobody receives before the start, so the channel must have
        // room for everything in `queued`.
        auto [route, notifications] = platform::async::channel<CodexAppServerNotification>(4096);
        for (auto& notification : queued) EXPECT_TRUE(route.try_send(std::move(notification)));
        // Left empty, this tells the reader that the turn has no controls at all, which differs
        // from a control channel that stays silent.
        std::optional<platform::async::Receiver<CodexAppServerTurnControl>> control_receiver;
        Reading reading;
        if (with_controls) {
            auto [sender, receiver] = platform::async::channel<CodexAppServerTurnControl>(16);
            reading.controls.emplace(std::move(sender));
            control_receiver.emplace(std::move(receiver));
        }
        reading.route.emplace(std::move(route));
        // RecordingHandler holds a mutex and cannot be copied, so the reading works on the test's
        // own object. Declare the handler before the Reading, as the tests here do, so that it
        // outlives it.
        reading.result = testing::start(*rt_, client_.read_turn_to_completion_with_events(
                                                  "t", "u", std::move(notifications), std::move(control_receiver), handler));
        return reading;
    }
    // Sending fails once the reading has ended and dropped its receiver. The ASSERT leaves only
    // this helper, not the calling test.
    void push(Reading& reading, CodexAppServerNotification notification) {
        ASSERT_TRUE(reading.route->try_send(std::move(notification)));
    }
    // Moves the clock in small steps until the reading has ended.
    TurnReadResult finish(Reading& reading) {
        // The result is checked before each step, so the clock stops moving once the reading is
        // done. Steps of 5 ms let the reader act between them, where one long jump could skip over
        // a drain that a late delta should have renewed.
        EXPECT_TRUE(testing::eventually(
            [&] {
                if (reading.result.done()) return true;
                clock_->advance(5ms);
                return false;
            },
            10000ms));
        return reading.result.take();
    }
    // Waits until the handler has seen `count` events.
    void seen(const RecordingHandler& handler, std::size_t count) {
        // Does not move the clock, so waiting here uses up no part of a grace or drain period.
        // `count` is the total since the handler was made, not the number of new events.
        ASSERT_TRUE(testing::eventually([&] { return handler.count() >= count; })) << handler.count();
    }

    // Must stay above rt_: members are initialised in the order of their declaration, and the
    // runtime is built with this clock.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime(clock_);
    ParkedClient client_;
};

// Flattens a result into one string, so that a table can compare kind, status and message at once.
// Success gives "text:" and the reply. A failure gives kind/status:message, such as
// "terminal/failed:quota", with "-" where there is no terminal status, as in "transport/-:...".
std::string failure_text(const TurnReadResult& r) {
    if (r) return "text:" + *r;
    std::string kind = r.error().kind == CodexAppServerTurnFailureKind::Transport                  ? "transport"
                       : r.error().kind == CodexAppServerTurnFailureKind::NotificationStreamClosed ? "closed"
                                                                                                  : "terminal";
    std::string status = "-";
    if (r.error().terminal_status) {
        // A status outside the known ones prints under its own name, so "cancelled" gives
        // "terminal/cancelled:...".
        status = r.error().terminal_status->kind == TerminalStatusKind::Other ? r.error().terminal_status->other
                 : r.error().terminal_status->kind == TerminalStatusKind::Failed
                     ? "failed"
                     : r.error().terminal_status->kind == TerminalStatusKind::Interrupted ? "interrupted" : "completed";
    }
    return kind + "/" + status + ":" + r.error().message;
}

// Calls the filter directly, without a reading. An approval of the turn itself gives no event
// here, although the reader tests see "asked:1" in the handler: approvals reach it by another path
// than this function.
TEST(TurnDelivery, OnlyTheTurnsOwnItemsDeltasUsageAndGoalsBecomeEvents) {
    const json item = {{"id", "x"}, {"type", "agentMessage"}};
    struct Case {
        std::string name;
        CodexAppServerNotification notification;
        // nullopt covers both reasons for no event: the notification belongs to another turn, or
        // its kind is not turned into an event here.
        std::optional<CodexAppServerTurnEvent> expected;
    };
    // The events carry no thread or turn id. A delta of {"t", "u", "m", "hi"} becomes {"m", "hi"},
    // since the handler serves one turn only.
    const std::vector<Case> cases = {
        {"delta", delta("hi"), CodexAppServerTurnEvent{event::AgentMessageDelta{"m", "hi"}}},
        {"another turn's delta", delta("hi", "t", "v"), std::nullopt},
        {"a child thread's delta", delta("hi", "child", "u"), std::nullopt},
        {"output", {notice::CommandExecutionOutputDelta{"t", "u", "c", "ls"}},
         CodexAppServerTurnEvent{event::CommandExecutionOutputDelta{"c", "ls"}}},
        {"patch", {notice::FileChangePatchUpdated{"t", "u", "p", {json{{"path", "a"}}}}},
         CodexAppServerTurnEvent{event::FileChangePatchUpdated{"p", {json{{"path", "a"}}}}}},
        {"started", {notice::ItemStarted{5, "t", "u", item}}, CodexAppServerTurnEvent{event::ItemStarted{5, item}}},
        {"completed item", {notice::ItemCompleted{std::nullopt, "t", "u", item}},
         CodexAppServerTurnEvent{event::ItemCompleted{std::nullopt, item}}},
        {"another turn's completed item", {notice::ItemCompleted{7, "t", "v", item}}, std::nullopt},
        {"usage", {notice::TokenUsageUpdated{"t", "u", json{{"total", 3}}}},
         CodexAppServerTurnEvent{event::TokenUsageUpdated{json{{"total", 3}}}}},
        {"goal of the turn", {notice::ThreadGoalUpdated{"t", "u"}}, CodexAppServerTurnEvent{event::GoalUpdated{}}},
        {"goal without a turn", {notice::ThreadGoalUpdated{"t", std::nullopt}}, std::nullopt},
        {"goal of another turn", {notice::ThreadGoalUpdated{"t", "v"}}, std::nullopt},
        {"turn end", turn_completed("completed"), std::nullopt},
        {"error", error_reported("e", false), std::nullopt},
        {"approval", asked(approval(1)), std::nullopt},
        {"activity", {notice::TurnActivity{"t", "u"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delivery::event_for_matching_notification(c.notification, "t", "u"), c.expected) << c.name;
    }
    // Ids compare byte for byte.
    EXPECT_FALSE(delivery::event_for_matching_notification(delta("hi", "t ", "u"), "t", "u"));
    // Only the case of the turn id differs, and that is enough for a mismatch.
    EXPECT_FALSE(delivery::request_matches(approval(1, "t", "U"), "t", "u"));
    EXPECT_TRUE(delivery::request_matches(approval(1), "t", "u"));
}

// Three inputs decide the end. Without a recorded error, a missing status, "completed" and
// "cancelled" all count as success. A recorded error turns success and interruption alike into
// "failed". The notification's own error matters only for "failed" and "interrupted", where its
// message goes before the recorded one.
TEST(TurnDelivery, TheEndOfATurnFollowsItsStatusTheNotificationsErrorAndTheRecordedOne) {
    struct Case {
        std::optional<std::string> status, error, recorded;
        std::string expected;
    };
    // In the last row the recorded error changes "interrupted" to "failed", yet the message is
    // "n", from the notification. In the row with "cancelled", "n" and "rec" the message is "rec",
    // because the error of a turn that did not fail is ignored.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "completed"},
        {"completed", "ignored", std::nullopt, "completed"},
        {"cancelled", std::nullopt, std::nullopt, "completed"},
        {"completed", std::nullopt, "rec", "terminal/failed:rec"},
        {"cancelled", "n", "rec", "terminal/failed:rec"},
        {"failed", std::nullopt, std::nullopt, "terminal/failed:Codex app-server turn failed"},
        {"failed", "n", "rec", "terminal/failed:n"},
        {"failed", std::nullopt, "rec", "terminal/failed:rec"},
        {"interrupted", std::nullopt, std::nullopt, "terminal/interrupted:Codex app-server turn was interrupted"},
        {"interrupted", "n", std::nullopt, "terminal/interrupted:n"},
        {"interrupted", std::nullopt, "rec", "terminal/failed:rec"},
        {"interrupted", "n", "rec", "terminal/failed:n"},
    };
    // The info is derived from the text, so a message taken from one error and an info taken from
    // the other would show up below.
    auto error_of = [](const std::optional<std::string>& text) {
        return text ? std::optional(types::terminal_failures::CodexAppServerTurnError{*text, "info-" + *text})
                    : std::nullopt;
    };
    for (const auto& c : cases) {
        std::optional<CodexAppServerTurnTerminalStatus> status;
        // Without a name the status stays empty, which is not the same as a status with an empty
        // name.
        if (c.status) status = CodexAppServerTurnTerminalStatus::from_status_name(*c.status);
        auto ended = delivery::completed_turn_outcome(status, error_of(c.error), error_of(c.recorded));
        // The outcome has no reply text, so its error is wrapped in a read result to reuse
        // failure_text.
        const std::string got =
            ended ? "completed" : failure_text(TurnReadResult(std::unexpected(ended.error())));
        EXPECT_EQ(got, c.expected) << c.status.value_or("(none)") << " " << c.error.value_or("-") << " "
                                   << c.recorded.value_or("-");
        // The two default messages come from the status and not from an error, so they have no
        // matching info to compare.
        if (!ended && ended.error().message != "Codex app-server turn failed" &&
            ended.error().message != "Codex app-server turn was interrupted") {
            // The error's info goes with its message.
            EXPECT_EQ(ended.error().codex_error_info, "info-" + ended.error().message);
        }
    }
}

// Both ids must match: the delta of thread "child" is dropped although its turn is also "u". The
// end of turn "v" must not stop the reading either, or "lo" would be missing from "Hello".
TEST_F(TurnReader, OnlyThisTurnsNotificationsReachTheHandlerAndTheText) {
    RecordingHandler handler;
    auto reading = read(handler);
    push(reading, delta("Hel"));
    push(reading, delta("other", "t", "v"));
    push(reading, delta("child", "child", "u"));
    push(reading, {notice::ItemCompleted{1, "t", "v", json{{"id", "not-ours"}}}});
    push(reading, {notice::ItemStarted{2, "t", "u", json{{"id", "i1"}}}});
    // An error that will be retried is not recorded. If it were, the completed turn below would
    // end as "terminal/failed:retrying".
    push(reading, error_reported("retrying", true));
    push(reading, turn_completed("completed", std::nullopt, "t", "v"));
    push(reading, delta("lo"));
    // The error attached to a completed end has no effect on the result.
    push(reading, turn_completed("completed", "dropped"));
    auto result = finish(reading);
    EXPECT_EQ(failure_text(result), "text:Hello");
    // Two halves of one word arrive as two events.
    EXPECT_EQ(handler.words(), (std::vector<std::string>{"delta:Hel", "started:i1", "delta:lo"}));
    // Kept in a variable because it is looked at twice: forgotten() picks out one kind of command,
    // and the size shows that there was no other.
    auto commands = client_.take_all();
    EXPECT_EQ(forgotten(commands), (std::vector<std::string>{"t:u"}));
    EXPECT_EQ(commands.size(), 1u) << "a reader without control receiver asks nothing else";
}

// The last delta is pushed 100 ms after the end of the turn, more than one 75 ms drain, and still
// counts. So each delta starts the drain anew; a fixed window from the end would give "abc".
TEST_F(TurnReader, DeltasWithinTheDrainAfterTheEndArePartOfTheText) {
    RecordingHandler handler;
    auto reading = read(handler);
    push(reading, delta("a"));
    push(reading, turn_completed("completed"));
    push(reading, delta("b"));
    // Wait before moving the clock, or the drain could run out with "b" still unread in the route.
    seen(handler, 2);
    // 50 ms later, then 50 ms after that: each within 75 ms of the last.
    clock_->advance(50ms);
    push(reading, delta("c"));
    seen(handler, 3);
    clock_->advance(50ms);
    push(reading, delta("d"));
    seen(handler, 4);
    // No time has passed since "d", so the renewed drain must still be open.
    EXPECT_FALSE(reading.result.done());
    EXPECT_EQ(failure_text(finish(reading)), "text:abcd");
}

// An error that will not be retried is recorded and the reader waits for the turn's end. Whatever
// status comes then, the result is "failed" with the recorded message. If no end comes, the turn
// fails at the deadline, which counts from the first such error.
TEST_F(TurnReader, AFinalErrorDecidesTheEndWithinFiveSeconds) {
    {
        SCOPED_TRACE("then completed");
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, error_reported("quota", false));
        push(reading, turn_completed("completed"));
        EXPECT_EQ(failure_text(finish(reading)), "terminal/failed:quota");
    }
    {
        SCOPED_TRACE("then interrupted");
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, error_reported("quota", false));
        push(reading, turn_completed("interrupted"));
        EXPECT_EQ(failure_text(finish(reading)), "terminal/failed:quota");
    }
    {
        SCOPED_TRACE("without an end, while other notifications arrive");
        // The two readings above left their forget commands in the shared client, and the check at
        // the end of this block expects exactly one.
        client_.take_all();
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, error_reported("first", false));
        // Serves as a marker: errors produce no handler event, but the route keeps its order, so
        // once "a" is seen the error before it has been read.
        push(reading, delta("a"));
        seen(handler, 1);
        // Each step once the reader waits again, so that its wait starts before the clock moves.
        testing::advance_when_asleep(*rt_, *clock_, 1, 4s);
        // A later final error replaces the recorded one but not the deadline.
        push(reading, error_reported("second", false));
        // Again a marker, this time showing that the second error has been recorded before the
        // clock moves on.
        push(reading, delta("b"));
        seen(handler, 2);
        // 4 s and 900 ms make 4.9 s since the first error. A deadline renewed by the second error
        // would lie at 9 s instead.
        testing::advance_when_asleep(*rt_, *clock_, 1, 900ms);
        push(reading, delta("c"));
        seen(handler, 3);
        // With 100 ms left the reading must go on, and the deltas in between must not have ended
        // it.
        EXPECT_FALSE(reading.result.done());
        // Brings the total to exactly 5 s.
        testing::advance_when_asleep(*rt_, *clock_, 1, 100ms);
        // Uses wait() and not finish(), because finish() would move the clock further and so hide
        // a deadline that comes too late.
        ASSERT_TRUE(reading.result.wait());
        EXPECT_EQ(failure_text(reading.result.take()), "terminal/failed:second");
        auto commands = client_.take_all();
        EXPECT_EQ(forgotten(commands), (std::vector<std::string>{"t:u"}));
    }
}

// A status name the reader does not know and a missing status both count as a normal end, so the
// text collected so far is returned. "failed" and "interrupted" give up the text and return a
// failure.
TEST_F(TurnReader, EachStatusOfTheEndGivesItsOutcome) {
    struct Case {
        CodexAppServerNotification end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {turn_completed("interrupted"), "terminal/interrupted:Codex app-server turn was interrupted"},
        {turn_completed("interrupted", "stopped by user"), "terminal/interrupted:stopped by user"},
        {turn_completed("failed"), "terminal/failed:Codex app-server turn failed"},
        {turn_completed("mystery"), "text:x"},
        {turn_completed(std::nullopt), "text:x"},
    };
    for (const auto& c : cases) {
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, delta("x"));
        push(reading, c.end);
        EXPECT_EQ(failure_text(finish(reading)), c.expected);
    }
}

// When the turn ends, each approval still open is reported to the handler as resolved with no
// decision, so that nobody goes on waiting for it. Here 1 is still open and 2 was accepted, so
// only "resolved:1" is added, after the last delta.
TEST_F(TurnReader, ApprovalsPendingAtTheEndReachTheHandlerAsResolvedWithoutDecision) {
    RecordingHandler handler;
    auto reading = read(handler, true);
    push(reading, asked(approval(1)));
    push(reading, asked(approval(2)));
    push(reading, resolved(approval(2), ChatApprovalDecision::Accept));
    push(reading, asked(approval(3, "t", "v")));  // another turn's
    // Has the same request id as the open approval 1 but belongs to turn "v". It must not close
    // that one, or "resolved:1" would be missing at the end.
    push(reading, resolved(approval(1, "t", "v"), ChatApprovalDecision::Decline));  // another turn's
    push(reading, delta("done"));
    // Four events are the two questions, one answer and the delta; those of turn "v" add none.
    // Waiting for them matters because the end goes through another channel, and sending order
    // says nothing about reading order between two channels.
    seen(handler, 4);
    ASSERT_TRUE(reading.controls->try_send(CodexAppServerTurnControl{
        control::TerminalStatus{CodexAppServerTurnTerminalStatus::from_status_name("completed")}}));
    EXPECT_EQ(failure_text(finish(reading)), "text:done");
    // The one resolved during the turn is not reported again.
    EXPECT_EQ(handler.words(),
              (std::vector<std::string>{"asked:1", "asked:2", "resolved:2:accept", "delta:done", "resolved:1"}));
}

// The status of a turn can also arrive as a control instead of a notification. It is judged more
// strictly here: "cancelled" ends as a failure, whereas a notification with that status and no
// recorded error counts as completed.
TEST_F(TurnReader, ATerminalStatusControlEndsTheTurnAfterTheDrain) {
    struct Case {
        std::string status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"completed", "text:ab"},
        {"failed", "terminal/failed:Codex app-server turn failed"},
        {"cancelled", "terminal/cancelled:Codex app-server turn ended with status 'cancelled'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RecordingHandler handler;
        auto reading = read(handler, true);
        push(reading, delta("a"));
        seen(handler, 1);
        ASSERT_TRUE(reading.controls->try_send(CodexAppServerTurnControl{
            control::TerminalStatus{CodexAppServerTurnTerminalStatus::from_status_name(c.status)}}));
        // Only a completed turn returns its text, so a second delta would prove nothing in the
        // other cases.
        if (c.status == "completed") {
            // Read before the control is seen or in the drain after it: either way part of the text.
            push(reading, delta("b"));
            seen(handler, 2);
        }
        EXPECT_EQ(failure_text(finish(reading)), c.expected);
        // Also empties the queue, so the next case again finds exactly one forget command.
        auto commands = client_.take_all();
        EXPECT_EQ(forgotten(commands), (std::vector<std::string>{"t:u"}));
    }
}

// The test plays the actor: it takes the reader's request out of the parked queue and answers it.
// The answer then travels back through the oneshot given with the control. Both rounds use the
// same reading, so a refused interrupt must leave it running as much as an accepted one.
TEST_F(TurnReader, AnInterruptIsSentAndAnsweredWhileTheReadingGoesOn) {
    RecordingHandler handler;
    auto reading = read(handler, true);
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "refused" : "accepted");
        auto [reply, answer] = platform::async::oneshot<std::expected<void, std::string>>();
        ASSERT_TRUE(reading.controls->try_send(CodexAppServerTurnControl{control::Interrupt{std::move(reply)}}));
        // The control is seen at the end of the current poll.
        std::optional<client::CodexAppServerCommand> command;
        // The clock has to move, or the reader's current wait would not end and the control would
        // stay unread. The queue is tried first, so no step is made after the command has arrived.
        ASSERT_TRUE(testing::eventually([&] {
            if ((command = client_.queue().try_recv())) return true;
            clock_->advance(5ms);
            return false;
        }));
        auto* request = std::get_if<client::Request>(&*command);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "turn/interrupt");
        // The ids are those the reading was started with; the control itself names no turn.
        EXPECT_EQ(request->params, (json{{"threadId", "t"}, {"turnId", "u"}}));
        if (fails) {
            request->reply.send(Err(AppError::external_service_error("no such turn")));
        } else {
            request->reply.send(json::object());
        }
        auto answered = testing::run(*rt_, answer.receive());
        ASSERT_TRUE(answered);
        if (fails) {
            // The sender of the control gets the error as text, with the prefix of its kind before
            // "no such turn".
            EXPECT_EQ(*answered, std::unexpected(std::string("External service error: no such turn")));
        } else {
            EXPECT_TRUE(answered->has_value());
        }
    }
    // Neither interrupt ended the turn; only its own end does, and deltas up to then still count.
    push(reading, delta("still read"));
    push(reading, turn_completed("completed"));
    EXPECT_EQ(failure_text(finish(reading)), "text:still read");
}

// If the stream closes before the turn's end, the reading fails, but it first reports open
// approvals as resolved and has the route forgotten. An error recorded earlier becomes the result
// in place of the closed stream.
TEST_F(TurnReader, AClosedStreamRunsTheClosingSequence) {
    {
        SCOPED_TRACE("nothing recorded");
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, asked(approval(7)));
        seen(handler, 1);
        // Drops the only sender, which the reader sees as the end of the stream.
        reading.route.reset();
        // The clock is not moved here: a closed stream ends the reading without a grace or drain
        // period to wait for.
        ASSERT_TRUE(reading.result.wait());
        EXPECT_EQ(failure_text(reading.result.take()), "closed/-:Codex app-server notification stream closed");
        EXPECT_EQ(handler.words(), (std::vector<std::string>{"asked:7", "resolved:7"}));
        auto commands = client_.take_all();
        EXPECT_EQ(forgotten(commands), (std::vector<std::string>{"t:u"}));
    }
    {
        SCOPED_TRACE("a recorded error wins");
        RecordingHandler handler;
        auto reading = read(handler);
        push(reading, error_reported("overloaded", false));
        push(reading, delta("a"));
        // Seeing the delta shows that the error sent before it has been read and recorded.
        seen(handler, 1);
        reading.route.reset();
        ASSERT_TRUE(reading.result.wait());
        EXPECT_EQ(failure_text(reading.result.take()), "terminal/failed:overloaded");
    }
    {
        SCOPED_TRACE("an expiry error is only logged");
        platform::log::capture_start();
        // The first event, the question, succeeds. The second is the expiry of that approval and
        // fails, after the stream has already closed.
        RecordingHandler handler(2);
        auto reading = read(handler);
        push(reading, asked(approval(7)));
        seen(handler, 1);
        reading.route.reset();
        ASSERT_TRUE(reading.result.wait());
        // The turn already has a failure, so the one from the expiry must not replace it and goes
        // to the log instead.
        EXPECT_EQ(failure_text(reading.result.take()), "closed/-:Codex app-server notification stream closed");
        EXPECT_NE(platform::log::capture_take().find(
                      "Failed to expire pending approvals for failed Codex turn 't/u'; preserving the primary turn "
                      "failure: Internal error: the handler refused"),
                  std::string::npos);
        client_.take_all();
    }
}

// The failing event is the question in the first round and the delta in the second. Both give a
// transport failure without a terminal status, though a completed end is waiting in the route.
TEST_F(TurnReader, AFailingHandlerEndsTheReadingAfterOneForget) {
    for (std::size_t fail_on : {1u, 2u}) {
        SCOPED_TRACE(fail_on);
        RecordingHandler handler(fail_on);
        // Queued before the reading starts: a reading that ends at the
        // failure drops its route, and a later send would find it closed.
        std::vector<CodexAppServerNotification> queued;
        queued.push_back(asked(approval(1)));
        queued.push_back(delta("a"));
        queued.push_back(turn_completed("completed"));
        auto reading = read(handler, false, std::move(queued));
        ASSERT_TRUE(reading.result.wait());
        // Unlike on a closed stream, the handler is not called again after its own failure. It
        // records an event before failing, so the count stops at exactly `fail_on`, with no
        // "resolved:1" after it.
        EXPECT_EQ(failure_text(reading.result.take()), "transport/-:Internal error: the handler refused");
        // The pending approval is neither expired nor reported.
        EXPECT_EQ(handler.count(), fail_on);
        auto commands = client_.take_all();
        EXPECT_EQ(forgotten(commands), (std::vector<std::string>{"t:u"}));
    }
}

// A completed turn is not yet a success while the drain and the expiry still call the handler. An
// error there becomes the result, since no earlier failure exists that would have to be kept.
TEST_F(TurnReader, AHandlerErrorInTheDrainOrTheExpiryEndsACompletedTurn) {
    {
        SCOPED_TRACE("drain");
        // "a" is the first event and "b", read after the end of the turn, is the second, which
        // fails.
        RecordingHandler handler(2);
        auto reading = read(handler);
        push(reading, delta("a"));
        push(reading, turn_completed("completed"));
        push(reading, delta("b"));
        // The failing delta ends the drain at once, so the clock need not move.
        ASSERT_TRUE(reading.result.wait());
        EXPECT_EQ(failure_text(reading.result.take()), "transport/-:Internal error: the handler refused");
        client_.take_all();
    }
    {
        SCOPED_TRACE("expiry");
        RecordingHandler handler(2);
        auto reading = read(handler);
        push(reading, asked(approval(3)));
        push(reading, turn_completed("completed"));
        // Approvals are expired after the drain, so finish() must first let that time run out.
        EXPECT_EQ(failure_text(finish(reading)), "transport/-:Internal error: the handler refused");
        EXPECT_EQ(handler.words(), (std::vector<std::string>{"asked:3", "resolved:3"}));
    }
}

TEST(TurnFailures, TheyKeepThePrimaryFailureAndNameTheirKinds) {
    auto failure = turn_events::reader::turn_transport_failure(AppError::external_service_error("gone"));
    EXPECT_EQ(failure, CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport,
                                                                        "External service error: gone"));
    auto closed = turn_events::reader::notification_stream_closed_failure();
    EXPECT_EQ(closed.kind, CodexAppServerTurnFailureKind::NotificationStreamClosed);
    EXPECT_EQ(closed.message, "Codex app-server notification stream closed");
    // The stream ended without word of how the turn did, so there is no status to give.
    EXPECT_FALSE(closed.terminal_status);
    platform::log::capture_start();
    // nullopt means that the expiry raised no error: the failure comes back unchanged and nothing
    // is logged.
    EXPECT_EQ(turn_events::reader::post_terminal::preserve_primary_turn_failure("t", "u", failure, std::nullopt), failure);
    EXPECT_EQ(platform::log::capture_take(), "");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::turn_reader_tests
