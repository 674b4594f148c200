/*
 * Settles a finished Codex turn as sent, failed or aborted: it consults the operation ledger,
 * finishes the run in the registry, emits stream events, passes results on for writing and starts
 * the outbox drain. A `CommitAuthority` links the steps: an error means the commit state is
 * unclear, empty means there is no earlier result to go by, and a value is the recorded result. A
 * recorded Sent result outranks a later failure or abort. `begin_settled_run_finalization` decides
 * whether a finish function may finish the run, emit its events and start the overlay
 * reconciliation; the drain starts either way.
 */
#include "agents/codex/turns/send/finish/outcomes.hpp"

#include "agents/codex/session/settled_run_reconciliation.hpp"
#include "agents/codex/turns/send/finish/steer_settlement.hpp"
#include "chat/operation_ledger/aliases.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/activity_signal/activity_signal.hpp"
#include "utils/seams/step_hook.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>

namespace tovalo::agents::codex::turns::send::finish::outcomes {

namespace {

constexpr std::string_view kOutcomesLogTarget = "app::agents::codex::turns::send::finish::outcomes";

namespace registry = chat::runs::registry;
namespace live_run_events = chat::send::live::live_events::live_run_events;
using chat::contracts::ChatSendStatus;
using app_server::types::terminal_failures::TerminalStatusKind;

// The returned view points into `text`, so the optional passed in must outlive every use of the
// view. The finish functions pass fields of their own by-value parameters, which live in the
// coroutine frame.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Null when no settings are registered. The helpers that receive this null turn it into a
// database-not-ready error instead of dereferencing it, so the finish functions can pass it on
// unchecked.
std::shared_ptr<db_utils::SettingsRepository> outcome_settings_of(const platform::shell::AppHandle& app) {
    auto settings = db_utils::registered_settings(app);
    return settings ? *settings : nullptr;
}

std::shared_ptr<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository> outcome_overlays_of(
    const std::shared_ptr<db_utils::SettingsRepository>& settings) {
    if (!settings) return nullptr;
    return std::make_shared<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository>(settings->pool());
}

// A failed write is the ledger's text; a missing database says so.
platform::async::Task<Outcome<void>> persist_outcome(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                     std::string session_id, std::optional<std::string> operation_id,
                                                     ChatSendResult result, std::int64_t now_ms) {
    if (!settings) co_return std::unexpected(db_utils::database_not_ready().to_string());
    auto written = co_await chat::send::operation_persistence::persist_completed_operation_if_needed(
        std::move(settings), std::move(session_id), std::move(operation_id), std::move(result), now_ms);
    co_return written;
}

// A send without a ledger gets the empty answer and no database is touched. `settlement` is held
// by reference across the await, so the caller must await this task while its own settlement is
// alive, as the failed and aborted paths do.
platform::async::Task<CommitAuthority> primary_commit_authority(const CodexSendSettlement& settlement,
                                                                std::shared_ptr<db_utils::SettingsRepository> settings) {
    if (!settlement.ledger_backed) co_return std::optional<ChatSendResult>{};
    auto authority =
        co_await operation_result_before_abort(std::move(settings), settlement.session_id, settlement.primary_operation_id);
    co_return authority;
}

ChatSendResult fresh_sent_result(const CodexSendSettlement& settlement,
                                 const app_server::types::turn_requests::CodexAppServerTurnResult& turn,
                                 std::int64_t settled_at) {
    ChatSendResult result;
    result.status = ChatSendStatus::Sent;
    result.operation_id = settlement.primary_operation_id;
    result.run_id = settlement.run_id;
    result.thread_id = turn.thread_id;
    result.turn_id = turn.turn_id;
    result.completed_at = settled_at;
    return result;
}

// Picks the answer for a turn that is known to have succeeded. Only a recorded Sent result
// replaces the fresh one, which keeps the ids and times of the earlier commit. A recorded result
// with another status, say Canceled, loses to the fresh Sent result, and so does an unreadable
// ledger, which is logged but cannot undo the success.
platform::async::Task<ChatSendResult> primary_send_result_after_successful_turn(
    const CodexSendSettlement& settlement, std::shared_ptr<db_utils::SettingsRepository> settings,
    const app_server::types::turn_requests::CodexAppServerTurnResult& turn, std::int64_t settled_at) {
    auto fresh = fresh_sent_result(settlement, turn, settled_at);
    if (!settlement.ledger_backed || !settlement.primary_operation_id) co_return fresh;
    auto authority =
        co_await operation_result_before_abort(std::move(settings), settlement.session_id, settlement.primary_operation_id);
    if (!authority) {
        LOG_WARN(kOutcomesLogTarget,
                 "Completing successful Codex outbox operation for session '{}' even though prior durable operation "
                 "state could not be read: {}",
                 settlement.session_id, authority.error());
        co_return fresh;
    }
    if (*authority && (*authority)->status == ChatSendStatus::Sent) co_return std::move(**authority);
    co_return fresh;
}

// The thread id is a parameter of its own because the success path passes the one the turn
// reported, while the failed and aborted paths have only the settlement's optional one.
void spawn_reconciliation_after_settled_run(const CodexSendSettlement& settlement,
                                            const std::optional<std::string>& thread_id) {
    session::settled_run_reconciliation::spawn_settled_run_overlay_reconciliation(settlement.app, settlement.session_id,
                                                                                  thread_id, settlement.run_id);
}

// A failure without a terminal status does not count as interrupted and stays on the failed path,
// unless the registry has the run marked as aborted.
bool failure_was_interrupted(const app_server::types::terminal_failures::CodexAppServerTurnFailure& failure) {
    return failure.terminal_status && failure.terminal_status->kind == TerminalStatusKind::Interrupted;
}

// `accepted_at` decides where the ids come from, and they are taken together. With a committed
// result accepted at 500 on thread "t1" without a turn id, the answer has "t1", no turn id and
// 500. If the committed result has a turn id but no `accepted_at`, that turn id is dropped and the
// caller's `thread_id` is used.
ChatSendResult canceled_primary_result(const std::optional<ChatSendResult>& committed,
                                       const std::optional<std::string>& operation_id, std::string_view run_id,
                                       const std::optional<std::string>& thread_id, std::int64_t settled_at) {
    ChatSendResult result;
    result.status = ChatSendStatus::Canceled;
    result.operation_id = operation_id;
    result.run_id = std::string(run_id);
    result.completed_at = settled_at;
    if (committed && committed->accepted_at) {
        result.thread_id = committed->thread_id;
        result.turn_id = committed->turn_id;
        result.accepted_at = committed->accepted_at;
    } else {
        result.thread_id = thread_id;
    }
    return result;
}

} // namespace

// --- Commit authority ---

std::optional<ChatSendResult> sent_result_from_ledger_entry(std::string_view operation_id,
                                                            const std::optional<ChatOperationLedgerEntry>& entry) {
    if (!entry || entry->status != "sent") return std::nullopt;
    // A stored result is handed back unchanged, with its own ids and times.
    if (entry->result) return entry->result;
    // A sent entry without a stored result still has to answer as sent, so a minimal result is
    // built with the entry's update time as its completion time. Run, thread and turn ids are not
    // filled in from the entry.
    ChatSendResult result;
    result.status = ChatSendStatus::Sent;
    result.operation_id = std::string(operation_id);
    result.completed_at = entry->updated_at;
    return result;
}

// Combines two ledger readings, and the order of the checks is the rule: a durable read error, a
// durable sent entry, an effective read error, an effective sent entry, and only then a durable
// result that is not sent. An outer nullopt for `effective` means that entry was not loaded and is
// not considered.
CommitAuthority operation_result_from_commit_entries(
    std::string_view operation_id, const Outcome<std::optional<ChatOperationLedgerEntry>>& durable,
    const std::optional<Outcome<std::optional<ChatOperationLedgerEntry>>>& effective) {
    if (!durable) return std::unexpected(durable.error());
    if (*durable && (*durable)->status == "sent") return sent_result_from_ledger_entry(operation_id, *durable);
    if (effective) {
        if (!*effective) return std::unexpected(effective->error());
        // Sent in the effective entry but not in the durable one is reported as an error, not as
        // Sent or as empty. With a durable entry that is not sent and an effective one that is, an
        // abort therefore answers Sending instead of Canceled, and a failed turn is held in the
        // same way.
        if (**effective && (**effective)->status == "sent") {
            // `fmt::runtime` moves the format check to run time, so a placeholder in the constant
            // that the single argument cannot fill would throw here instead of failing the build.
            return std::unexpected(fmt::format(fmt::runtime(kObservedCommittedWithoutDurableRecord), operation_id));
        }
    }
    // This result is not a commit, but it can carry an `accepted_at` with thread and turn ids,
    // which a canceled answer then takes over.
    if (*durable && (*durable)->result) return (*durable)->result;
    return std::optional<ChatSendResult>{};
}

// Without an operation id there is nothing to look up and the answer is empty, even when the
// database is missing as well. The ledger reads run through `spawn_blocking` to keep them off the
// async threads, and the closure owns its copies because the work runs outside this coroutine.
platform::async::Task<CommitAuthority> operation_result_before_abort(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                     std::string session_id,
                                                                     std::optional<std::string> operation_id) {
    if (!operation_id) co_return std::optional<ChatSendResult>{};
    if (!settings) co_return std::unexpected(db_utils::database_not_ready().to_string());
    auto authority = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id),
         operation_id = std::move(*operation_id)]() -> CommitAuthority {
            namespace ledger = chat::operation_ledger;
            // The scoped confirmation is asked first, and both its error and its hit end the
            // lookup. Only when it finds nothing are the two ledger entries read.
            auto scoped = ledger::aliases::confirm_sent_operation_for_scope(*settings, session_id, operation_id);
            if (!scoped) return std::unexpected(std::move(scoped).error());
            if (*scoped) return sent_result_from_ledger_entry(operation_id, *scoped);
            auto durable = ledger::repository::load_durable_operation_ledger_entry(*settings, session_id, operation_id);
            // A durable sent entry settles the question, so the second load is skipped. If the
            // durable read failed, the effective entry is still loaded, but the combining step
            // returns the durable error first.
            if (durable && *durable && (*durable)->status == "sent") {
                return operation_result_from_commit_entries(operation_id, durable, std::nullopt);
            }
            auto effective = ledger::repository::load_operation_ledger_entry(*settings, session_id, operation_id);
            return operation_result_from_commit_entries(operation_id, durable, std::move(effective));
        });
    co_return authority;
}

