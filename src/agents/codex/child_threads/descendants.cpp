#include "agents/codex/child_threads/descendants.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/child_threads/execution_metadata.hpp"
#include "agents/codex/child_threads/protocol.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

namespace tovalo::agents::codex::child_threads {

using platform::async::Task;

namespace {

constexpr std::string_view kDescendantsLogTarget = "app::agents::codex::child_threads::descendants";

nlohmann::json descendant_page_params(const std::string& root_thread_id, const std::optional<std::string>& cursor) {
    return nlohmann::json{{"ancestorThreadId", root_thread_id},
                          {"cursor", cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr)},
                          {"limit", kDescendantPageSize},
                          {"sortDirection", "desc"},
                          {"sortKey", "updated_at"},
                          {"sourceKinds", nlohmann::json::array({"subAgentThreadSpawn"})},
                          {"useStateDbOnly", true}};
}

// What the program runs when no test registered its own.
class AppServerDescendantAgents final : public DescendantAgents {
public:
    Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(Client client, std::string root_thread_id,
                                                                       std::vector<CodexHistorySource>) override {
        auto found = co_await child_threads::enumerate_descendant_agents(std::move(client), std::move(root_thread_id));
        co_return found;
    }
    Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
        Client client, std::vector<CodexHistorySource> history_sources, std::vector<AgentThread> threads) override {
        auto all = co_await child_threads::append_linked_agents_missing_from_index(
            std::move(client), std::move(history_sources), std::move(threads));
        co_return all;
    }
    Task<std::vector<AgentThread>> apply_execution_metadata(Client client, std::vector<AgentThread> threads) override {
        auto completed = co_await execution_metadata::apply_execution_metadata(std::move(client), std::move(threads));
        co_return completed;
    }
};

std::shared_ptr<DescendantAgents> descendant_agents_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<DescendantAgents>()) return registered;
    return std::make_shared<AppServerDescendantAgents>();
}

} // namespace

DescendantAgents::~DescendantAgents() = default;

Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(Client client, std::string root_thread_id) {
    std::vector<AgentThread> agents;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kDescendantPageLimit; ++page) {
        auto response = co_await client->request("thread/list", descendant_page_params(root_thread_id, cursor));
        if (!response) co_return Err(std::move(response).error());
        const nlohmann::json& body = *response;
        auto data = body.is_object() ? body.find("data") : body.end();
        if (!body.is_object() || data == body.end() || !data->is_array()) {
            co_return Err(AppError::external_service_error(std::string(kThreadListWithoutData)));
        }
        for (const auto& thread : *data) {
            if (auto agent = protocol_agent_thread(thread)) agents.push_back(std::move(*agent));
        }
        auto next = body.find("nextCursor");
        if (next == body.end() || !next->is_string()) co_return agents;
        cursor = next->get<std::string>();
    }
    LOG_WARN(kDescendantsLogTarget, "Codex descendant enumeration for '{}' exceeded {} pages; the agent list is truncated",
             root_thread_id, kDescendantPageLimit);
    co_return agents;
}

Task<std::vector<AgentThread>> append_linked_agents_missing_from_index(Client client,
                                                                       std::vector<CodexHistorySource> history_sources,
                                                                       std::vector<AgentThread> agents) {
    std::set<std::string, std::less<>> listed;
    for (const auto& agent : agents) listed.insert(agent.thread_id);
    for (const auto& source : history_sources) {
        if (listed.contains(source.thread_id)) continue;
        auto read = co_await client->read_thread_at_path(source.thread_id, source.rollout_path, history_sources);
        if (!read) {
            LOG_WARN(kDescendantsLogTarget, "Linked agent thread '{}' could not be read at its recorded path: {}",
                     source.thread_id, read.error().to_string());
            continue;
        }
        auto agent = protocol_agent_thread(*read);
        if (!agent || agent->parent_thread_id.empty()) {
            LOG_WARN(kDescendantsLogTarget, "Linked agent thread '{}' reported no parent and was left out of the agent list",
                     source.thread_id);
            continue;
        }
        agents.push_back(std::move(*agent));
    }
    co_return agents;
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
