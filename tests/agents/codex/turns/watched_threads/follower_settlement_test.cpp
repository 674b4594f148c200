// The follower's bookkeeping of failures reported without a completion, and
// the terminal outcome and run event of a watched turn.
#include "agents/codex/turns/watched_threads/follower.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::watched_threads::follower {
namespace {

using namespace std::chrono_literals;
using app_server::types::notifications::ErrorReported;
using app_server::types::notifications::TurnActivity;
using app_server::types::notifications::TurnCompleted;
using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using app_server::types::terminal_failures::TerminalStatusKind;

// The reconcile function takes the current time as an argument, so the tests pass this instant
// plus an offset and never sleep or read a clock.
const timeline::live_timeline::LiveMonoTime kStart{std::chrono::seconds(100)};

// The error info is derived from the turn id, so turn "u1" carries "info-u1" and an assertion can
// tell whose error ended up in a completion.
CodexAppServerNotification reported(std::string thread, std::string turn, std::string message, bool will_retry = false) {
    // `turn` is read here, before the next line moves it away.
    CodexAppServerTurnError error{std::move(message), "info-" + turn};
    return {ErrorReported{std::move(thread), std::move(turn), std::move(error), will_retry}};
}

// The defaults give a plain successful completion. Passing `std::nullopt` as status builds one
// with no terminal status at all, which is a different input from `TerminalStatusKind::Other`.
CodexAppServerNotification completed(std::string thread, std::string turn,
                                     std::optional<TerminalStatusKind> status = TerminalStatusKind::Completed,
                                     std::optional<CodexAppServerTurnError> error = std::nullopt) {
    std::optional<CodexAppServerTurnTerminalStatus> terminal;
    if (status) terminal = CodexAppServerTurnTerminalStatus{*status, {}};
    return {TurnCompleted{std::move(thread), std::move(turn), terminal, std::move(error)}};
}

// Walks one pending slot through its life: left empty by errors that don't count, filled by the
// first final error, updated by the second, untouched by foreign completions and emptied by the
// turn's own completion.
TEST(WatchedFailureSettlement, AnErrorThatWillNotBeRetriedWaitsFiveSecondsForItsCompletion) {
    std::optional<WatchedFailureSettlement> pending;
    // Retried errors and other threads' errors are not the follower's concern.
    (void)reconcile_watched_failure_settlement("t1", reported("t1", "u1", "retrying", true), pending, kStart);
    (void)reconcile_watched_failure_settlement("t1", reported("t2", "u1", "elsewhere"), pending, kStart);
    // The error from "t2" used the same turn id "u1", so this also shows that the thread id is
    // compared.
    EXPECT_FALSE(pending);

    auto passed = reconcile_watched_failure_settlement("t1", reported("t1", "u1", "first"), pending, kStart);
    // The error notification itself is handed back unchanged; remembering the failure happens only
    // through the `pending` argument.
    EXPECT_EQ(passed, reported("t1", "u1", "first"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->deadline, kStart + 5s);

    // A second error of the same turn keeps the first deadline, with its own error.
    (void)reconcile_watched_failure_settlement("t1", reported("t1", "u1", "second"), pending, kStart + 3s);
    // The second error comes at 103 s. A recomputed deadline would be 108 s, but it stays at 105
    // s, so repeated errors can't put off the settlement.
    EXPECT_EQ(pending->deadline, kStart + 5s);
    EXPECT_EQ(pending->error.message, "second");

    // The completion of another turn, or of another thread, passes unchanged.
    EXPECT_EQ(reconcile_watched_failure_settlement("t1", completed("t1", "u0"), pending, kStart),
              completed("t1", "u0"));
    // Here the turn id matches the pending one and only the thread differs; both have to match.
    EXPECT_EQ(reconcile_watched_failure_settlement("t1", completed("t2", "u1"), pending, kStart),
              completed("t2", "u1"));
    // Neither foreign completion may use up the pending failure, which the next step still needs.
    ASSERT_TRUE(pending);

    // Its own completion, even "completed", becomes failed with the error.
    auto settled = reconcile_watched_failure_settlement("t1", completed("t1", "u1"), pending, kStart + 4s);
    // At 104 s, one second before the deadline, the status changes from Completed to Failed and
    // the latest error, "second", is attached.
    EXPECT_EQ(settled, completed("t1", "u1", TerminalStatusKind::Failed, CodexAppServerTurnError{"second", "info-u1"}));
    // The slot is emptied on use, so the same failure can't be applied to a later completion.
    EXPECT_FALSE(pending);
}

// There is a single slot, so a final error of turn "u2" evicts the one waiting for "u1".
TEST(WatchedFailureSettlement, AnErrorOfAnotherTurnReplacesThePendingOne) {
    std::optional<WatchedFailureSettlement> pending;
    (void)reconcile_watched_failure_settlement("t1", reported("t1", "u1", "first"), pending, kStart);
    (void)reconcile_watched_failure_settlement("t1", reported("t1", "u2", "other"), pending, kStart + 2s);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->turn_id, "u2");
    // Unlike a repeated error of the same turn, a new turn gets its own full wait: 102 s + 5 s =
    // 107 s.
    EXPECT_EQ(pending->deadline, kStart + 7s);
    // The first turn's completion keeps its own status and error.
    auto own = completed("t1", "u1", TerminalStatusKind::Interrupted);
    // Nothing is pending for "u1" any more, so Interrupted isn't turned into Failed. The failure
    // of "u2" has to survive this call, because the next check relies on it.
    EXPECT_EQ(reconcile_watched_failure_settlement("t1", own, pending, kStart), own);
    // A completion that carries an error keeps it.
    auto with_error =
        completed("t1", "u2", TerminalStatusKind::Completed, CodexAppServerTurnError{"its own", std::nullopt});
    // The pending failure still forces the status to Failed, but its error, "other" with
    // "info-u2", doesn't overwrite the one the completion brought, not even its absent info.
    EXPECT_EQ(reconcile_watched_failure_settlement("t1", with_error, pending, kStart),
              completed("t1", "u2", TerminalStatusKind::Failed, CodexAppServerTurnError{"its own", std::nullopt}));
    // The synthesized completion carries the pending error.
    EXPECT_EQ(synthesized_failed_completion("t1", WatchedFailureSettlement{"u3", {"gone", "x"}, kStart}),
              completed("t1", "u3", TerminalStatusKind::Failed, CodexAppServerTurnError{"gone", "x"}));
}

TEST(WatchedThreadTerminal, OutcomesAndTheirRunEvents) {
    // A notification that doesn't end a turn has no outcome, so a caller has to test the optional
    // before building a payload.
    EXPECT_EQ(watched_thread_terminal_outcome(CodexAppServerNotification{TurnActivity{"t1", "u1"}}), std::nullopt);
    struct Case {
        const char* name;
        CodexAppServerNotification notification;
        // Lists only the keys a row cares about; further keys in the payload are not checked.
        nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {"failed with an error",
         completed("t1", "u1", TerminalStatusKind::Failed, CodexAppServerTurnError{"boom", "overloaded"}),
         {{"event", "failed"}, {"error", "boom"}, {"agentErrorInfo", "overloaded"}}},
        {"failed without an error", completed("t1", "u1", TerminalStatusKind::Failed),
         {{"event", "failed"}, {"error", "Codex app-server turn failed"}, {"agentErrorInfo", nullptr}}},
        {"interrupted", completed("t1", "u1", TerminalStatusKind::Interrupted), {{"event", "aborted"}}},
        {"completed", completed("t1", "u1"), {{"event", "completed"}, {"turnId", "u1"}}},
        {"an unknown status", completed("t1", "u1", TerminalStatusKind::Other), {{"event", "completed"}}},
        {"no status", completed("t1", "u1", std::nullopt), {{"event", "completed"}}},
    };
    for (const auto& c : cases) {
        auto outcome = watched_thread_terminal_outcome(c.notification);
        // The outcome is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->turn_id, "u1") << c.name;
        auto payload = watched_thread_terminal_payload("s1", "t1", "u1", *outcome, 1234);
        // The thread id doubles as the run id. A missing key yields "" and so fails the
        // comparison.
        EXPECT_EQ(payload.value("runId", ""), "t1") << c.name << payload.dump();
        EXPECT_EQ(payload.value("appSessionId", ""), "s1") << c.name;
        // An absent key and an explicit null are both accepted.
        EXPECT_TRUE(payload.contains("operationId") ? payload["operationId"].is_null() : true) << c.name;
        for (const auto& [key, value] : c.expected.items()) {
            // The default is null, so the row that expects a null "agentErrorInfo" passes whether
            // the key is null or left out. Any other expected value requires the key to be
            // present.
            EXPECT_EQ(payload.value(key, nlohmann::json()), value) << c.name << " " << key << " " << payload.dump();
        }
    }
}

} // namespace
} // namespace tovalo::agents::codex::turns::watched_threads::follower