// --- Result builders ---

ChatSendResult unconfirmed_primary_send_result(const std::optional<std::string>& operation_id, std::string_view run_id,
                                               const std::optional<std::string>& thread_id,
                                               const std::optional<std::string>& turn_id,
                                               std::int64_t accepted_at_fallback,
                                               const std::optional<ChatSendResult>& committed) {
    // Unlike the canceled result, each field falls back on its own. If `committed` has turn "u1"
    // but no `accepted_at`, and the fallback is 900, the answer keeps "u1" and is accepted at 900.
    // `completed_at` is left alone, since Sending is not an end state.
    ChatSendResult result;
    result.status = ChatSendStatus::Sending;
    result.operation_id = operation_id;
    result.run_id = std::string(run_id);
    result.thread_id = committed && committed->thread_id ? committed->thread_id : thread_id;
    result.turn_id = committed && committed->turn_id ? committed->turn_id : turn_id;
    result.accepted_at = committed && committed->accepted_at ? committed->accepted_at : accepted_at_fallback;
    return result;
}

// The flag tells whether the answer is final. It is false only when the authority is an error, and
// the caller must then not write the result, because the operation may already be committed.
std::pair<ChatSendResult, bool> aborted_send_result(const CommitAuthority& authority, std::string_view session_id,
                                                    const std::optional<std::string>& operation_id,
                                                    std::string_view run_id, const std::optional<std::string>& thread_id,
                                                    std::int64_t settled_at) {
    if (!authority) {
        LOG_WARN(kOutcomesLogTarget,
                 "Holding interrupted Codex outbox operation for session '{}' because durable commit authority could "
                 "not be read: {}",
                 session_id, authority.error());
        return {unconfirmed_primary_send_result(operation_id, run_id, thread_id, std::nullopt, settled_at, std::nullopt),
                false};
    }
    if (*authority && (*authority)->status == ChatSendStatus::Sent) return {**authority, true};
    return {canceled_primary_result(*authority, operation_id, run_id, thread_id, settled_at), true};
}

