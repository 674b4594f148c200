/*
 * Runs a goal in a Codex thread in four stages that execute_goal_run chains: prepare, activate,
 * follow the continuation turns, complete. The first stage consumes the selection permit and
 * builds the thread request; the second opens and claims the thread, starts the observers and then
 * sets the goal. The third reads turns until the reader returns and tears the active state down
 * whatever the outcome. PreparedGoalRun and ActiveGoalRun live in the frame of execute_goal_run,
 * so the lease and the thread claim last across the stages. Errors travel as strings, and the
 * first one ends the run.
 */
#include "agents/codex/turns/goals/goal_run.hpp"

#include "agents/codex/app_server/app_tools.hpp"
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/isolated_clients.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_reader.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/direct_input.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/observations/observed_agent_communications.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/send/finish/thread_mapping.hpp"
#include "agents/codex/turns/send/mapping.hpp"
#include "agents/codex/turns/send/preparation.hpp"
#include "chat/operation_ledger/digest.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_events/start.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace tovalo::agents::codex::turns::goals {

using platform::async::Task;
using app_server::types::turn_requests::CodexAppServerTurnRequest;
using app_server::types::turn_requests::CodexAppServerTurnResult;
namespace observed_approvals = observations::observed_approval_requests;
namespace observed_communications = observations::observed_agent_communications;

// The outer optional tells whether the budget is mentioned at all, the inner one its value. Set
// with 5000 gives an inner 5000, Clear gives an engaged outer with an empty inner, and Keep gives
// an empty outer.
std::optional<std::optional<std::int64_t>> TokenBudgetRequest::for_request() const {
    switch (kind) {
    case Kind::Keep: return std::nullopt;
    case Kind::Set: return std::optional<std::int64_t>(value);
    // The inner type is spelled out on purpose: returning std::nullopt here would empty the outer
    // optional and so mean Keep.
    case Kind::Clear: return std::optional<std::int64_t>();
    }
    // Reached only when kind holds a value outside the three enumerators; the budget is then left
    // as it is.
    return std::nullopt;
}

// Reads the clock of the current async context rather than the global runtime's. The value is
// meant for records, not for measuring durations, since a wall clock can jump.
Task<std::int64_t> goal_run_now_ms() {
    const auto clock = co_await platform::async::current_clock();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
    co_return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

// What the first stage hands to the later ones. It must outlive them, because they take it by
// reference.
struct PreparedGoalRun {
    std::shared_ptr<app_server::CodexAppServerClient> client;
    // Taken over from the permit and kept until the run's frame ends; the continuation reader gets
    // a second shared reference.
    std::shared_ptr<app_server::registry::CodexAppServerLease> lease;
    std::optional<std::string> project_directory;
    CodexAppServerTurnRequest request;
    send::mapping::ResolvedSendMapping route;
    // Copied from the resolved route. It decides whether the thread opened later must be stored as
    // the session's mapping.
    bool fresh_thread = true;
};

// The optionals are filled one by one during activation, so a partly activated run can be dropped
// at any step. Members are destroyed in reverse order, which puts the observers before the thread
// claim.
struct ActiveGoalRun {
    std::string thread_id;
    CodexAppServerTurnRequest request;
    std::optional<lifecycle::thread_owners::CodexThreadOwnerGuard> owner;
    std::optional<observed_approvals::ObservedApprovalRequests> approvals;
    std::optional<observed_communications::ObservedAgentCommunications> communications;
};

// Stopping has to be awaited, which a destructor cannot do, so it is done explicitly before the
// observers are destroyed. Empty optionals are skipped, so a second call does nothing.
Task<void> stop_goal_run_observers(ActiveGoalRun& active) {
    if (active.approvals) co_await active.approvals->stop();
    if (active.communications) co_await active.communications->stop();
    active.approvals.reset();
    active.communications.reset();
}

// Steps 2 to 11.
Task<std::expected<PreparedGoalRun, std::string>> prepare_goal_run(GoalRunContext& context) {
    // The permit is consumed even if a later check refuses the run: a second attempt with the same
    // context ends here with the lost-permit error.
    if (!context.permit) co_return std::unexpected(std::string(kGoalRunLostPermit));
    auto permit = std::move(*context.permit);
    // Moving from the value leaves the optional engaged, so without this reset a later check would
    // still see a permit.
    context.permit.reset();
    // The permit must match the run's selection exactly. A permit for effort "high" does not cover
    // a run that asks for "medium", and a missing model or effort counts as a mismatch too.
    if (!context.model || !context.reasoning_effort || permit.selection.model != *context.model ||
        permit.selection.reasoning_effort != *context.reasoning_effort) {
        co_return std::unexpected(std::string(kGoalRunSelectionChanged));
    }

    PreparedGoalRun prepared;
    prepared.lease = std::move(permit.lease);
    prepared.client = std::move(permit.client);
    const auto& runtime = prepared.client->runtime();
    auto route = co_await send::mapping::resolve_send_history_route(std::move(permit.mapping), runtime, *prepared.client);
    if (!route) co_return std::unexpected(std::move(route).error());
    // The goal call further down takes a thread id and no path, so a session tied to an exact
    // external source cannot be addressed by it. The refusal comes before any thread is released
    // or opened.
    if (send::mapping::send_history_route_is_external_exact_source(runtime, *route)) {
        co_return std::unexpected(std::string(kGoalRunExactExternalSource));
    }
    prepared.route = std::move(*route);
    prepared.fresh_thread = prepared.route.fresh_thread;

    // A thread that already exists may be held by the server of another profile and must be let go
    // before this client opens it. A fresh route has no thread id and skips this.
    if (prepared.route.codex_thread_id) {
        auto released = co_await app_server::registry::client_lifecycle::release_thread_from_other_profile_servers(
            app_server::registry::codex_app_server_registry(*context.app), prepared.client,
            *prepared.route.codex_thread_id);
        if (!released) {
            co_return std::unexpected(
                fmt::format(fmt::runtime(kGoalRunThreadInOtherProfile), released.error().to_string()));
        }
    }

    prepared.project_directory =
        co_await send::preparation::resolve_send_project_directory(context.app, context.session_id,
                                                                   context.project_directory);
    auto injection = co_await app_server::app_tools::agent_app_capability_injection(context.app, context.settings);

    // A view into the route's string, so that string must stay in place until the event is sent;
    // the request further down copies it instead of moving it.
    std::optional<std::string_view> thread_for_event;
    if (prepared.route.codex_thread_id) thread_for_event = *prepared.route.codex_thread_id;
    // The refusals above end the run before this event is sent. A failure to load the history
    // sources below comes after it.
    chat::send::live::live_events::start::emit_send_started_event(*context.app, context.session_id, thread_for_event,
                                                                 context.run_id, context.operation_id);
    chat::runs::registry::touch_chat_run(context.session_id, context.run_id, co_await goal_run_now_ms());
    runs::app_server_runs::mark_codex_app_server_run_active(context.session_id, context.run_id);

    auto& request = prepared.request;
    // Stored history sources are looked up only when the route has both a rollout path and a
    // thread. The lookup uses the base session id, not the full one, and an error ends the run
    // instead of opening the thread without its sources.
    if (prepared.route.rollout_path && prepared.route.codex_thread_id) {
        const std::string base_session(utils::sessions::base_session_id(context.session_id));
        auto sources = context.settings->load_codex_history_sources(base_session, *prepared.route.codex_thread_id);
        if (!sources) co_return std::unexpected(sources.error().to_string());
        request.options.history_sources = std::move(*sources);
    }
    request.thread_id = prepared.route.codex_thread_id;
    request.options.path = prepared.route.rollout_path;
    // The operation id doubles as the client's message id, which ties the request to the same
    // operation that the run records.
    request.client_user_message_id = context.operation_id;
    request.options.dynamic_tools = std::move(injection.dynamic_tools);
    // Blank instructions leave the option unset instead of sending an empty text.
    if (!utils::text::is_blank(injection.developer_instructions)) {
        request.options.developer_instructions = std::move(injection.developer_instructions);
    }
    request.options.cwd = prepared.project_directory;
    request.options.model = context.model;
    request.options.effort = context.reasoning_effort;
    request.options.access_mode = context.access_mode;
    co_return prepared;
}

// Steps 12 to 16. A failure leaves nothing of the active run behind.
Task<std::expected<ActiveGoalRun, std::string>> activate_goal_run(GoalRunContext& context, PreparedGoalRun& prepared,
                                                                 std::optional<std::string>& thread_slot) {
    // Destroyed with this frame on the early returns below, which also gives back a claim already
    // made.
    ActiveGoalRun active;
    auto opened = co_await lifecycle::goal_continuations::direct_input::open_root_thread_for_direct_input(
        context.session_id, prepared.client, context.settings, prepared.request, active.owner);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    active.thread_id = opened->thread_id;
    // From here on the request returned by the opening step counts, not the one that was prepared;
    // the continuation reader gets this version.
    active.request = std::move(opened->request);
    // Set before the claim, the mapping and the goal, because each of those can still end the run.
    thread_slot = active.thread_id;

    std::optional<std::uint32_t> process_id;
    if (auto pid = prepared.client->process_id()) process_id = static_cast<std::uint32_t>(*pid);
    // The claim comes before the mapping is stored and the goal is set, so a run that is refused
    // the thread changes neither.
    auto owner = lifecycle::thread_owners::try_claim_codex_thread_owner(active.thread_id, context.session_id,
                                                                        context.run_id, process_id);
    if (!owner) co_return std::unexpected(std::move(owner).error());
    active.owner.emplace(std::move(*owner));

    // An existing thread came from the session's mapping, so only a fresh one is stored. This
    // happens before the goal is set: if storing fails, no goal has been activated on a thread the
    // session has no link to.
    if (prepared.fresh_thread) {
        auto stored = co_await send::finish::outcomes::persist_app_server_thread_mapping(
            context.settings->pool(), prepared.client, context.session_id,
            prepared.client->runtime().storage_profile_id, active.thread_id, "goal run", opened->redirected);
        if (!stored) co_return std::unexpected(std::move(stored).error());
    }

    // Both observers start before the goal is set. The app-server starts turns by itself once a
    // goal is active, so an approval request from the first turn could otherwise arrive with
    // nobody listening.
    active.communications.emplace(observed_communications::ObservedAgentCommunications::start(
        prepared.client, context.app, context.session_id, context.run_id, active.thread_id, active.thread_id));
    active.approvals.emplace(observed_approvals::ObservedApprovalRequests::start(
        prepared.client, context.app, context.session_id, context.run_id, active.thread_id, active.thread_id));

    auto goal = co_await prepared.client->set_thread_goal(
        active.thread_id, context.objective, app_server::types::goals_and_access::CodexAppServerThreadGoalStatus::Active,
        context.token_budget.for_request());
    if (!goal) {
        // The observers are stopped while the thread is still claimed, and the claim is given back
        // after that. The error text is taken from the goal call, not from the cleanup.
        co_await stop_goal_run_observers(active);
        active.owner.reset();
        co_return std::unexpected(goal.error().to_string());
    }
    co_return active;
}

// Steps 17 to 22: the turn id of the last completed continuation turn.
Task<std::expected<std::string, std::string>> run_codex_app_server_goal_continuations(
    GoalRunContext& context, PreparedGoalRun& prepared, ActiveGoalRun& active,
    std::shared_ptr<lifecycle::active_turns::AcceptedSteerOperations> accepted) {
    auto timeline = timeline::live_timeline::LiveAppServerTurnTimeline::with_canonical_thread(active.thread_id);
    timeline::live_timeline::LiveEmissionContext live{
        .app = context.app, .app_session_id = context.session_id, .run_id = context.run_id,
        .target = {.thread_id = active.thread_id, .project_directory = prepared.project_directory}};
    // The run receives its own references to the client and lease and a copy of the request, so
    // the originals stay usable for the cleanup below.
    lifecycle::goal_continuations::continuation_reader::GoalContinuationRun run{
        context.session_id, context.run_id, active.thread_id,       prepared.client->runtime(),
        prepared.client,    prepared.lease, active.request,         std::move(live),
        std::move(accepted)};
    // Filled in by the reader through a reference. Still empty afterwards means that no turn was
    // seen.
    std::string current_turn_id;
    // Holds pointers to the optionals inside the active run, so that object must not move or die
    // before the reader returns.
    lifecycle::recovery::connection::CodexRunObservers observers{&active.approvals, &active.communications,
                                                                 active.thread_id};
    auto followed = co_await lifecycle::goal_continuations::continuation_reader::read_active_goal_continuations(
        std::move(run), timeline, observers, current_turn_id, true, false);
    // The cleanup runs before the reader's result is examined, so a failed read also stops the
    // observers, unloads the thread and gives back the claim.
    co_await stop_goal_run_observers(active);

    auto unloaded = co_await prepared.client->unload_thread(active.thread_id);
    // A failed unload is only logged; it does not replace the outcome of the turns that were
    // followed.
    if (!unloaded) {
        LOG_WARN(kGoalRunLogTarget, "Failed to unload Codex goal thread '{}' after run '{}': {}", active.thread_id,
                 context.run_id, unloaded.error().to_string());
    }
    // Released after the unload attempt, so that no other run can claim the thread while it is
    // being unloaded.
    active.owner.reset();

    // The reader's own error takes precedence; the no-turn error is left for a read that ended
    // normally without a turn id.
    if (!followed) co_return std::unexpected(std::move(followed).error());
    if (current_turn_id.empty()) co_return std::unexpected(std::string(kGoalRunStartedNoTurn));
    co_return current_turn_id;
}

// Steps 23 and 24.
Task<GoalRunSuccess> complete_goal_run(GoalRunContext& context, PreparedGoalRun& prepared, const ActiveGoalRun& active,
                                       std::string turn_id, lifecycle::active_turns::AcceptedSteerOperations& accepted) {
    // A run without an objective has no input text to digest, so the digest stays empty. The
    // attachment list is empty because a goal run carries none.
    std::optional<std::string> digest;
    if (context.objective) digest = chat::operation_ledger::digest::canonical_chat_input_digest_with_attachments(*context.objective, {});
    auto recorded = co_await chat::send::operation_persistence::persist_accepted_operation_if_needed(
        context.settings, context.session_id, context.operation_id, context.run_id, active.thread_id, turn_id,
        co_await goal_run_now_ms(), std::move(digest), std::nullopt);
    // The turns have already run at this point, so a failed record gives a warning and the run
    // still answers success.
    if (!recorded) {
        LOG_WARN(kGoalRunLogTarget, "Failed to persist accepted Codex app-server goal run for session '{}': {}",
                 context.session_id, recorded.error());
    }
    CodexAppServerTurnResult result;
    result.thread_id = active.thread_id;
    // Moved only now, since the record above needed the id as well.
    result.turn_id = std::move(turn_id);
    // Settled at the end, after the reader has returned, so that steers accepted during the
    // continuation turns are part of the result.
    result.accepted_steer_operation_ids = lifecycle::active_turns::settle_accepted_steer_operations(accepted);
    co_return GoalRunSuccess{std::move(result), prepared.project_directory};
}

} // namespace

Task<GoalRunOutcome> execute_goal_run(GoalRunContext& context,
                                      std::shared_ptr<lifecycle::active_turns::AcceptedSteerOperations> accepted,
                                      std::optional<std::string>& thread_id) {
    // Comes first: if the operation cannot be recorded as sending, the run ends with the permit
    // still in the context and no thread touched.
    auto sending = co_await chat::send::operation_persistence::persist_sending_operation_if_needed(
        context.settings, context.session_id, context.operation_id, co_await goal_run_now_ms());
    if (!sending) co_return std::unexpected(std::move(sending).error());

    auto prepared = co_await prepare_goal_run(context);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    // The caller's slot is passed through, so it can hold a thread id even when this stage returns
    // an error.
    auto active = co_await activate_goal_run(context, *prepared, thread_id);
    if (!active) co_return std::unexpected(std::move(active).error());
    // The shared pointer is copied, not moved, because the completing stage still reads the
    // accepted steers through it.
    auto turn_id = co_await run_codex_app_server_goal_continuations(context, *prepared, *active, accepted);
    if (!turn_id) co_return std::unexpected(std::move(turn_id).error());
    auto completed = co_await complete_goal_run(context, *prepared, *active, std::move(*turn_id), *accepted);
    co_return completed;
}

} // namespace tovalo::agents::codex::turns::goals
