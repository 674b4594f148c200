/*
 * Keeps the cause of a failed turn in front when expiring its approvals fails as well: the second
 * error goes to the log and the first is returned.
 */
#include "agents/codex/app_server/turn_events/reader/post_terminal.hpp"

#include "platform/log/log.hpp"

namespace tovalo::agents::codex::app_server::turn_events::reader::post_terminal {

types::terminal_failures::CodexAppServerTurnFailure preserve_primary_turn_failure(
    const std::string& thread_id, const std::string& turn_id, types::terminal_failures::CodexAppServerTurnFailure primary,
    const std::optional<AppError>& follow_up_error) {
    // Without a follow-up error nothing is logged, so turn_connection_lost can call this after
    // each expiry, successful or not.
    if (follow_up_error) {
        LOG_WARN("app::agents::codex::app_server::turn_events::reader::post_terminal",
                 "Failed to expire pending approvals for failed Codex turn '{}/{}'; preserving the primary turn "
                 "failure: {}",
                 thread_id, turn_id, follow_up_error->to_string());
    }
    return primary;
}

} // namespace tovalo::agents::codex::app_server::turn_events::reader::post_terminal