// The value and error sides carry different meanings: the error side is a real failure with its
// text, while a held or already committed operation returns as a value. Without a ledger there is
// no commit to check, so the failure text is returned before the authority is looked at.
Outcome<ChatSendResult> failed_turn_result(const CommitAuthority& authority, bool ledger_backed,
                                           std::string_view session_id, const std::optional<std::string>& operation_id,
                                           std::string_view run_id, const std::optional<std::string>& thread_id,
                                           const std::string& failure_text) {
    if (!ledger_backed) return std::unexpected(failure_text);
    if (!authority) {
        LOG_WARN(kOutcomesLogTarget,
                 "Holding failed Codex outbox operation for session '{}' because durable commit authority could not "
                 "be read: {}",
                 session_id, authority.error());
        // Returned as a value with status Sending, so that the caller does not take an operation
        // with an unknown commit state for a failed one.
        return unconfirmed_primary_send_result(operation_id, run_id, thread_id, std::nullopt,
                                               registry::chat_run_clock_ms(), std::nullopt);
    }
    if (*authority && (*authority)->status == ChatSendStatus::Sent) return **authority;
    return std::unexpected(failure_text);
}

// --- Settled runs ---

platform::async::Task<bool> begin_settled_run_finalization(
    std::shared_ptr<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository> overlays,
    std::string session_id, std::string run_id) {
    // The registry claim comes first, so a caller that does not get it records nothing. On false
    // the caller must neither finish the run nor emit its events or start the reconciliation.
    if (!registry::begin_chat_run_finalization(session_id, run_id)) co_return false;
    // Starting from an error lets a missing overlay repository take the same path as a failed
    // write: log, release the claim, return false.
    Result<void> recorded = Err(db_utils::database_not_ready());
    if (overlays) {
        recorded = co_await platform::async::spawn_blocking([overlays, session_id, run_id] {
            return overlays->record_pending_settled_run_reconciliation(session_id, run_id);
        });
    }
    if (recorded) co_return true;
    LOG_ERROR(kOutcomesLogTarget, "Could not persist settled-run overlay cleanup authority: source=send-finish error={}",
              recorded.error().to_string());
    // Gives the claim back, so that a run whose cleanup record could not be written is not left in
    // finalization by a caller that stops here.
    registry::cancel_chat_run_finalization(session_id, run_id);
    co_return false;
}

