#include "agents/codex/child_threads/descendants.hpp"

#include "agents/codex/child_threads/descendants_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::child_threads {

using platform::async::Task;

DescendantAgents::~DescendantAgents() = default;

namespace {

std::shared_ptr<DescendantAgents> descendant_agents_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<DescendantAgents>()) return registered;
    return std::make_shared<PlaceholderDescendantAgents>();
}

} // namespace

Task<Result<std::vector<AgentThread>>> PlaceholderDescendantAgents::enumerate_descendant_agents(
    Client, std::string, std::vector<CodexHistorySource>) {
    co_return Err(AppError::not_implemented(std::string(kCodexAgentThreadsUnavailable)));
}

Task<Result<std::vector<AgentThread>>> PlaceholderDescendantAgents::append_linked_agents_missing_from_index(
    Client, std::vector<CodexHistorySource>, std::vector<AgentThread>) {
    co_return Err(AppError::not_implemented(std::string(kCodexAgentThreadsUnavailable)));
}

Task<std::vector<AgentThread>> PlaceholderDescendantAgents::apply_execution_metadata(Client,
                                                                                     std::vector<AgentThread> threads) {
    co_return threads;
}

Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(const platform::shell::AppHandle& app,
                                                                   Client client, std::string root_thread_id,
                                                                   std::vector<CodexHistorySource> history_sources) {
    auto agents = descendant_agents_of(app);
    auto found = co_await agents->enumerate_descendant_agents(std::move(client), std::move(root_thread_id),
                                                              std::move(history_sources));
    co_return found;
}

Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
    const platform::shell::AppHandle& app, Client client, std::vector<CodexHistorySource> history_sources,
    std::vector<AgentThread> threads) {
    auto agents = descendant_agents_of(app);
    auto found = co_await agents->append_linked_agents_missing_from_index(std::move(client), std::move(history_sources),
                                                                          std::move(threads));
    co_return found;
}

Task<std::vector<AgentThread>> execution_metadata::apply_execution_metadata(const platform::shell::AppHandle& app,
                                                                            Client client,
                                                                            std::vector<AgentThread> threads) {
    auto agents = descendant_agents_of(app);
    auto completed = co_await agents->apply_execution_metadata(std::move(client), std::move(threads));
    co_return completed;
}

} // namespace tovalo::agents::codex::child_threads
