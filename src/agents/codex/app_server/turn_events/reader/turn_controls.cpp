/*
 * Drains a turn's control queue without blocking on it, and carries each interrupt it takes
 * through to the app-server before taking the next control.
 */
#include "agents/codex/app_server/turn_events/reader/turn_controls.hpp"

#include "agents/codex/app_server/client.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::turn_events::reader::turn_controls {

using platform::async::Task;
namespace control = types::turn_requests::turn_control;

// The parameters are references held across co_await, so the client, the receiver and both id
// strings must outlive the returned task.
Task<std::optional<CodexAppServerTurnTerminalStatus>> handle_pending_turn_controls(
    CodexAppServerClient& client, platform::async::Receiver<CodexAppServerTurnControl>& controls,
    const std::string& thread_id, const std::string& turn_id) {
    while (auto next = controls.try_recv()) {
        // A terminal status leaves later controls in the channel: from interrupt, status,
        // interrupt, the first is sent and answered and the last stays queued.
        if (auto* status = std::get_if<control::TerminalStatus>(&next->value)) co_return std::move(status->status);
        auto& interrupt = std::get<control::Interrupt>(next->value);
        nlohmann::json params = nlohmann::json::object();
        params["threadId"] = thread_id;
        params["turnId"] = turn_id;
        auto sent = co_await client.request("turn/interrupt", std::move(params));
        // Whoever asked may have stopped listening; the answer is then dropped.
        if (sent) {
            (void)interrupt.reply.send({});
        } else {
            (void)interrupt.reply.send(std::unexpected(sent.error().to_string()));
        }
    }
    co_return std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::turn_events::reader::turn_controls
