// The small pieces of the turn runner: the per-profile acceptance lock, the
// classification of cancellation errors, the aborted-run check, goal
// continuation steps and the operation ids of user-message items.
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_loop.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/outbox_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/lifecycle/runner/acceptance_lock.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "lifecycle_testing.hpp"
#include "platform/async/sync.hpp"
#include "support/async_runtime.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::lifecycle {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::eventually;

// Runs as a detached task, so its arguments come by value: the coroutine frame owns a share of the
// mutex, and the lock outlives the caller's temporary pointer. The stage goes from 0 to 1 only
// after the lock is taken, which lets the test tell a waiting task from a holding one.
platform::async::Task<void> hold_until(std::shared_ptr<platform::async::AsyncMutex> lock,
                                       std::shared_ptr<std::atomic<int>> stage,
                                       platform::async::OneshotReceiver<bool> release) {
    // The guard is a local of the coroutine, so the mutex stays locked across the wait below and
    // is unlocked when the body ends, before the frame gives up its share of the mutex.
    auto guard = co_await lock->lock();
    ++*stage;
    (void)co_await release.receive();
}

// Three tasks compete: two on profile A and one on profile B. The stages show who has got in, and
// the one-shot channels decide when each holder leaves.
TEST(ChatSettingsAcceptanceLocks, SerialiseOneProfileNotTwoAndVanishWhenUnused) {
    auto rt = tovalo::testing::make_runtime();
    // Random ids keep these locks apart from those of other tests, since the lock lookup is a free
    // function whose state outlives one call.
    const std::string profile_a = "profile-a-" + utils::ids::new_v4_uuid();
    const std::string profile_b = "profile-b-" + utils::ids::new_v4_uuid();
    auto first_stage = std::make_shared<std::atomic<int>>(0);
    auto second_stage = std::make_shared<std::atomic<int>>(0);
    auto other_stage = std::make_shared<std::atomic<int>>(0);
    auto [release_first, first_rx] = platform::async::oneshot<bool>();
    auto [release_second, second_rx] = platform::async::oneshot<bool>();
    auto [release_other, other_rx] = platform::async::oneshot<bool>();
    platform::async::spawn(*rt, hold_until(runner::chat_settings_acceptance_lock(profile_a), first_stage,
                                           std::move(first_rx)));
    // The second task may start only once the first holds the lock; otherwise either could win and
    // the check that the second waits would be a matter of chance.
    ASSERT_TRUE(eventually([&] { return first_stage->load() == 1; }));
    platform::async::spawn(*rt, hold_until(runner::chat_settings_acceptance_lock(profile_a), second_stage,
                                           std::move(second_rx)));
    platform::async::spawn(*rt, hold_until(runner::chat_settings_acceptance_lock(profile_b), other_stage,
                                           std::move(other_rx)));
    // Profile B was spawned after the second waiter on A, so its progress shows that the runtime
    // has moved on while A is still held.
    ASSERT_TRUE(eventually([&] { return other_stage->load() == 1; })) << "another profile does not wait";
    EXPECT_EQ(second_stage->load(), 0) << "the same profile waits";
    release_first.send(true);
    ASSERT_TRUE(eventually([&] { return second_stage->load() == 1; }));
    release_second.send(true);
    release_other.send(true);
    // The returned shared pointer is a temporary that dies at the end of this statement. From then
    // on only the tasks' shares keep the mutex alive, so a strong reference kept by the lookup
    // would stop the weak pointer from expiring.
    std::weak_ptr<platform::async::AsyncMutex> seen = runner::chat_settings_acceptance_lock(profile_a);
    ASSERT_TRUE(eventually([&] { return seen.expired(); })) << "nobody holds it once both are done";
    auto fresh_lock = runner::chat_settings_acceptance_lock(profile_a);
    EXPECT_TRUE(fresh_lock) << "the next call creates a new one";
}

