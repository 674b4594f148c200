#include "agents/codex/turns/lifecycle/recovery/connection.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/snapshot_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "agents/codex/turns/observations/observed_agent_communications.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/timeline/live_timeline/snapshot.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

namespace tovalo::agents::codex::turns::lifecycle::recovery::connection {

using platform::async::Task;
using app_server::types::terminal_failures::CodexAppServerTurnError;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
namespace live = timeline::live_timeline;

namespace {

// In the order they are checked.
constexpr std::array<std::string_view, 8> kRecoverableConnectionPhrases = {
    "actor is closed",     "actor stopped after read failure", "actor stopped after tool response write failure",
    "channel closed",      "closed stdout",                    "connection closed",
    "notification stream closed", "response channel closed",
};

constexpr auto kLostClientCloseWait = std::chrono::seconds(1);
// What a failed turn says when its error has no text of its own.
constexpr std::string_view kRecoveredTurnFailedText = "Codex app-server turn failed";

CodexAppServerTurnFailure rejoin_transport_failure(std::string message) {
    return CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport, std::move(message));
}

// What the rejoin found on the recovered connection.
struct NothingToRejoin {};
using RejoinAttempt = std::variant<CodexAppServerTurnFailure, NothingToRejoin, CodexAppServerRejoinResult>;

Task<void> replace_run_observers(const std::shared_ptr<app_server::CodexAppServerClient>& client,
                                 const std::string& session_id, const std::string& run_id, const std::string& thread_id,
                                 const std::shared_ptr<platform::shell::AppHandle>& app, CodexRunObservers& observers) {
    if (observers.approvals && *observers.approvals) co_await (*observers.approvals)->stop();
    if (observers.communications && *observers.communications) co_await (*observers.communications)->stop();
    const auto canonical = observers.canonical_thread_id ? observers.canonical_thread_id : std::optional(thread_id);
    if (observers.communications) {
        observers.communications->reset();
        observers.communications->emplace(observations::observed_agent_communications::ObservedAgentCommunications::start(
            client, app, session_id, run_id, canonical, thread_id));
    }
    if (observers.approvals) {
        observers.approvals->reset();
        observers.approvals->emplace(observations::observed_approval_requests::ObservedApprovalRequests::start(
            client, app, session_id, run_id, thread_id, canonical));
    }
}

// Resumes the thread on the recovered client and follows or settles the turn.
Task<RejoinAttempt> rejoin_codex_app_server_turn(RecoveredCodexAppServerConnection connection,
                                                 const RecoveringTurn& turn, live::LiveAppServerTurnTimeline& timeline,
                                                 const live::LiveEmissionContext& emission) {
    namespace settings = app_server::client::session::settings;
    const auto client = connection.client;
    settings::inherit_effective_turn_settings(*client->shared().publishers.turn_settings,
                                              *turn.client->shared().publishers.turn_settings, turn.thread_id,
                                              turn.turn_id);
    auto request = turn.request;
    request.options = settings::turn_request_with_applied_turn_settings(
        *client->shared().publishers.turn_settings, turn.thread_id, turn.turn_id, std::move(request.options));

    auto resumed = co_await client->resume_thread_turn_with_selection(turn.thread_id, turn.turn_id, request);
    if (!resumed) co_return rejoin_transport_failure(resumed.error().to_string());
    if (!*resumed || (*resumed)->turn_id != turn.turn_id) co_return NothingToRejoin{};
    auto rejoined = std::move(**resumed);

    LOG_INFO(kConnectionRecoveryLogTarget, "Rejoined Codex app-server running turn '{}:{}' after stream loss",
             turn.thread_id, turn.turn_id);
    co_await live_event_handler::snapshot_reconciliation::reconcile_recovered_turn_snapshot(
        client,
        live_event_handler::snapshot_reconciliation::RecoveredTurnContext{
            emission.app, turn.session_id, turn.run_id, turn.thread_id, turn.turn_id, request.options.path},
        rejoined.turn, timeline, emission);

    if (!live::snapshot::turn_snapshot_is_running(rejoined.turn)) {
        auto settled = settled_rejoin_result(std::move(connection), turn.turn_id, rejoined.turn);
        if (!settled) co_return std::move(settled).error();
        co_return std::move(*settled);
    }

    auto registered = active_turns::register_codex_app_server_turn(client, turn.session_id, turn.run_id, turn.thread_id,
                                                                   turn.turn_id, request, turn.accepted_steer_operations);
    if (!registered) co_return rejoin_transport_failure(std::move(registered).error());
    auto aborted = co_await cancellation::abandon_started_turn_if_run_aborted(
        app_server::registry::codex_app_server_registry(*emission.app), turn.runtime, turn.thread_id, turn.turn_id,
        turn.run_id);
    if (!aborted) {
        // Dropped uncleared, the registration goes and the turn is abandoned on the app-server.
        co_return rejoin_transport_failure(std::move(aborted).error());
    }
    co_await chat::outbox::service::commands::wake_outbox_scope_steer_drains(emission.app, turn.session_id);

    const bool auto_accepts =
        settings::turn_auto_accepts_approvals(*client->shared().publishers.turn_settings, turn.thread_id, turn.turn_id);
    auto read = co_await live_event_handler::reader::read_codex_app_server_turn_with_live_timeline(
        client, emission, turn.thread_id, turn.turn_id, std::move(rejoined.notifications),
        std::move(registered->control), timeline, auto_accepts,
        std::chrono::duration_cast<platform::async::Duration>(kRejoinedTurnQuietBound));
    if (!read) {
        // The turn is no longer the session's active one; the guard must not abandon it.
        registered->guard.clear();
        co_return std::move(read).error();
    }
    co_return CodexAppServerRejoinResult(
        rejoin_result::Rejoined{std::move(*read), turn.turn_id, std::move(connection), std::move(registered->guard)});
}

Task<RejoinOutcome> finish_rejoin_attempt(RejoinAttempt attempt, const CodexAppServerTurnFailure& read_failure,
                                          std::shared_ptr<app_server::CodexAppServerClient> client,
                                          const RecoveringTurn& turn) {
    if (auto* failure = std::get_if<CodexAppServerTurnFailure>(&attempt)) {
        LOG_WARN(kConnectionRecoveryLogTarget, "Failed to rejoin Codex app-server turn '{}:{}' after stream loss: {}",
                 turn.thread_id, turn.turn_id, failure->message);
        co_await abandon_codex_app_server_turn_after_read_error(client, turn.thread_id, turn.turn_id, *failure);
        co_return std::unexpected(std::move(*failure));
    }
    if (std::holds_alternative<NothingToRejoin>(attempt)) {
        co_await abandon_codex_app_server_turn_after_read_error(client, turn.thread_id, turn.turn_id, read_failure);
        co_return std::unexpected(read_failure);
    }
    co_return std::move(std::get<CodexAppServerRejoinResult>(attempt));
}

} // namespace

bool is_recoverable_codex_app_server_connection_error(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto phrase : kRecoverableConnectionPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

Task<std::expected<RecoveredCodexAppServerConnection, std::string>> recover_codex_app_server_connection(
    std::shared_ptr<app_server::CodexAppServerClient> old_client, std::string session_id, std::string run_id,
    std::string thread_id, std::shared_ptr<platform::shell::AppHandle> app, CodexRunObservers observers) {
    // Closed or not after the second, recovery goes on.
    (void)co_await platform::async::timeout(kLostClientCloseWait, old_client->wait_until_closed());

    auto registry = app_server::registry::codex_app_server_registry(*app);
    auto leased = co_await registry->lease_codex_app_server_for_runtime(old_client->runtime());
    if (!leased) co_return std::unexpected(leased.error().to_string());
    RecoveredCodexAppServerConnection connection{
        leased->client, std::shared_ptr<app_server::registry::CodexAppServerLease>(std::move(leased->lease))};

    std::optional<std::uint32_t> process_id;
    if (auto pid = connection.client->process_id()) process_id = static_cast<std::uint32_t>(*pid);
    thread_owners::update_codex_thread_owner_process(thread_id, session_id, run_id, process_id);

    if (connection.client != old_client) {
        co_await replace_run_observers(connection.client, session_id, run_id, thread_id, app, observers);
    }
    co_return connection;
}

Task<void> abandon_codex_app_server_turn_after_read_error(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                          std::string thread_id, std::string turn_id,
                                                          const CodexAppServerTurnFailure& failure) {
    // The turn already ended on the app-server.
    if (failure.terminal_status) co_return;
    auto abandoned = co_await client->abandon_turn(thread_id, turn_id);
    if (!abandoned) {
        LOG_WARN(kConnectionRecoveryLogTarget, "Failed to abandon Codex app-server turn '{}:{}' after read error: {}",
                 thread_id, turn_id, abandoned.error().to_string());
    }
}

Task<RejoinOutcome> recover_codex_app_server_turn_after_read_error(CodexAppServerTurnFailure failure,
                                                                   RecoveringTurn turn,
                                                                   live::LiveAppServerTurnTimeline& timeline,
                                                                   live::LiveEmissionContext emission,
                                                                   CodexRunObservers observers) {
    if (failure.kind != CodexAppServerTurnFailureKind::NotificationStreamClosed) {
        co_await abandon_codex_app_server_turn_after_read_error(turn.client, turn.thread_id, turn.turn_id, failure);
        co_return std::unexpected(std::move(failure));
    }

    auto connection = co_await recover_codex_app_server_connection(turn.client, turn.session_id, turn.run_id,
                                                                   turn.thread_id, emission.app, observers);
    if (!connection) {
        // Whatever the read failure says, the turn must not run on unobserved.
        auto abandoned = co_await turn.client->abandon_turn(turn.thread_id, turn.turn_id);
        if (!abandoned) {
            LOG_WARN(kConnectionRecoveryLogTarget,
                     "Failed to abandon original Codex app-server turn '{}:{}' after connection recovery failed: {}",
                     turn.thread_id, turn.turn_id, abandoned.error().to_string());
        }
        co_return std::unexpected(rejoin_transport_failure(std::move(connection).error()));
    }

    auto client = connection->client;
    auto attempt = co_await rejoin_codex_app_server_turn(std::move(*connection), turn, timeline, emission);
    co_return co_await finish_rejoin_attempt(std::move(attempt), failure, std::move(client), turn);
}

std::optional<CodexAppServerTurnError> recovered_turn_error(const nlohmann::json& turn) {
    if (!turn.is_object()) return std::nullopt;
    auto error = turn.find("error");
    if (error == turn.end()) return std::nullopt;
    const nlohmann::json* message = &*error;
    if (error->is_object()) {
        if (auto inner = error->find("message"); inner != error->end()) message = &*inner;
    }
    if (!message->is_string()) return std::nullopt;
    CodexAppServerTurnError out{message->get<std::string>(), std::nullopt};
    if (error->is_object()) {
        if (auto info = error->find("codex_error_info"); info != error->end() && info->is_string()) {
            out.codex_error_info = info->get<std::string>();
        }
    }
    return out;
}

std::expected<std::optional<std::string>, CodexAppServerTurnFailure> recovered_turn_outcome(const nlohmann::json& turn) {
    auto status = turn.is_object() ? turn.find("status") : turn.end();
    if (!turn.is_object() || status == turn.end() || !status->is_string()) {
        return std::unexpected(rejoin_transport_failure("Codex app-server resumed turn without status"));
    }
    const auto& name = status->get_ref<const std::string&>();
    if (name == "completed") {
        auto text = live::snapshot::completed_assistant_text_from_turn_snapshot(turn);
        if (!text) return std::unexpected(rejoin_transport_failure(std::move(text).error()));
        if (text->empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(*text));
    }
    auto error = recovered_turn_error(turn);
    if (name == "interrupted" && !error) {
        // An error without a text to show is an error still: the turn failed.
        const auto given = turn.find("error");
        if (given == turn.end() || given->is_null()) return std::optional<std::string>();
        error = CodexAppServerTurnError{std::string(kRecoveredTurnFailedText), std::nullopt};
        if (given->is_object()) {
            if (auto info = given->find("codex_error_info"); info != given->end() && info->is_string()) {
                error->codex_error_info = info->get<std::string>();
            }
        }
    }
    // An interrupted turn with an error counts as a failed one.
    auto terminal = name == "interrupted" ? CodexAppServerTurnTerminalStatus::from_status_name("failed")
                                          : CodexAppServerTurnTerminalStatus::from_status_name(name);
    return std::unexpected(CodexAppServerTurnFailure::terminal(std::move(terminal), std::move(error)));
}

RejoinOutcome settled_rejoin_result(RecoveredCodexAppServerConnection connection, std::string turn_id,
                                    const nlohmann::json& turn) {
    auto outcome = recovered_turn_outcome(turn);
    // On a failure the connection (and its lease) goes with this frame.
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome) {
        return rejoin_result::SettledWithText{std::move(**outcome), std::move(turn_id), std::move(connection)};
    }
    return rejoin_result::SettledWithoutText{std::move(turn_id), std::move(connection)};
}

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::connection
