#include "agents/dispatch/turn_thread.hpp"

#include "agents/dispatch/turn_thread_placeholder.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::dispatch {

// Defined out of line, so that the class has one home for its virtual table.
AgentTurnThreads::~AgentTurnThreads() = default;

std::optional<std::string> PlaceholderAgentTurnThreads::agent_turn_thread_id(std::string_view session_id,
                                                                             std::string_view run_id) {
    LOG_DEBUG("app::agents::dispatch::turn_thread",
              "The turn thread of run {} in session {} is not known: the agent dispatch is not available yet", run_id,
              session_id);
    return std::nullopt;
}

std::optional<std::string> agent_turn_thread_id(const platform::shell::AppHandle& app, std::string_view session_id,
                                                std::string_view run_id) {
    if (auto registered = app.try_state<AgentTurnThreads>()) return registered->agent_turn_thread_id(session_id, run_id);
    PlaceholderAgentTurnThreads placeholder;
    return placeholder.agent_turn_thread_id(session_id, run_id);
}

} // namespace tovalo::agents::dispatch