// Both classifiers run over one table, because they agree on most rows and differ on the goal
// messages in the last two: refused for a cancellation request, ignorable for a goal pause.
TEST(CancellationErrors, ClassifyAsTheTableSays) {
    using recovery::cancellation::CancellationErrorClass;
    using recovery::cancellation::classify_goal_pause_error;
    struct Case {
        AppError error;
        CancellationErrorClass request, goal_pause;
    };
    // The rows pair kinds with messages to show which of the two decides. "request timed out" is
    // transient as an internal error but refused as a validation error, while "shutting down" is
    // ignorable under either kind and in mixed case. Network errors and too many requests are
    // transient whatever the text.
    const std::vector<Case> cases = {
        {AppError::internal_error("request timed out"), CancellationErrorClass::Transient,
         CancellationErrorClass::Transient},
        {AppError::validation_error("request timed out"), CancellationErrorClass::Refused,
         CancellationErrorClass::Refused},
        {AppError::validation_error("Codex is Shutting Down"), CancellationErrorClass::Ignorable,
         CancellationErrorClass::Ignorable},
        {AppError::not_found_error("shutting down"), CancellationErrorClass::Ignorable,
         CancellationErrorClass::Ignorable},
        {AppError::io_error("connection reset by peer"), CancellationErrorClass::Transient,
         CancellationErrorClass::Transient},
        {AppError::external_service_error("queue closed"), CancellationErrorClass::Transient,
         CancellationErrorClass::Transient},
        {AppError::internal_error("the actor is closed"), CancellationErrorClass::Transient,
         CancellationErrorClass::Transient},
        {AppError::internal_error("bad params"), CancellationErrorClass::Refused, CancellationErrorClass::Refused},
        {AppError::network_error("anything"), CancellationErrorClass::Transient, CancellationErrorClass::Transient},
        {AppError::too_many_requests("anything"), CancellationErrorClass::Transient,
         CancellationErrorClass::Transient},
        {AppError::external_service_error("No Goal Exists for thread"), CancellationErrorClass::Refused,
         CancellationErrorClass::Ignorable},
        {AppError::validation_error("Goals feature is disabled"), CancellationErrorClass::Refused,
         CancellationErrorClass::Ignorable},
    };
    for (const auto& c : cases) {
        auto lower = c.error.to_string();
        // The request classifier takes the lowered text as its second argument, while the goal
        // pause one gets the error alone. The cast to unsigned char is needed because std::tolower
        // is undefined for negative char values.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(recovery::cancellation::classify_cancellation_request_error(c.error, lower), c.request)
            << c.error.to_string();
        EXPECT_EQ(classify_goal_pause_error(c.error), c.goal_pause) << c.error.to_string();
    }
}

// The same run id is checked before and after it is recorded as aborted, so the refusal can come
// from nothing but the record. The id is random because the registry is shared by the whole
// process.
TEST(CancellationErrors, AnAbortedRunIsRefused) {
    const std::string run = "run-" + utils::ids::new_v4_uuid();
    EXPECT_TRUE(recovery::cancellation::ensure_codex_app_server_run_not_aborted(run));
    chat::runs::registry::record_aborted_chat_run(run);
    const auto aborted = recovery::cancellation::ensure_codex_app_server_run_not_aborted(run);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error(), "Codex app-server chat run was aborted.");
}

