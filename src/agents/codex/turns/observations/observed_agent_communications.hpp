// The observer of what the agents of a turn's thread tree say to each other:
// completed "interAgentCommunication" items that no turn handler took reach
// the client's broadcast of unrouted communications; those whose thread
// descends from the turn's thread are shown once on the turn's live timeline.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::app_server::types::notifications {
struct CodexAppServerUnroutedAgentCommunication;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::observations::observed_agent_communications {

inline constexpr std::string_view kObservedAgentCommunicationsLogTarget =
    "app::agents::codex::turns::observations::observed_agent_communications";

struct ObservedAgentCommunicationContext {
    std::string session_id;
    std::string run_id;
    // Communications are shown only for other threads whose root is this one.
    std::string thread_id;
    std::optional<std::string> canonical_thread_id;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<platform::shell::AppHandle> app;
};

class ObservedAgentCommunications {
public:
    // Subscribes before anything else, so nothing published after it returns
    // is missed.
    static ObservedAgentCommunications start(std::shared_ptr<app_server::CodexAppServerClient> client,
                                             std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                             std::string run_id, std::optional<std::string> canonical_thread_id,
                                             std::string thread_id);

    ObservedAgentCommunications(ObservedAgentCommunications&& other) noexcept;
    ObservedAgentCommunications& operator=(ObservedAgentCommunications&&) = delete;
    ObservedAgentCommunications(const ObservedAgentCommunications&) = delete;
    ObservedAgentCommunications& operator=(const ObservedAgentCommunications&) = delete;
    // Without `stop`: signals and aborts the task, without waiting.
    ~ObservedAgentCommunications();

    // Signals, then waits for the task; a second call returns at once.
    platform::async::Task<void> stop();

private:
    ObservedAgentCommunications(platform::async::WatchSender<bool> stop, platform::async::TaskHandle<> task);

    std::optional<platform::async::WatchSender<bool>> stop_;
    platform::async::TaskHandle<> task_;
};

platform::async::Task<void> observe_agent_communications(
    ObservedAgentCommunicationContext context,
    platform::async::BroadcastReceiver<app_server::types::notifications::CodexAppServerUnroutedAgentCommunication>
        communications,
    platform::async::WatchReceiver<bool> stop);

} // namespace tovalo::agents::codex::turns::observations::observed_agent_communications
