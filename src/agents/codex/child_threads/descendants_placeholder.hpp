// Stands in until the Codex thread observations list agent threads: listing
// answers NOT_IMPLEMENTED, execution metadata leaves the threads unchanged.
#pragma once

#include "agents/codex/child_threads/descendants.hpp"

#include <string_view>

namespace tovalo::agents::codex::child_threads {

inline constexpr std::string_view kCodexAgentThreadsUnavailable = "Codex agent threads are not available yet.";

class PlaceholderDescendantAgents final : public DescendantAgents {
public:
    platform::async::Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(
        Client, std::string, std::vector<CodexHistorySource>) override;
    platform::async::Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
        Client, std::vector<CodexHistorySource>, std::vector<AgentThread>) override;
    platform::async::Task<std::vector<AgentThread>> apply_execution_metadata(Client,
                                                                             std::vector<AgentThread> threads) override;
};

} // namespace tovalo::agents::codex::child_threads