// A result of false means go on with the next continuation, true means the goal has ended well,
// and an error means it ended without an answer. The last argument tells whether the goal is still
// active.
TEST(GoalContinuations, FollowTheTable) {
    namespace loop = goal_continuations::continuation_loop;
    auto first = std::make_shared<testing_support::QueuedCommandsClient>();
    auto recovered = std::make_shared<testing_support::QueuedCommandsClient>();
    {
        // One state goes through the whole sequence, so each step builds on the one before: "one "
        // is kept across a turn without text, "two" is appended to it, and the flag set in between
        // is cleared again.
        loop::GoalContinuationState state;
        state.client = first;
        EXPECT_EQ(loop::apply_goal_continuation(state, loop::outcome::None{}, true), false);
        EXPECT_EQ(loop::apply_goal_continuation(state, loop::outcome::Completed{"one ", std::nullopt}, true), false);
        EXPECT_EQ(loop::apply_goal_continuation(state, loop::outcome::EndedWithoutText{}, true), false);
        EXPECT_TRUE(state.ended_without_text);
        // A completed turn can also bring a new connection. The state must then switch to the
        // recovered client, or later continuations would go to the old one.
        EXPECT_EQ(loop::apply_goal_continuation(state,
                                                loop::outcome::Completed{"two", loop::RecoveredConnection{recovered, {}}},
                                                true),
                  false);
        EXPECT_FALSE(state.ended_without_text);
        EXPECT_EQ(state.text, "one two");
        EXPECT_EQ(state.client, recovered);
        // No further turn and an inactive goal end the loop. Here the flag is clear and there is
        // text, so the result is true; the block below makes the same call with the flag set and
        // gets an error.
        EXPECT_EQ(loop::apply_goal_continuation(state, loop::outcome::None{}, false), true) << "the goal is done";
    }
    {
        loop::GoalContinuationState state;
        state.client = first;
        // A turn may end without text and still have replaced the connection, so both the client
        // and the flag have to change in one step.
        EXPECT_EQ(loop::apply_goal_continuation(
                      state, loop::outcome::EndedWithoutTextRecovered{loop::RecoveredConnection{recovered, {}}}, true),
                  false);
        EXPECT_EQ(state.client, recovered);
        EXPECT_TRUE(state.ended_without_text);
        const auto interrupted = loop::apply_goal_continuation(state, loop::outcome::None{}, false);
        ASSERT_FALSE(interrupted);
        EXPECT_EQ(interrupted.error(), "Codex app-server turn was interrupted");
        EXPECT_TRUE(state.text.empty());
        // The state can still be used after the error: the late text is added and the result is
        // false, not true, although the goal is inactive.
        EXPECT_EQ(loop::apply_goal_continuation(state, loop::outcome::Completed{"late", std::nullopt}, false), false)
            << "a completed turn is taken even after the goal stopped";
        EXPECT_EQ(state.text, "late");
    }
}

TEST(UserMessageItems, OperationIdsAreTrimmedAndBlankOnesIgnored) {
    using live_event_handler::outbox_reconciliation::user_message_item_identity;
    using live_event_handler::outbox_reconciliation::user_message_operation_id;
    // Takes the client id as JSON, not as a string, so that a case can pass a number. The defaults
    // make a valid user message, and each call then spoils one field.
    const auto item = [](nlohmann::json client_id, nlohmann::json id = "item-1", std::string type = "userMessage") {
        return nlohmann::json{{"type", type}, {"clientId", client_id}, {"id", id}};
    };
    EXPECT_EQ(user_message_operation_id(item("  op-1\t")), "op-1");
    EXPECT_EQ(user_message_operation_id(item("   ")), std::nullopt);
    // A client id that is not a string counts as missing; it is neither converted to "12" nor
    // allowed to throw.
    EXPECT_EQ(user_message_operation_id(item(12)), std::nullopt);
    EXPECT_EQ(user_message_operation_id(item("op-1", "x", "agentMessage")), std::nullopt);
    EXPECT_EQ(user_message_operation_id(nlohmann::json{{"type", "userMessage"}}), std::nullopt);
    EXPECT_EQ(user_message_item_identity(item(" op-1 ", " item-1 ")), (std::pair<std::string, std::string>{"op-1", "item-1"}));
    // The identity needs both parts. One blank part, after trimming, discards the pair even though
    // the other is valid.
    EXPECT_EQ(user_message_item_identity(item("op-1", " ")), std::nullopt);
    EXPECT_EQ(user_message_item_identity(item("", "item-1")), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle
