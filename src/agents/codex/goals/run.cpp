/*
 * Takes a goal request through admission, execution and settlement, and answers with a send result
 * or an error text. run_goal first looks for an answer in the operation ledger; without one it
 * validates the request, takes the session's start/cancel lock, reads the model selection and asks
 * the preflight for a permit. The permit goes to run_goal_with_permit, which registers the chat
 * run, and then to run_and_settle_goal, which executes the goal and settles the outcome.
 * GoalRunAdmission carries the collected values along. The start/cancel lock is given up only
 * after the chat run is registered.
 */
#include "agents/codex/goals/run.hpp"

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "agents/codex/runs/cancellation.hpp"
#include "agents/codex/turns/goals/goal_run.hpp"
#include "agents/codex/turns/send/finish/outcomes.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "chat/session_workspace_run_lock.hpp"
#include "chat/sessions/activity.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/chat_agent.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::codex::goals::run {

using platform::async::Task;
using chat::contracts::ChatOperationLedgerEntry;
using chat::contracts::ChatSendResult;
using turns::send::outbox_send::selection::CodexAppServerSelectionPermit;
using turns::send::outbox_send::selection::SelectionPreflight;
namespace ledger = chat::operation_ledger::repository;
namespace active_runs = chat::runs::registry;

namespace {

// What the admission hands on to the run once the selection is known.
struct GoalRunAdmission {
    // The app, settings and request are filled in last, after the preflight, because run_goal
    // still reads its own variables until then.
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    RunGoalRequest request;
    // Trimmed.
    std::string operation_id;
    runtime::ChatAccessMode access_mode = runtime::ChatAccessMode::ReadOnly;
    // The same pair goes to the preflight and into the run context, so the run uses the selection
    // its permit was asked for.
    runtime::SessionChatSettingsPair selection;
};

// The replay check: a stored answer, or none to run afresh, or the failure text.
using Replay = std::expected<std::optional<ChatSendResult>, std::string>;

// Decides by ledger status. A "sent" entry with a result is replayed, a "sending" one is replayed,
// refused or ignored as stale, and the rest, "failed" among them, lets the operation run again
// under the same id.
Task<Replay> replay_goal_run_operation(std::shared_ptr<db_utils::SettingsRepository> settings,
                                       std::string app_session_id, std::string operation_id) {
    // The closure holds copies, so the blocking read does not depend on this coroutine's
    // variables.
    auto entry = co_await platform::async::spawn_blocking([settings, app_session_id, operation_id] {
        return ledger::load_operation_ledger_entry(*settings, app_session_id, operation_id);
    });
    if (!entry) co_return std::unexpected(std::move(entry).error());
    if (!*entry) co_return std::optional<ChatSendResult>();
    const ChatOperationLedgerEntry& found = **entry;
    if (found.status == "sent") {
        if (found.result) co_return found.result;
        co_return std::optional<ChatSendResult>();
    }
    if (found.status == "sending") {
        // Tested before the active-run check, so a repeat whose turn is still live gets its stored
        // result and not the in-progress error.
        if (found.result && runs::cancellation::codex_send_result_has_active_turn(app_session_id, *found.result)) {
            co_return found.result;
        }
        // The check is per session: while a chat run is registered for it, a "sending" entry
        // counts as in progress.
        if (active_runs::active_chat_run_id(app_session_id)) co_return std::unexpected(std::string(kGoalRunInProgress));
        LOG_WARN(kGoalRunLogTarget, "Ignoring stale goal-run operation ledger for session '{}' op '{}'", app_session_id,
                 operation_id);
    }
    co_return std::optional<ChatSendResult>();
}

// A clear flag of false counts as absent: with a budget of 5000 it gives set(5000), without a
// budget it gives keep. Both a true flag and a budget cannot arrive here, since run_goal rejects
// that pair.
turns::goals::TokenBudgetRequest token_budget_request(const RunGoalRequest& request) {
    if (request.clear_token_budget.value_or(false)) return turns::goals::TokenBudgetRequest::clear();
    if (request.token_budget) return turns::goals::TokenBudgetRequest::set(*request.token_budget);
    return turns::goals::TokenBudgetRequest::keep();
}

// Steps 14 to 16: the goal run, its settlement, and a failure recorded.
Task<RunGoalOutcome> run_and_settle_goal(GoalRunAdmission& admission, const std::string& run_id,
                                         CodexAppServerSelectionPermit permit) {
    // The admission is borrowed from run_goal_with_permit, which awaits this coroutine and so
    // keeps it alive throughout.
    const auto& app_session_id = admission.request.app_session_id;
    turns::goals::GoalRunContext context;
    context.app = admission.app;
    context.settings = admission.settings;
    context.session_id = app_session_id;
    context.run_id = run_id;
    context.operation_id = admission.operation_id;
    context.objective = admission.request.objective;
    context.project_directory = admission.request.project_directory;
    context.token_budget = token_budget_request(admission.request);
    context.model = admission.selection.model;
    context.reasoning_effort = admission.selection.reasoning_effort;
    context.access_mode = admission.access_mode;
    context.permit.emplace(std::move(permit));
    // These two are handed into the run because a failed run returns only an error, while its
    // settlement still needs the accepted steer operations and the thread id.
    auto accepted = std::make_shared<turns::lifecycle::active_turns::AcceptedSteerOperations>();
    std::optional<std::string> thread_id;
    auto ran = co_await turns::goals::execute_goal_run(context, accepted, thread_id);

    turns::send::finish::outcomes::CodexSendSettlement settlement;
    settlement.app = admission.app;
    settlement.session_id = app_session_id;
    settlement.primary_operation_id = admission.operation_id;
    settlement.run_id = run_id;
    // After a failure this is whatever the run left in thread_id, which may be nothing.
    settlement.thread_id = ran ? std::optional<std::string>(ran->first.thread_id) : thread_id;
    RunGoalOutcome settled;
    if (ran) {
        // Copied before ran->first is moved into the finishing call below.
        settlement.accepted_steer_operation_ids = ran->first.accepted_steer_operation_ids;
        settled = co_await turns::send::finish::outcomes::finish_successful_codex_app_server_send(
            std::move(settlement), std::move(ran->first));
    } else {
        settlement.accepted_steer_operation_ids = turns::lifecycle::active_turns::settle_accepted_steer_operations(*accepted);
        using app_server::types::terminal_failures::CodexAppServerTurnFailure;
        using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
        // The error of the goal run is passed on as a Transport failure whatever its cause.
        settled = co_await turns::send::finish::outcomes::finish_failed_codex_app_server_send(
            std::move(settlement),
            CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport, ran.error()));
    }

    // Tests settled and not ran: settling a successful run can fail, and finishing a failed one
    // may still yield a result.
    if (!settled) {
        // The ledger refuses "failed" over the run's own "sending" record: once
        // the goal was set, the app-server may go on working on it. The entry
        // then stays "sending" without a result, which a repeat of the
        // operation finds stale once the chat run is finished. The write only
        // lands where no "sending" record was made.
        ChatOperationLedgerEntry failed;
        failed.status = "failed";
        failed.updated_at = co_await turns::goals::goal_run_now_ms();
        (void)co_await platform::async::spawn_blocking(
            [settings = admission.settings, app_session_id, operation_id = admission.operation_id, failed] {
                // The outcome of this write is dropped, so the caller gets the settlement's error
                // even when the ledger cannot be written.
                return ledger::persist_operation_ledger_entry(*settings, app_session_id, operation_id, failed);
            });
        LOG_WARN(kGoalRunLogTarget, "codex_run_goal_command failed for session '{}' op {:?}: {}", app_session_id,
                 admission.operation_id, settled.error());
    }
    co_return settled;
}

// Steps 11 to 17, once the preflight yielded the permit.
Task<RunGoalOutcome> run_goal_with_permit(GoalRunAdmission admission, active_runs::OutboxStartCancelGuard scope,
                                          CodexAppServerSelectionPermit permit) {
    // Declared outside the block because the run guard must outlive the workspace lock.
    std::optional<active_runs::ChatRunGuard> run;
    {
        // Held only while the chat run is registered, not for the length of the goal run.
        auto workspace = co_await chat::lock_session_workspace_run();
        auto begun = active_runs::begin_chat_run_guard(admission.request.app_session_id);
        if (!begun) co_return std::unexpected(std::move(begun).error());
        // With the run registered, the start/cancel scope can go. Moving it into a block-local
        // variable releases it at once; as a coroutine parameter it would otherwise last until the
        // whole run is over.
        run.emplace(std::move(*begun));
    }
    { auto released = std::move(scope); }

    auto touched = co_await chat::sessions::activity::touch_session_activity(
        admission.app, admission.request.app_session_id, co_await turns::goals::goal_run_now_ms());
    // The activity time is bookkeeping, so a failure is logged and the goal still runs.
    if (!touched) {
        LOG_WARN(kGoalRunLogTarget, "Failed to update chat session activity for session '{}': {}",
                 admission.request.app_session_id, touched.error().to_string());
    }

    auto settled = co_await run_and_settle_goal(admission, run->run_id(), std::move(permit));
    // Comes after settlement, so a repeat that finds a "sending" entry while the outcome is being
    // settled still sees an active run and does not take the entry for stale.
    run->finish();
    co_return settled;
}

