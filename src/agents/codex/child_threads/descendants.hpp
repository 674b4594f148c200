// The agent threads below a session's Codex thread as the app-server knows
// them, the linked ones its index missed, and their execution metadata (model
// and reasoning effort), read through a client whose lease the caller holds.
// The app-handle entry points go through the DescendantAgents registered in
// the application handle's shared state (tests script it there), else through
// the app-server.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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

// Deeper fleets are cut off with a warning rather than paged further.
inline constexpr std::size_t kDescendantPageLimit = 25;
inline constexpr std::size_t kDescendantPageSize = 100;
inline constexpr std::string_view kThreadListWithoutData = "thread/list returned no data array";

// Every descendant of the root that a sub-agent spawn created, in the
// app-server's order (most recently updated first). A failed page fails the
// whole enumeration; a page without "data" fails it with
// EXTERNAL_SERVICE_ERROR "thread/list returned no data array".
platform::async::Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(Client client,
                                                                                    std::string root_thread_id);

// `agents` with the threads of `history_sources` that it lacks, each read by
// its exact path; a thread that cannot be read or reports no parent is logged
// and left out. Never fails.
platform::async::Task<std::vector<AgentThread>> append_linked_agents_missing_from_index(
    Client client, std::vector<CodexHistorySource> history_sources, std::vector<AgentThread> agents);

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

// Each through the registered DescendantAgents, else through the app-server.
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
