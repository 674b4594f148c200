/*
 * Asks the Claude run first and turns to Codex only when Claude says the request does not apply to
 * it. The Codex path finds the session's active turn, leases the app-server of that turn's runtime
 * and sends the request through the leased client. Errors from the lease or the request are logged
 * at debug level and reported as an outcome.
 */
#include "agents/dispatch/send/pending_input_replay.hpp"

#include "agents/claude/run/take_back.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <utility>

namespace tovalo::agents::dispatch::send {

namespace {

constexpr std::string_view kLogTarget = "app::agents::dispatch::send";

platform::async::Task<PendingInputReplayOutcome> detach_from_codex(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string session_id, std::string thread_id,
                                                                   std::string turn_id,
                                                                   std::string client_user_message_id) {
    auto turn = codex::turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    // Without an active Codex turn there is nothing to ask, so no lease is taken and no request
    // sent.
    if (!turn) co_return PendingInputReplayOutcome::StaleTarget;
    auto registry = codex::app_server::registry::codex_app_server_registry(*app);
    auto runtime = std::move(turn->runtime);
    // Only the runtime is needed from here on; the rest of the turn's record is released before
    // the waits below instead of being kept through them.
    turn.reset();
    auto leased = co_await codex::app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        std::move(registry), std::move(runtime));
    if (!leased) {
        LOG_DEBUG(kLogTarget, "Could not lease the app-server to take input back for session '{}': {}",
                             session_id, leased.error().to_string());
        // Nothing was asked, so the message may still be pending or already used; the caller gets
        // no claim either way.
        co_return PendingInputReplayOutcome::Unconfirmed;
    }
    // Client and lease live in this frame until the request has ended.
    auto held = std::move(*leased);
    auto outcome = co_await held.client->detach_pending_input_for_replay(
        std::move(thread_id), std::move(turn_id), std::move(client_user_message_id));
    if (!outcome) {
        LOG_DEBUG(kLogTarget, "Could not take input back from session '{}': {}", session_id,
                             outcome.error().to_string());
        // A failed request does not tell whether the app-server acted on it, hence Unconfirmed and
        // not Detached.
        co_return PendingInputReplayOutcome::Unconfirmed;
    }
    co_return *outcome;
}

} // namespace

platform::async::Task<PendingInputReplayOutcome> detach_pending_input_for_replay(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string thread_id,
    std::string turn_id, std::string client_user_message_id) {
    using claude::run::TakeBackOutcome;
    // The ids are not moved, because the Codex path below needs them if Claude does not hold the
    // turn.
    const auto claude = co_await claude::run::take_back(session_id, turn_id, client_user_message_id);
    switch (claude) {
    case TakeBackOutcome::Withdrawn: co_return PendingInputReplayOutcome::Detached;
    // Input the Claude run no longer holds as pending counts as taken up by the turn, so it is
    // reported as Applied.
    case TakeBackOutcome::NotPending: co_return PendingInputReplayOutcome::Applied;
    case TakeBackOutcome::Unconfirmed: co_return PendingInputReplayOutcome::Unconfirmed;
    // The only outcome that leads on to Codex; the other three are final.
    case TakeBackOutcome::NotApplicable: break;
    }
    auto codex = co_await detach_from_codex(std::move(app), std::move(session_id), std::move(thread_id),
                                            std::move(turn_id), std::move(client_user_message_id));
    co_return codex;
}

} // namespace tovalo::agents::dispatch::send