void spawn_outbox_drain_after_settled_chat_run(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    chat::outbox::service::scope::spawn_outbox_scope_drain(std::move(app), std::move(session_id));
}

// --- Steered operations ---

std::vector<std::string> accepted_steer_operation_ids_needing_completion(
    const std::optional<std::string>& primary_operation_id, const std::vector<std::string>& accepted) {
    // Seeding the set with the primary id drops it from the list, since the primary operation is
    // settled separately and would otherwise be written and announced twice. The first occurrence
    // keeps its place: primary "a" with accepted "a", "b", "b", "c" gives "b", "c".
    std::set<std::string, std::less<>> seen;
    if (primary_operation_id) seen.insert(*primary_operation_id);
    std::vector<std::string> ids;
    for (const auto& id : accepted) {
        if (seen.insert(id).second) ids.push_back(id);
    }
    return ids;
}

std::vector<SteerOutcome> successful_steer_completions(const std::vector<std::string>& operation_ids,
                                                       std::string_view run_id, std::string_view thread_id,
                                                       std::string_view turn_id, std::int64_t completed_at) {
    std::vector<SteerOutcome> outcomes;
    outcomes.reserve(operation_ids.size());
    for (const auto& id : operation_ids) {
        ChatSendResult result;
        result.status = ChatSendStatus::Sent;
        result.operation_id = id;
        result.run_id = std::string(run_id);
        result.thread_id = std::string(thread_id);
        result.turn_id = std::string(turn_id);
        result.completed_at = completed_at;
        outcomes.emplace_back(id, std::move(result));
    }
    return outcomes;
}

