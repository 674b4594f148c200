// How the send of a Codex chat turn settles once the turn has ended: the
// answer of the send, checked against what the operation ledger already
// committed (a result committed as "sent" wins, an unreadable commit state
// holds the operation as "sending"), the end of the chat run with its run
// event, the steering operations the turn accepted, the wake of the outbox
// drain and the reconciliation of the run's live rows. Each outcome runs on
// the task that read the turn and never fails the send except by the failure
// text of a failed turn; everything else is logged.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::db_utils::live_timeline_overlay_repository {
class LiveTimelineOverlayRepository;
}

namespace tovalo::agents::codex::turns::send::finish::outcomes {

using chat::contracts::ChatOperationLedgerEntry;
using chat::contracts::ChatSendResult;
template <class T>
using Outcome = std::expected<T, std::string>;
// A committed result, none, or the text of a read that failed.
using CommitAuthority = Outcome<std::optional<ChatSendResult>>;
using SteerOutcome = std::pair<std::string, ChatSendResult>;

inline constexpr std::string_view kObservedCommittedWithoutDurableRecord =
    "Codex operation '{}' was observed as committed, but its durable sent record is unavailable";

// What the caller hands over when the turn has ended.
struct CodexSendSettlement {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string session_id;
    std::optional<std::string> primary_operation_id;
    std::string run_id;
    std::optional<std::string> thread_id;
    // A copy of the turn's list, taken when the turn ended.
    std::vector<std::string> accepted_steer_operation_ids;
    // Outbox sends: the primary operation has a commit record in the ledger.
    bool ledger_backed = true;
};

// --- Commit authority ---

std::optional<ChatSendResult> sent_result_from_ledger_entry(std::string_view operation_id,
                                                            const std::optional<ChatOperationLedgerEntry>& entry);
CommitAuthority operation_result_from_commit_entries(std::string_view operation_id,
                                                     const Outcome<std::optional<ChatOperationLedgerEntry>>& durable,
                                                     const std::optional<Outcome<std::optional<ChatOperationLedgerEntry>>>& effective);
// Across the session's outbox scope first, then the durable and the effective
// ledger reads; on the blocking pool. Without an operation id, none.
platform::async::Task<CommitAuthority> operation_result_before_abort(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                     std::string session_id,
                                                                     std::optional<std::string> operation_id);

// --- Result builders ---

// "sending": the committed result's thread id, turn id and accepted time win
// when there is one.
ChatSendResult unconfirmed_primary_send_result(const std::optional<std::string>& operation_id, std::string_view run_id,
                                               const std::optional<std::string>& thread_id,
                                               const std::optional<std::string>& turn_id, std::int64_t accepted_at_fallback,
                                               const std::optional<ChatSendResult>& committed);
// The answer of an aborted send and whether it is final (not held).
std::pair<ChatSendResult, bool> aborted_send_result(const CommitAuthority& authority, std::string_view session_id,
                                                    const std::optional<std::string>& operation_id,
                                                    std::string_view run_id, const std::optional<std::string>& thread_id,
                                                    std::int64_t settled_at);
Outcome<ChatSendResult> failed_turn_result(const CommitAuthority& authority, bool ledger_backed,
                                           std::string_view session_id, const std::optional<std::string>& operation_id,
                                           std::string_view run_id, const std::optional<std::string>& thread_id,
                                           const std::string& failure_text);

// --- Settled runs ---

// Begins the run's finalization and records that its overlay needs cleanup;
// when that record fails, the finalization is cancelled again. True when the
// run is now finalizing here.
platform::async::Task<bool> begin_settled_run_finalization(
    std::shared_ptr<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository> overlays,
    std::string session_id, std::string run_id);
// Wakes the drains of the session's outbox scope; returns at once.
void spawn_outbox_drain_after_settled_chat_run(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

// --- Steered operations ---

// Without repeats, without the primary operation, in first-occurrence order.
std::vector<std::string> accepted_steer_operation_ids_needing_completion(
    const std::optional<std::string>& primary_operation_id, const std::vector<std::string>& accepted);
// One "sent" result per id, in the ids' order.
std::vector<SteerOutcome> successful_steer_completions(const std::vector<std::string>& operation_ids,
                                                       std::string_view run_id, std::string_view thread_id,
                                                       std::string_view turn_id, std::int64_t completed_at);
std::vector<SteerOutcome> successful_steer_outcomes(const std::optional<std::string>& primary_operation_id,
                                                    std::string_view run_id, std::int64_t settled_at,
                                                    const app_server::types::turn_requests::CodexAppServerTurnResult& turn);

// --- Outcomes ---

platform::async::Task<ChatSendResult> finish_successful_codex_app_server_send(
    CodexSendSettlement settlement, app_server::types::turn_requests::CodexAppServerTurnResult turn);
// Aborted when the user aborted the run or the turn reports "interrupted";
// failed otherwise.
platform::async::Task<Outcome<ChatSendResult>> finish_failed_codex_app_server_send(
    CodexSendSettlement settlement, app_server::types::terminal_failures::CodexAppServerTurnFailure failure);
platform::async::Task<ChatSendResult> finish_aborted_codex_app_server_send(CodexSendSettlement settlement);

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
