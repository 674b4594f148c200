// The small decisions of the Codex send path: how errors become the send's
// error, how a failed turn's answer is chosen, how an accepted steer is
// remembered and which service tier a speed mode asks for.
#include "agents/codex/turns/send/outbox_send.hpp"

#include "agents/codex/turns/service_tier.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::send::outbox_send {
namespace {

using app_server::types::terminal_failures::CodexAppServerTurnFailure;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using chat::contracts::ChatSendResult;
using chat::contracts::ChatSendStatus;
using chat::send::ChatSendError;
using lifecycle::runner::TurnExecutionError;

TEST(SendAdmission, ErrorsBecomeTheSendsErrorByTheirKind) {
    // An AppError is turned into its display text, kind prefix included, while a plain string
    // passes unchanged. Both end as unadmitted.
    EXPECT_EQ(pre_admission_error(AppError::validation_error("Select a Codex profile before using Codex.")),
              ChatSendError::unadmitted("Validation error: Select a Codex profile before using Codex."));
    EXPECT_EQ(pre_admission_error(std::string("Codex source is missing: thread 't9' needs an explicit JSONL attachment")),
              ChatSendError::unadmitted("Codex source is missing: thread 't9' needs an explicit JSONL attachment"));

    // The expected line is logged at debug level, so the filter has to admit this module at that
    // level before the call is made.
    platform::log::set_filter("warn,app::agents::codex::turns::send::outbox_send=debug");
    platform::log::capture_start();
    // An explicit rejection means the turn did not take the message, so the send is deferred and
    // can stay queued. The user sees a fixed sentence; the rejection is reported through the log.
    EXPECT_EQ(steer_admission_error(AppError::codex_app_server_turn_steer_rejected("turn is not steerable")),
              ChatSendError::deferred("The active agent turn did not accept this message yet. The message remains queued."));
    const auto log = platform::log::capture_take();
    // The filter outlives this test, so the default is put back for whatever runs next in the
    // process.
    platform::log::set_filter(platform::log::kDefaultFilter);
    EXPECT_NE(log.find("DEBUG app::agents::codex::turns::send::outbox_send: Codex app-server rejected turn steering before admission: "), std::string::npos) << log;
    // A timeout does not tell whether the turn took the message, so the result is uncertain and
    // not deferred: treating it as refused could deliver the message twice.
    EXPECT_EQ(steer_admission_error(AppError::external_service_error("codex app-server turn/steer timed out after 30 seconds")),
              ChatSendError::uncertain("External service error: codex app-server turn/steer timed out after 30 seconds"));
}

ChatSendResult result_with(ChatSendStatus status) {
    ChatSendResult result;
    result.status = status;
    result.operation_id = "op";
    return result;
}

TEST(FailedTurnFinalization, TheSettledAnswerWinsUnlessItIsStillSending) {
    // Every row uses this one failure, so the outcome depends on the finalization alone.
    const auto failure = TurnExecutionError::started(
        CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport, "stream lost"));
    using Finalization = std::expected<ChatSendResult, std::string>;
    // With failure_reported set, the answer must be the turn's failure; otherwise it must be the
    // finalization's own result. Sending is not a final state, so that row falls back to the
    // failure. In the last row the turn's failure is reported and the text "ledger unreadable" is
    // not.
    const struct {
        const char* name;
        Finalization finalization;
        bool failure_reported;
    } cases[] = {
        {"canceled", result_with(ChatSendStatus::Canceled), false},
        {"sent", result_with(ChatSendStatus::Sent), false},
        {"still sending", result_with(ChatSendStatus::Sending), true},
        {"the settlement failed", std::unexpected(std::string("ledger unreadable")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = resolve_failed_turn_finalization(failure, c.finalization);
        if (c.failure_reported) {
            // Asserted, not expected: reading error() from a result that holds a value is
            // undefined, and so is the dereference in the other branch.
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), failure);
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, *c.finalization);
        }
    }
}

TEST(AcceptedSteers, AreRememberedOnceInAcceptanceOrder) {
    lifecycle::active_turns::AcceptedSteerOperations accepted;
    remember_accepted_steer_operation("op-1", accepted);
    remember_accepted_steer_operation("op-2", accepted);
    // The repeat neither adds a second op-1 nor moves it behind op-2.
    remember_accepted_steer_operation("op-1", accepted);
    auto held = accepted.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->ids, (std::vector<std::string>{"op-1", "op-2"}));
}

// The return value tells the caller whether the operation got in before the list was settled: true
// for op-1, false for op-2.
TEST(AcceptedSteers, AreNoLongerRememberedOnceTheEndingTookThem) {
    lifecycle::active_turns::AcceptedSteerOperations accepted;
    EXPECT_TRUE(remember_accepted_steer_operation("op-1", accepted));
    // Remembering an operation does not settle the list; only the settle call below does.
    EXPECT_FALSE(lifecycle::active_turns::accepted_steer_operations_settled(accepted));
    EXPECT_EQ(lifecycle::active_turns::settle_accepted_steer_operations(accepted), std::vector<std::string>{"op-1"});
    EXPECT_TRUE(lifecycle::active_turns::accepted_steer_operations_settled(accepted));
    EXPECT_FALSE(remember_accepted_steer_operation("op-2", accepted));
    // Settling again returns the same list, so the call can be repeated without losing op-1, and
    // the late op-2 has not slipped in.
    EXPECT_EQ(lifecycle::active_turns::settle_accepted_steer_operations(accepted), std::vector<std::string>{"op-1"});
}

TEST(ServiceTiers, FollowTheTrimmedSpeedMode) {
    using Tier = std::expected<std::optional<std::string>, std::string>;
    // A row has one of three outcomes: a tier name, no tier, or an error. A missing, blank or
    // standard mode asks for no tier. Trimming comes first, so "  fast " gives "priority" and the
    // error for " turbo " quotes 'turbo'. Case counts, so "Fast" is refused.
    const struct {
        std::optional<std::string> mode;
        Tier tier;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"standard", std::nullopt},
        {" standard\n", std::nullopt},
        {"fast", std::optional<std::string>("priority")},
        {"  fast ", std::optional<std::string>("priority")},
        {"Fast", std::unexpected(std::string("Invalid chat speed mode 'Fast'. Expected standard or fast"))},
        {" turbo ", std::unexpected(std::string("Invalid chat speed mode 'turbo'. Expected standard or fast"))},
    };
    for (const auto& c : cases) {
        // The fallback text keeps a missing mode apart from an empty one in a failure message.
        EXPECT_EQ(service_tier_for_workspace_speed_mode(c.mode), c.tier) << c.mode.value_or("<none>");
    }
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send
