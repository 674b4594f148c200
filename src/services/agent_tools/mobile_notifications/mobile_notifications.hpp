// Mobile alerts of a session's agents, relayed to the user's phone as the
// device link event "agent-notification-requested": the tool
// "send_mobile_notification" (the agent writes title and body) and the
// automatic alert for an agent message that asks the user something (written
// from the message, at most once per message item). This part holds what
// needs no application state; the program's runtime installs the notifier that
// reads the settings and sends. Until it is installed, no alert is sent.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "services/agent_tools/route/routing.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::agent_tools::mobile_notifications {

inline constexpr std::string_view kToolName = "send_mobile_notification";
inline constexpr std::string_view kEventName = "agent-notification-requested";
inline constexpr std::size_t kTitleLimit = 60;
inline constexpr std::size_t kBodyLimit = 180;
// Item ids remembered by the automatic alert.
inline constexpr std::size_t kRememberedItems = 256;

struct AgentNotification {
    std::string title;
    std::string body;

    bool operator==(const AgentNotification&) const = default;
};

// The declaration of "send_mobile_notification"; `frequent` selects the
// guidance of the "frequent" notification policy.
nlohmann::json tool_spec(bool frequent);

// "title" then "body": required, trimmed, at most 60 and 180 characters.
std::expected<AgentNotification, std::string> parse_notification_tool_arguments(const nlohmann::json& arguments);

// {"type": "agent_notification", "title", "body", "sessionId", "runId",
// "projectDirectory", "source": "agentTool"}; "" for a missing run or directory.
nlohmann::json agent_notification_payload(const AgentNotification& notification, const route::AppToolRoute& route);

// White space runs become one space and the ends are dropped; a longer text is
// cut to `max` - 1 characters followed by "…".
std::string single_line_cut(std::string_view text, std::size_t max);

// The once-only memory of the automatic alert: at most 256 item ids, oldest
// dropped first. Not locked: NOTIFIED_ASYNC_ITEMS is kept behind a mutex.
class NotifiedItems {
public:
    // Yes, and the trimmed id remembered, when `enabled` and the id is neither
    // blank nor remembered.
    bool should_notify(bool enabled, std::string_view item_id);

private:
    std::deque<std::string> order_;
    std::set<std::string, std::less<>> ids_;
};

// One agent message that may become an alert.
struct AsyncAgentMessageNotice {
    std::string agent;  // the agent's display name: "Codex", "Claude"
    std::string item_id;
    std::string session_id;
    std::string run_id;  // empty: no run
    std::optional<std::string> project_directory;
    std::vector<chat::contracts::ChatAgentQuestion> questions;
    std::string text;  // used when there is no question

    bool operator==(const AsyncAgentMessageNotice&) const = default;
};

// The alert a notice makes and whom it addresses; none when its text is blank.
std::optional<std::pair<AgentNotification, route::AppToolRoute>> async_message_alert(
    const AsyncAgentMessageNotice& notice);

class AsyncAgentMessageNotifier {
public:
    virtual ~AsyncAgentMessageNotifier();
    // Returns at once; whatever is sent goes out in a task of its own and
    // nothing is reported back.
    virtual void notify(AsyncAgentMessageNotice notice) = 0;
};

// Must be called from within the async runtime; never fails.
void notify_async_agent_message(std::string agent, std::string item_id, std::string session_id, std::string run_id,
                                std::optional<std::string> project_directory,
                                std::vector<chat::contracts::ChatAgentQuestion> questions, std::string text);

// Null: none installed (nothing is sent); answers the notifier replaced.
std::shared_ptr<AsyncAgentMessageNotifier> install_async_agent_message_notifier(
    std::shared_ptr<AsyncAgentMessageNotifier> notifier);

} // namespace tovalo::services::agent_tools::mobile_notifications
