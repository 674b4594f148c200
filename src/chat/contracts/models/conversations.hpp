// One entry of the existing-conversation list: a conversation an agent has
// saved, from which the user picks one to attach to a session.
#pragma once

#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

// Compact text in declared key order, and a JSON value (keys sorted); absent
// optional members are left out of both.
std::string to_json_text(const ExistingConversation& conversation);
nlohmann::json to_json_value(const ExistingConversation& conversation);

} // namespace tovalo::chat::contracts::models
