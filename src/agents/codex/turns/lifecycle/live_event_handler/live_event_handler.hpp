// The event handler of a chat turn: what each event of a running Codex turn
// does to the run's live timeline, the command output store, the session's
// context usage, the outbox and ledger, and the app-server's approvals. Only
// an approval that must be accepted automatically and cannot be fails an
// event; every other failure is logged and the turn goes on.
#pragma once

#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler {

using timeline::live_timeline::LiveAppServerTurnTimeline;
using timeline::live_timeline::LiveEmissionContext;
using timeline::live_timeline::output::command_output::LiveCommandOutputCache;
using timeline::live_timeline::output::command_output::LiveCommandOutputStreams;

inline constexpr std::string_view kCodexAgentDisplayName = "Codex";

class LiveTurnEventHandler final : public app_server::turn_events::reader::CodexAppServerTurnEventHandler {
public:
    // `timeline` must outlive the handler. `context` names the run, its live
    // target and project directory; every live emission receives it.
    LiveTurnEventHandler(LiveCommandOutputCache cache, std::shared_ptr<app_server::CodexAppServerClient> client,
                         LiveEmissionContext context, std::string thread_id, std::string turn_id,
                         LiveAppServerTurnTimeline& timeline, bool auto_accepts_approvals);

    platform::async::Task<Result<void>> handle_turn_event(
        app_server::types::turn_requests::CodexAppServerTurnEvent event) override;

    // A started or completed thread item; never fails.
    platform::async::Task<void> handle_item(std::optional<std::int64_t> item_time_ms, nlohmann::json item,
                                            bool completed);

    const LiveCommandOutputStreams& command_output_streams() const { return streams_; }

private:
    platform::async::Task<Result<void>> handle_approval_requested(chat::approvals::models::ChatApprovalRequest request);
    platform::async::Task<void> handle_approval_resolved(chat::approvals::models::ChatApprovalRequest request,
                                                         std::optional<chat::approvals::models::ChatApprovalDecision> decision);
    void notify_async_agent_message(const nlohmann::json& item) const;
    timeline::live_timeline::output::command_output::LiveCommandOutputScope command_output_scope() const;

    LiveCommandOutputCache cache_;
    std::shared_ptr<app_server::CodexAppServerClient> client_;
    LiveEmissionContext context_;
    std::string thread_id_;
    std::string turn_id_;
    LiveAppServerTurnTimeline& timeline_;
    LiveCommandOutputStreams streams_;
    bool auto_accepts_approvals_;
};

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler
