// Which terminal outcome a thread's saved transcript reports for a turn, as
// the message a running turn reader takes, and the settlement of a run whose
// transcript ended while nobody was left to read that message.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::runs::transcript_run_outcome {

inline constexpr std::string_view kTranscriptRunOutcomeLogTarget = "app::agents::codex::runs::transcript_run_outcome";

// Only canonical activity rows count; the first outcome marker of the turn wins.
std::optional<app_server::types::turn_requests::CodexAppServerTurnControl> transcript_run_outcome_status(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows,
    std::string_view turn_id);

// The run's turn has ended in its transcript and its handler has gone: claims
// the turn (nothing happens when the claim fails), records the run's pending
// clean-up marker (a failure cancels the finalization and ends it there),
// reconciles the run's overlays from the server (a failure leaves the marker
// for the restart repair), then ends the turn and the run and wakes the
// session's outbox. Never fails: its failures are logged.
platform::async::Task<void> fence_active_chat_run_from_transcript_run_outcome(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::optional<std::string> project_directory,
    std::string session_id, std::string run_id, std::string thread_id, std::string turn_id);

} // namespace tovalo::agents::codex::runs::transcript_run_outcome
