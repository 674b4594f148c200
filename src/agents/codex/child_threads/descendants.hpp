// The agent threads below a session's Codex thread as the app-server knows
// them, the linked ones its index missed, and their execution metadata (model
// and reasoning effort). They belong to the Codex thread observations, which
// register their DescendantAgents in the application handle's shared state;
// until then the placeholder answers that agent threads are not available
// yet and leaves the execution metadata as it is.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::child_threads {

using chat::contracts::models::AgentThread;
using db_utils::CodexHistorySource;
using Client = std::shared_ptr<app_server::CodexAppServerClient>;

class DescendantAgents {
public:
    virtual ~DescendantAgents();
    // The agent threads below the root thread, through the leased app-server.
    virtual platform::async::Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(
        Client client, std::string root_thread_id, std::vector<CodexHistorySource> history_sources) = 0;
    // `threads` with the agents of linked history sources that the
    // app-server's index did not return added.
    virtual platform::async::Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
        Client client, std::vector<CodexHistorySource> history_sources, std::vector<AgentThread> threads) = 0;
    // `threads` with a missing model or reasoning filled in where it can be
    // learned; a thread that cannot be read stays as it is. Never fails.
    virtual platform::async::Task<std::vector<AgentThread>> apply_execution_metadata(Client client,
                                                                                     std::vector<AgentThread> threads) = 0;
};

// Each through the registered DescendantAgents, else the placeholder.
platform::async::Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(
    const platform::shell::AppHandle& app, Client client, std::string root_thread_id,
    std::vector<CodexHistorySource> history_sources);
platform::async::Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
    const platform::shell::AppHandle& app, Client client, std::vector<CodexHistorySource> history_sources,
    std::vector<AgentThread> threads);

namespace execution_metadata {
platform::async::Task<std::vector<AgentThread>> apply_execution_metadata(const platform::shell::AppHandle& app,
                                                                         Client client,
                                                                         std::vector<AgentThread> threads);
} // namespace execution_metadata

} // namespace tovalo::agents::codex::child_threads
