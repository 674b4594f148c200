#include "agents/codex/turns/lifecycle/runner/execution.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_reader.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/direct_input.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/lifecycle/recovery/connection.hpp"
#include "agents/codex/turns/lifecycle/runner/acceptance_lock.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "agents/codex/turns/observations/observed_agent_communications.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/send/finish/thread_mapping.hpp"
#include "agents/codex/turns/send/input_items.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/step_hook.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace tovalo::agents::codex::turns::lifecycle::runner {

using platform::async::Task;
using app_server::types::terminal_failures::CodexAppServerTurnFailure;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using app_server::types::turn_requests::CodexAppServerTurnResult;
namespace conversation_turns = app_server::client::conversation::turns;

namespace {

using Observations = std::pair<std::optional<observations::observed_approval_requests::ObservedApprovalRequests>,
                               std::optional<observations::observed_agent_communications::ObservedAgentCommunications>>;

std::unexpected<TurnExecutionError> refused_before_start(std::string text) {
    return std::unexpected(TurnExecutionError::not_started(std::move(text)));
}

std::unexpected<TurnExecutionError> failed_after_start(std::string text) {
    return std::unexpected(TurnExecutionError::started(
        CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport, std::move(text))));
}

// What a successful "turn/start" yields; each receiver is taken once.
struct StartedTurn {
    std::string turn_id;
    std::optional<conversation_turns::NotificationReceiver> notifications;
    std::optional<active_turns::TurnControlReceiver> interrupts;

    template <class R>
    static std::expected<R, std::string> take(std::optional<R>& slot, std::string_view consumed) {
        if (!slot) return std::unexpected(std::string(consumed));
        auto taken = std::move(*slot);
        slot.reset();
        return taken;
    }
};

// Runs after "turn/start" is final and before it is written; the time is
// taken then, not when the start was prepared.
Task<std::expected<void, std::string>> record_sending_before_write(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                    std::string session_id,
                                                                    std::optional<std::string> operation_id) {
    auto written = co_await chat::send::operation_persistence::persist_sending_operation_if_needed(
        std::move(settings), std::move(session_id), std::move(operation_id), chat::runs::registry::chat_run_clock_ms());
    co_return written;
}

struct PreparedTurn {
    std::string thread_id;
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    std::optional<thread_owners::CodexThreadOwnerGuard> owner;
};

// Steps 1 to 5: the thread opened (or its root), the abort check with the
// goal paused, the owner claim and the session link.
Task<std::expected<PreparedTurn, TurnExecutionError>> prepare_turn(const CodexTurnContext& context) {
    PreparedTurn prepared;
    auto request = context.request;
    if (!context.thread_id.empty()) request.thread_id = context.thread_id;
    auto opened = co_await goal_continuations::direct_input::open_root_thread_for_direct_input(
        context.session_id, context.client, context.settings, std::move(request), prepared.owner);
    if (!opened) co_return refused_before_start(std::move(opened).error());
    prepared.thread_id = opened->thread_id;
    prepared.request = std::move(opened->request);

    auto registry = app_server::registry::codex_app_server_registry(*context.live.app);
    auto not_aborted = co_await recovery::cancellation::pause_goal_and_fail_if_run_aborted(
        registry, context.runtime, prepared.thread_id, context.run_id);
    if (!not_aborted) co_return refused_before_start(std::move(not_aborted).error());

    std::optional<std::uint32_t> process_id;
    if (auto pid = context.client->process_id()) process_id = static_cast<std::uint32_t>(*pid);
    auto owned = thread_owners::ensure_codex_thread_owner(prepared.owner, prepared.thread_id, context.session_id,
                                                          context.run_id, process_id);
    if (!owned) co_return refused_before_start(std::move(owned).error());

    // A redirected send repairs the link to the root even where it was not
    // asked for; its failed write is then only logged by the writer.
    if (context.persist_thread_mapping || opened->redirected) {
        auto stored = co_await send::finish::outcomes::persist_app_server_thread_mapping(
            context.settings->pool(), context.client, context.session_id, context.runtime.storage_profile_id,
            prepared.thread_id, "send", opened->redirected);
        if (!stored) co_return refused_before_start(std::move(stored).error());
    }

    auto still_running = recovery::cancellation::ensure_codex_app_server_run_not_aborted(context.run_id);
    if (!still_running) co_return refused_before_start(std::move(still_running).error());
    co_return prepared;
}

// Steps 7 to 12: the start reservation, both locks around the dispatch with
// its ledger boundary. The reservation comes back with the started turn.
struct DispatchedTurn {
    turn_start::CodexAppServerTurnStartGuard reservation;
    StartedTurn started;
};

Task<std::expected<DispatchedTurn, TurnExecutionError>> start_turn(const CodexTurnContext& context,
                                                                  const PreparedTurn& prepared) {
    auto reservation =
        turn_start::claim_codex_app_server_turn_start(context.session_id, context.run_id, prepared.thread_id);
    if (!reservation) co_return refused_before_start(std::move(reservation).error());

    auto acceptance_lock = chat_settings_acceptance_lock(context.runtime.storage_profile_id);
    auto acceptance = co_await acceptance_lock->lock();
    auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
    auto dispatched = co_await context.client->prepare_turn_start_for_thread_with_boundary(
        prepared.thread_id, prepared.request,
        record_sending_before_write(context.settings, context.session_id, context.operation_id));
    authority.reset();
    acceptance.reset();

    if (!dispatched) {
        auto text = dispatched.error().error.to_string();
        if (dispatched.error().stage == conversation_turns::TurnDispatchStage::BeforeHandOver) {
            co_return refused_before_start(std::move(text));
        }
        co_return failed_after_start(std::move(text));
    }
    DispatchedTurn turn{std::move(*reservation), StartedTurn{}};
    turn.started.turn_id = dispatched->start.turn_id;
    turn.started.notifications.emplace(std::move(dispatched->notifications));
    co_return turn;
}

// The run's turn id and client after the first turn, and how it ended.
struct FirstTurnEnd {
    std::string turn_id;
    bool interrupted = false;
    std::optional<recovery::connection::RecoveredCodexAppServerConnection> recovered;
};

// Steps 7 to 24, with the observers running.
Task<std::expected<FirstTurnEnd, TurnExecutionError>> run_first_turn(
    const CodexTurnContext& context, const PreparedTurn& prepared, Observations& observers,
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, timeline::live_timeline::LiveEmissionContext& live) {
    auto dispatched = co_await start_turn(context, prepared);
    if (!dispatched) co_return std::unexpected(std::move(dispatched).error());
    utils::seams::reached_step("agent.received");
    auto& started = dispatched->started;
    const auto& thread_id = prepared.thread_id;

    auto registered = active_turns::register_codex_app_server_turn(context.client, context.session_id, context.run_id,
                                                                   thread_id, started.turn_id, prepared.request,
                                                                   context.accepted_steer_operations);
    if (!registered) {
        auto abandoned = co_await context.client->abandon_turn(thread_id, started.turn_id);
        { auto released = std::move(dispatched->reservation); }
        if (!abandoned) {
            LOG_ERROR(kTurnRunnerLogTarget, "Could not abandon Codex app-server turn '{}:{}' after registration failed: {}",
                      thread_id, started.turn_id, abandoned.error().to_string());
        }
        co_return failed_after_start(std::move(registered).error());
    }
    { auto released = std::move(dispatched->reservation); }
    started.interrupts.emplace(std::move(registered->control));
    auto& guard = registered->guard;

    auto registry = app_server::registry::codex_app_server_registry(*context.live.app);
    auto not_aborted = co_await recovery::cancellation::abandon_started_turn_if_run_aborted(
        registry, context.runtime, thread_id, started.turn_id, context.run_id);
    if (!not_aborted) {
        // The control receiver goes before the guard, which then abandons the turn.
        started.interrupts.reset();
        co_return failed_after_start(std::move(not_aborted).error());
    }

    const auto digest = send::input_items::codex_turn_request_input_digest(prepared.request);
    auto accepted = co_await chat::send::operation_persistence::persist_accepted_operation_if_needed(
        context.settings, context.session_id, context.operation_id, context.run_id, thread_id, started.turn_id,
        chat::runs::registry::chat_run_clock_ms(), digest, std::nullopt);
    if (!accepted) {
        started.interrupts.reset();
        co_return failed_after_start(std::move(accepted).error());
    }

    const auto& options = prepared.request.options;
    // Remembered under the profile whose catalog the pair belongs to.
    if (options.model && options.effort) {
        auto profile = ProfileId::parse(context.runtime.storage_profile_id);
        if (profile) {
            auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
            co_await commands::project::sessions::workspace::chat_settings::remembered::
                record_last_used_chat_settings_under_authority(
                    context.live.app, authority,
                    tovalo::runtime::SessionChatSettingsPair{*options.model, *options.effort},
                    db_utils::ChatSettingsScope::codex(std::move(*profile)));
        } else {
            LOG_WARN(kTurnRunnerLogTarget, "Cannot remember Codex settings: {}", profile.error().to_string());
        }
    }
    co_await chat::outbox::service::commands::wake_outbox_scope_steer_drains(context.live.app, context.session_id);

    auto notifications = StartedTurn::take(started.notifications, kNotificationReceiverConsumed);
    if (!notifications) co_return failed_after_start(std::move(notifications).error());
    auto interrupts = StartedTurn::take(started.interrupts, kInterruptReceiverConsumed);
    if (!interrupts) co_return failed_after_start(std::move(interrupts).error());

    const bool auto_accepts = app_server::client::session::settings::turn_auto_accepts_approvals(
        *context.client->shared().publishers.turn_settings, thread_id, started.turn_id);
    auto read = co_await live_event_handler::reader::read_codex_app_server_turn_with_live_timeline(
        context.client, live, thread_id, started.turn_id, std::move(*notifications), std::move(*interrupts), timeline,
        auto_accepts);
    if (read) {
        guard.clear();
        co_return FirstTurnEnd{started.turn_id, false, std::nullopt};
    }
    if (read.error().terminal_status) {
        guard.clear();
        co_return std::unexpected(TurnExecutionError::started(std::move(read).error()));
    }

    // The recovery owns the turn from here: the guard must not abandon it.
    active_turns::clear_codex_app_server_turn(context.session_id, context.run_id, thread_id, started.turn_id);
    guard.mark_cleared();
    recovery::connection::RecoveringTurn recovering{context.client,  context.runtime, context.session_id,
                                                    context.run_id,  thread_id,       started.turn_id,
                                                    prepared.request, context.accepted_steer_operations};
    recovery::connection::CodexRunObservers run_observers{&observers.first, &observers.second, thread_id};
    auto rejoined = co_await recovery::connection::recover_codex_app_server_turn_after_read_error(
        std::move(read).error(), std::move(recovering), timeline, live, run_observers);
    if (!rejoined) co_return std::unexpected(TurnExecutionError::started(std::move(rejoined).error()));

    namespace rejoin = recovery::connection::rejoin_result;
    FirstTurnEnd end;
    std::visit(
        [&end]<class R>(R& result) {
            end.turn_id = result.turn_id;
            end.recovered = std::move(result.connection);
            if constexpr (std::is_same_v<R, rejoin::SettledWithoutText>) end.interrupted = true;
            if constexpr (std::is_same_v<R, rejoin::Rejoined>) result.guard.clear();
        },
        *rejoined);
    co_return end;
}

