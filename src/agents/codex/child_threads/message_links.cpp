/*
 * Links inter-agent messages to a point in a thread, matching sub-agents by their agent path.
 * apply_links does the matching against a given agent list, needs_agent_links tells whether a
 * listing is worth its cost, and complete_links runs the two around the fetch. Entries are changed
 * in place, and a pass can be repeated because a link depends only on the entry and the agent
 * list.
 */
#include "agents/codex/child_threads/message_links.hpp"

#include "agents/codex/child_threads/descendants.hpp"
#include "agents/codex/session/mapping.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "utils/sessions/identifiers.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

namespace tovalo::agents::codex::child_threads::message_links {

using chat::contracts::ChatInterAgentLink;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatTimelineInterAgentMessage;
using chat::contracts::models::AgentThread;

namespace {

// None for an agent path that more than one thread has.
using AgentPathIndex = std::unordered_map<std::string, std::optional<std::string>>;

// Maps each path to its thread id, keeping shared paths as an empty value. Agents (/root/a, t1),
// (/root/b, t2), (/root/a, t3) give /root/b as t2 and /root/a as none.
AgentPathIndex agent_path_index(const std::vector<AgentThread>& agents) {
    AgentPathIndex index;
    for (const auto& agent : agents) {
        if (!agent.agent_path) continue;
        auto [at, inserted] = index.try_emplace(*agent.agent_path, agent.thread_id);
        // The key is kept rather than erased: after an erase, a third agent with the same path
        // would be inserted as if it were the only one.
        if (!inserted) at->second = std::nullopt;
    }
    return index;
}

// The pointer leads into the entry itself, so writes through it change the caller's list. It is
// null for entries that are no agent message.
ChatTimelineInterAgentMessage* inter_agent_message_of(chat::contracts::ChatTimelineEntry& entry) {
    if (!entry.activity || !entry.activity->agent_message) return nullptr;
    return &*entry.activity->agent_message;
}

} // namespace

void apply_links(Entries& entries, const std::vector<AgentThread>& agents) {
    const AgentPathIndex index = agent_path_index(agents);
    for (auto& entry : entries) {
        auto* message = inter_agent_message_of(entry);
        if (message == nullptr) continue;
        if (std::holds_alternative<ChatMessagePeer::Codex>(message->peer.value)) {
            // Needs no agent list, and any earlier link is overwritten. The value comes from the
            // entry's timestamp alone, so a repeated pass sets the same link.
            message->link = ChatInterAgentLink{ChatInterAgentLink::BeforeInCurrentThread{entry.timestamp}};
            continue;
        }
        const auto* agent = std::get_if<ChatMessagePeer::CodexAgent>(&message->peer.value);
        if (agent == nullptr) continue;
        auto found = index.find(agent->path);
        // Covers both an unknown path and a shared one; a link set by an earlier pass is left in
        // place.
        if (found == index.end() || !found->second) continue;
        // The sub-agent's own thread, from the time of the message.
        message->link = ChatInterAgentLink{ChatInterAgentLink::AfterInThread{entry.timestamp, *found->second}};
    }
}

bool needs_agent_links(const Entries& entries) {
    for (const auto& entry : entries) {
        if (!entry.activity || !entry.activity->agent_message) continue;
        const auto& message = *entry.activity->agent_message;
        // Only sub-agent peers count. A path that matched no thread, or several, keeps this true,
        // so a later completion lists the threads again.
        if (!message.link && std::holds_alternative<ChatMessagePeer::CodexAgent>(message.peer.value)) return true;
    }
    return false;
}

platform::async::Task<Result<void>> complete_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<app_server::CodexAppServerClient> client,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, Entries& entries) {
    // A caller may have made this pass already; repeating it is harmless, and it puts the root
    // links in place before the first step that can fail.
    apply_links(entries, {});
    if (!needs_agent_links(entries)) co_return Result<void>{};
    auto mapping = co_await session::mapping::resolve_codex_session_mapping(app, settings, session_id);
    if (!mapping) co_return Err(std::move(mapping).error());
    if (!mapping->codex_thread_id) co_return Result<void>{};
    const std::string root_thread_id = *mapping->codex_thread_id;
    auto agents = co_await enumerate_descendant_agents(client, root_thread_id);
    if (!agents) co_return Err(std::move(agents).error());
    std::string base_id(utils::sessions::base_session_id(session_id));
    auto sources = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), base_id = std::move(base_id), root_thread_id] {
            return settings->load_codex_history_sources(base_id, root_thread_id);
        });
    if (!sources) co_return Err(std::move(sources).error());
    auto all = co_await append_linked_agents_missing_from_index(std::move(client), std::move(*sources),
                                                               std::move(*agents));
    // Both lists are indexed together, so a path shared by an enumerated agent and an appended one
    // counts as ambiguous and gets no link.
    apply_links(entries, all);
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::child_threads::message_links
