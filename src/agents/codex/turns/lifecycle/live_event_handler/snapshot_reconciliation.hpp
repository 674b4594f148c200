// A Codex turn taken up from a snapshot rather than followed from its start (a
// turn re-joined after its stream broke, or a goal continuation): its message
// and reasoning items replaced by the saved history's, the user messages it
// took in settled in the outbox and the ledger, its finished commands' output
// stored and all its items replayed into the live timeline. Nothing here fails
// the turn: every failure is logged and the work goes on with what is left.
#pragma once

#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "agents/codex/turns/timeline/live_timeline/recovery.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::command_output {
class CommandOutputStore;
}

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation {

inline constexpr std::string_view kSnapshotReconciliationLogTarget =
    "app::agents::codex::turns::lifecycle::runner::live_event_handler::snapshot_reconciliation";
inline constexpr std::string_view kRecoveredSnapshotInitializationPhase = "recovered_snapshot_initialization";
inline constexpr std::string_view kRecoveredSnapshotMaterializationPhase = "recovered_snapshot_materialization";

struct RecoveredTurnContext {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    std::optional<std::string> rollout_path;
};

namespace saved_identity {

inline constexpr std::uint64_t kSavedItemsPageSize = 100;
// Pages read at most, newest first, for the turn being taken up (a recent
// one): past them the read stops with what it has, nothing when the turn was
// not found.
inline constexpr std::size_t kSavedItemsPageLimit = 25;

struct RecoveredTurn {
    nlohmann::json turn;
    // Item id -> the creation time of its saved entry, in epoch milliseconds.
    timeline::live_timeline::recovery::ItemTimes item_times;
};

// The saved entries of the turn, oldest first, read page by page (newest
// first) until the turn's run of entries ends or the page limit is reached;
// the read's error text.
platform::async::Task<std::expected<std::vector<nlohmann::json>, std::string>> saved_turn_entries(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id,
    std::optional<std::string> rollout_path, std::string turn_id);

// Appends the page's entries of the turn; true once the turn's run of
// entries ended on this page.
bool collect_turn_entries(const nlohmann::json& page_entries, std::string_view turn_id,
                          std::vector<nlohmann::json>& collected);

// Identity items ("reasoning", "agentMessage", "userMessage") only from the
// saved entries, every other item only from the snapshot.
RecoveredTurn with_saved_identity(const nlohmann::json& snapshot, const std::vector<nlohmann::json>& saved_entries);

} // namespace saved_identity

// Commits each user message the turn took in that is still queued, and
// records its exact item identity when it is committed or already "sent".
platform::async::Task<void> reconcile_committed_outbox_messages_from_turn_snapshot(
    const RecoveredTurnContext& turn, const saved_identity::RecoveredTurn& recovered);

// Stores the output the snapshot carries for its commands and records it as
// their projection; a failure marks the command's output unavailable.
platform::async::Task<void> materialize_recovered_command_outputs(
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, const RecoveredTurnContext& turn,
    const Result<std::shared_ptr<command_output::CommandOutputStore>>& store, const nlohmann::json& recovered_turn);

// Materializes the commands' output, then replays every item but user
// messages into the timeline.
platform::async::Task<void> emit_recovered_turn_snapshot(timeline::live_timeline::LiveAppServerTurnTimeline& timeline,
                                                         const timeline::live_timeline::LiveEmissionContext& live,
                                                         const RecoveredTurnContext& turn,
                                                         const saved_identity::RecoveredTurn& recovered);

platform::async::Task<void> reconcile_recovered_turn_snapshot(
    std::shared_ptr<app_server::CodexAppServerClient> client, RecoveredTurnContext turn, nlohmann::json snapshot,
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, timeline::live_timeline::LiveEmissionContext live);

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation
