// The automatic mobile alert for an agent message that asks the user
// something: built from the message and relayed to the user's phone in a task
// of its own. Until the agent tool runtime is built, the placeholder sends
// nothing and says so at debug level; tests install a scripted notifier.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::mobile_notifications {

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

// Null puts the placeholder back; answers the notifier replaced.
std::shared_ptr<AsyncAgentMessageNotifier> install_async_agent_message_notifier(
    std::shared_ptr<AsyncAgentMessageNotifier> notifier);

} // namespace tovalo::services::agent_tools::mobile_notifications