// The run's own message was answered: it is sent whatever happens to the
// goal continuations that follow (a stop among them), and nothing may take it
// for undelivered and send it again.
Task<void> record_completed_primary_turn(const CodexTurnContext& context, const std::string& thread_id,
                                         const std::string& turn_id) {
    if (!context.operation_id) co_return;
    chat::contracts::ChatSendResult sent;
    sent.status = chat::contracts::ChatSendStatus::Sent;
    sent.operation_id = context.operation_id;
    sent.run_id = context.run_id;
    sent.thread_id = thread_id;
    sent.turn_id = turn_id;
    const auto now = chat::runs::registry::chat_run_clock_ms();
    sent.completed_at = now;
    auto written = co_await chat::send::operation_persistence::persist_completed_operation_if_needed(
        context.settings, context.session_id, context.operation_id, std::move(sent), now);
    if (!written) {
        LOG_WARN(kTurnRunnerLogTarget, "Failed to record completed Codex turn '{}' of run '{}' as sent: {}", turn_id,
                 context.run_id, written.error());
    }
}

Task<void> stop_observers(Observations& observers) {
    if (observers.first) co_await observers.first->stop();
    if (observers.second) co_await observers.second->stop();
}

} // namespace

Task<TurnExecution> execute_turn(CodexTurnContext context) {
    auto prepared = co_await prepare_turn(context);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    const auto thread_id = prepared->thread_id;

    Observations observers;
    observers.second.emplace(observations::observed_agent_communications::ObservedAgentCommunications::start(
        context.client, context.live.app, context.session_id, context.run_id, thread_id, thread_id));
    observers.first.emplace(observations::observed_approval_requests::ObservedApprovalRequests::start(
        context.client, context.live.app, context.session_id, context.run_id, thread_id, thread_id));

    auto timeline = timeline::live_timeline::LiveAppServerTurnTimeline::with_canonical_thread(thread_id);
    auto live = context.live;
    live.target.thread_id = thread_id;

    auto first = co_await run_first_turn(context, *prepared, observers, timeline, live);
    if (!first) {
        co_await stop_observers(observers);
        co_return std::unexpected(std::move(first).error());
    }

    if (!first->interrupted) co_await record_completed_primary_turn(context, thread_id, first->turn_id);

    std::string current_turn_id = first->turn_id;
    goal_continuations::continuation_reader::GoalContinuationRun run{
        context.session_id, context.run_id, thread_id,        context.runtime,
        context.client,     context.lease,  prepared->request, live,
        context.accepted_steer_operations};
    if (first->recovered) {
        run.client = first->recovered->client;
        run.lease = first->recovered->lease;
    }
    recovery::connection::CodexRunObservers run_observers{&observers.first, &observers.second, thread_id};
    auto continued = co_await goal_continuations::continuation_reader::read_active_goal_continuations(
        std::move(run), timeline, run_observers, current_turn_id, false, first->interrupted);
    co_await stop_observers(observers);
    if (!continued) co_return failed_after_start(std::move(continued).error());

    CodexAppServerTurnResult result;
    result.thread_id = thread_id;
    result.turn_id = std::move(current_turn_id);
    result.accepted_steer_operation_ids = active_turns::settle_accepted_steer_operations(*context.accepted_steer_operations);
    context.client.reset();
    context.lease.reset();
    co_return result;
}

} // namespace tovalo::agents::codex::turns::lifecycle::runner