// The preflight's error text unchanged, or the continuation with the permit.
template <class Continuation>
Task<RunGoalOutcome> run_goal_after_selection_preflight(SelectionPreflight preflight, Continuation continuation) {
    // The continuation is not called here, so no chat run begins, and the start/cancel scope it
    // captured is released along with it.
    if (!preflight) co_return std::unexpected(std::move(preflight).error().message);
    auto outcome = co_await continuation(std::move(*preflight));
    co_return outcome;
}

} // namespace

// No chat run is registered before the preflight has passed, so the early returns below have none
// to finish.
Task<RunGoalOutcome> run_goal(std::shared_ptr<platform::shell::AppHandle> app, RunGoalRequest request) {
    auto session = co_await agents::dispatch::session(app, request.app_session_id);
    if (!session) co_return std::unexpected(session.error().to_string());
    if (session->agent != runtime::ChatAgent::Codex) co_return std::unexpected(std::string(kGoalsNeedCodex));
    // Only a true flag conflicts with a budget; false together with a budget is accepted.
    if (request.clear_token_budget.value_or(false) && request.token_budget) {
        co_return std::unexpected(std::string(kBudgetOrClear));
    }
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) {
        co_return std::unexpected(AppError::internal_error("The settings repository is not initialized.").to_string());
    }

    // Done before the access mode and chat settings are looked at, so a finished operation can be
    // answered even if those would now be refused.
    auto replay = co_await replay_goal_run_operation(settings, request.app_session_id, request.operation_id);
    if (!replay) co_return std::unexpected(std::move(replay).error());
    if (*replay) co_return std::move(**replay);

    GoalRunAdmission admission;
    admission.operation_id = std::string(utils::text::trim(request.operation_id));
    // Trimming comes first so that a blank id counts as missing: " op-7 " becomes "op-7", while a
    // few spaces are rejected.
    if (admission.operation_id.empty()) co_return std::unexpected(std::string(kGoalRunNeedsOperation));
    std::optional<std::string_view> wire;
    // This view points into request, which therefore must not be moved before the access mode is
    // parsed.
    if (request.access_mode) wire = *request.access_mode;
    auto access_mode = runtime::access_mode_from_optional_wire_name(wire);
    if (!access_mode) co_return std::unexpected(std::move(access_mode).error());
    admission.access_mode = *access_mode;

    // Taken before the settings are read and kept until the run is registered, so that no other
    // holder of this lock gets in between.
    auto scope = co_await active_runs::lock_outbox_start_cancel_scope(request.app_session_id);
    // Chat settings belong to the base session, while the lock, the ledger and the chat run use
    // the id as requested.
    const std::string base_session(utils::sessions::base_session_id(request.app_session_id));
    auto ensured = co_await commands::project::sessions::ensure_session_chat_settings(app, base_session);
    if (!ensured) co_return std::unexpected(ensured.error().to_string());
    // Has three outcomes: an error for invalid settings, an empty value when there are none, or
    // the pair to run with.
    auto pair = ensured->chat_settings.canonical_pair();
    if (!pair) co_return std::unexpected(fmt::format(fmt::runtime(kInvalidChatSettings), base_session, pair.error()));
    if (!*pair) co_return std::unexpected(fmt::format(fmt::runtime(kNoChatSettings), base_session));
    admission.selection = **pair;

    auto preflight = co_await turns::send::outbox_send::selection::preflight_codex_app_server_chat_selection(
        app, settings, request.app_session_id, request.thread_id, admission.selection);
    admission.app = std::move(app);
    admission.settings = std::move(settings);
    admission.request = std::move(request);
    // The continuation is not a coroutine: it hands its captures to one as parameters.
    auto outcome = co_await run_goal_after_selection_preflight(
        std::move(preflight),
        [admission = std::move(admission), scope = std::move(scope)](CodexAppServerSelectionPermit permit) mutable {
            // Moves its captures out, which is why the lambda is mutable and can be called only
            // once.
            return run_goal_with_permit(std::move(admission), std::move(scope), std::move(permit));
        });
    co_return outcome;
}

} // namespace tovalo::agents::codex::goals::run