// The accepted ids are read from `turn`, not from a settlement, so the caller must put the list it
// wants into `turn` first.
std::vector<SteerOutcome> successful_steer_outcomes(const std::optional<std::string>& primary_operation_id,
                                                    std::string_view run_id, std::int64_t settled_at,
                                                    const app_server::types::turn_requests::CodexAppServerTurnResult& turn) {
    return successful_steer_completions(
        accepted_steer_operation_ids_needing_completion(primary_operation_id, turn.accepted_steer_operation_ids), run_id,
        turn.thread_id, turn.turn_id, settled_at);
}

// --- Outcomes ---

platform::async::Task<ChatSendResult> finish_successful_codex_app_server_send(
    CodexSendSettlement settlement, app_server::types::turn_requests::CodexAppServerTurnResult turn) {
    services::activity_signal::note_successful_agent_turn();
    auto settings = outcome_settings_of(*settlement.app);
    // One clock reading serves the results, writes and events below, so the primary and the
    // steered operations share the same settling time. A result already recorded as Sent keeps its
    // own.
    const auto settled_at = registry::chat_run_clock_ms();
    const bool began =
        co_await begin_settled_run_finalization(outcome_overlays_of(settings), settlement.session_id, settlement.run_id);
    if (began) {
        registry::forget_aborted_run(settlement.run_id);
        registry::finish_chat_run(settlement.session_id, settlement.run_id);
        // A Codex turn that keeps the run: the stale-run reclaim counts from now.
        (void)registry::refresh_aborted_chat_run(settlement.session_id, settlement.run_id, settled_at);
    }

    auto primary = co_await primary_send_result_after_successful_turn(settlement, settings, turn, settled_at);
    // The settlement's list replaces the turn's own, and this has to happen before the next line
    // builds the steered outcomes from `turn`.
    turn.accepted_steer_operation_ids = settlement.accepted_steer_operation_ids;
    const auto steers = successful_steer_outcomes(settlement.primary_operation_id, settlement.run_id, settled_at, turn);

    // The writes do not depend on `began`: the operations were sent even if this call could not
    // take the finalization. A failed write is only logged, and the caller still gets the Sent
    // result.
    auto written = co_await persist_outcome(settings, settlement.session_id, settlement.primary_operation_id, primary,
                                            settled_at);
    if (!written) {
        LOG_WARN(kOutcomesLogTarget, "Failed to persist successful Codex app-server operation for session '{}': {}",
                 settlement.session_id, written.error());
    }
    for (const auto& [operation_id, result] : steers) {
        auto steered = co_await persist_outcome(settings, settlement.session_id, operation_id, result, settled_at);
        if (!steered) {
            LOG_WARN(kOutcomesLogTarget,
                     "Failed to persist completed steered Codex app-server operation for session '{}': {}",
                     settlement.session_id, steered.error());
        }
    }

    // The events follow the write attempts, so a listener that reads the ledger on an event does
    // not get ahead of them. The steered operations get one event each, with the same run and turn
    // ids as the primary.
    if (began) {
        chat::runs::stream_events::emit_chat_stream_event(
            *settlement.app,
            live_run_events::completed_run_event_payload(settlement.session_id, turn.thread_id, settlement.run_id,
                                                         turn.turn_id, view_of(settlement.primary_operation_id),
                                                         settled_at));
        for (const auto& [operation_id, result] : steers) {
            chat::runs::stream_events::emit_chat_stream_event(
                *settlement.app,
                live_run_events::completed_run_event_payload(settlement.session_id, turn.thread_id, settlement.run_id,
                                                             turn.turn_id, std::string_view(operation_id), settled_at));
        }
    }
    spawn_outbox_drain_after_settled_chat_run(settlement.app, settlement.session_id);
    if (began) spawn_reconciliation_after_settled_run(settlement, turn.thread_id);
    co_return primary;
}

