// One entry of the existing-conversation list: a conversation an agent has
// saved, from which the user picks one to attach to a session.
#pragma once

#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::contracts::models {

struct ExistingConversation {
    runtime::ChatAgent agent = runtime::ChatAgent::Claude;
    std::string conversation_id;
    std::string project_directory;
    std::optional<std::string> title;
    std::optional<std::string> preview;
    std::int64_t created_at = 0;  // as the agent reports it
    std::int64_t updated_at = 0;
    std::optional<std::string> git_branch;
    std::optional<std::string> model;
    std::optional<std::string> source;
    std::optional<std::string> linked_app_session_id;

    bool operator==(const ExistingConversation&) const = default;
};

// One page of existing conversations; "nextCursor" is always written (null on
// the last page).
struct ExistingConversationList {
    std::vector<ExistingConversation> sessions;
    std::optional<std::string> next_cursor;

    bool operator==(const ExistingConversationList&) const = default;
};

// The agent's own session id of a conversation; "nativeSessionId" is always
// written (null when it resolves to none).
struct ChatResolveResult {
    std::optional<std::string> native_session_id;

    bool operator==(const ChatResolveResult&) const = default;
};

// Compact text in declared key order, and a JSON value (keys sorted); absent
// optional members are left out of both.
std::string to_json_text(const ExistingConversation& conversation);
nlohmann::json to_json_value(const ExistingConversation& conversation);
std::string to_json_text(const ExistingConversationList& list);
nlohmann::json to_json_value(const ExistingConversationList& list);
std::string to_json_text(const ChatResolveResult& result);
nlohmann::json to_json_value(const ChatResolveResult& result);

} // namespace tovalo::chat::contracts::models