platform::async::Task<Outcome<ChatSendResult>> finish_failed_codex_app_server_send(
    CodexSendSettlement settlement, app_server::types::terminal_failures::CodexAppServerTurnFailure failure) {
    // The abort mark has to be read before the next line clears it. A marked run, or a turn
    // reported as interrupted, goes to the aborted path, where the failure's message is no longer
    // used.
    const bool user_aborted = registry::is_aborted_run(settlement.run_id);
    registry::forget_aborted_run(settlement.run_id);
    if (user_aborted || failure_was_interrupted(failure)) {
        auto aborted = co_await finish_aborted_codex_app_server_send(std::move(settlement));
        co_return aborted;
    }

    utils::seams::reached_step("codex send: finishing a failed turn");
    auto settings = outcome_settings_of(*settlement.app);
    // Read before the steered operations are settled, and used only at the end to choose between
    // the failure text, a held result and an earlier Sent result.
    const auto authority = co_await primary_commit_authority(settlement, settings);
    const bool began =
        co_await begin_settled_run_finalization(outcome_overlays_of(settings), settlement.session_id, settlement.run_id);
    if (began) {
        registry::finish_chat_run(settlement.session_id, settlement.run_id);
        chat::runs::stream_events::emit_chat_stream_event(
            *settlement.app,
            live_run_events::failed_run_event_payload(settlement.session_id, view_of(settlement.thread_id),
                                                      view_of(settlement.primary_operation_id), settlement.run_id,
                                                      registry::chat_run_clock_ms(), failure.message,
                                                      view_of(failure.codex_error_info)));
        // Here the steered operations are handled only under `began`, whereas the success path
        // writes theirs in either case. The await finishes before the drain is started.
        co_await finish_failed_accepted_steer_operations(settlement.app, settlement.session_id, settlement.run_id,
                                                         settlement.accepted_steer_operation_ids,
                                                         settlement.primary_operation_id, settlement.thread_id,
                                                         registry::chat_run_clock_ms(), failure);
    }
    spawn_outbox_drain_after_settled_chat_run(settlement.app, settlement.session_id);
    if (began) spawn_reconciliation_after_settled_run(settlement, settlement.thread_id);
    // This function does not write the primary operation itself; the failure reaches the caller as
    // the returned error text.
    co_return failed_turn_result(authority, settlement.ledger_backed, settlement.session_id,
                                 settlement.primary_operation_id, settlement.run_id, settlement.thread_id,
                                 failure.message);
}

platform::async::Task<ChatSendResult> finish_aborted_codex_app_server_send(CodexSendSettlement settlement) {
    auto settings = outcome_settings_of(*settlement.app);
    const auto authority = co_await primary_commit_authority(settlement, settings);
    const auto settled_at = registry::chat_run_clock_ms();
    const bool began =
        co_await begin_settled_run_finalization(outcome_overlays_of(settings), settlement.session_id, settlement.run_id);
    if (began) {
        registry::finish_chat_run(settlement.session_id, settlement.run_id);
        chat::runs::stream_events::emit_chat_stream_event(
            *settlement.app,
            live_run_events::aborted_run_event_payload(settlement.session_id, view_of(settlement.thread_id),
                                                       view_of(settlement.primary_operation_id), settlement.run_id,
                                                       settled_at));
    }
    auto [answer, final_answer] = aborted_send_result(authority, settlement.session_id, settlement.primary_operation_id,
                                                      settlement.run_id, settlement.thread_id, settled_at);
    // Only a fresh cancellation is written. An unclear authority gives Sending with false and is
    // left as it is, a recorded Sent result gives true but is already in the ledger, and the
    // remaining case gives Canceled with true.
    if (final_answer && answer.status == ChatSendStatus::Canceled) {
        auto written = co_await persist_outcome(settings, settlement.session_id, settlement.primary_operation_id,
                                                answer, settled_at);
        if (!written) {
            LOG_WARN(kOutcomesLogTarget, "Failed to persist interrupted Codex app-server operation for session '{}': {}",
                     settlement.session_id, written.error());
        }
    }
    // The steered operations are canceled after the primary's write attempt and before the drain
    // starts, with the same settling time as the primary.
    if (began) {
        co_await finish_canceled_accepted_steer_operations(settlement.app, settlement.session_id, settlement.run_id,
                                                           settlement.accepted_steer_operation_ids,
                                                           settlement.primary_operation_id, settlement.thread_id,
                                                           settled_at);
    }
    spawn_outbox_drain_after_settled_chat_run(settlement.app, settlement.session_id);
    if (began) spawn_reconciliation_after_settled_run(settlement, settlement.thread_id);
    co_return answer;
}

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
