// Stands in for the active chat run registry until the live runs are built:
// no session has an active run.
#pragma once

#include "chat/runs/registry/active_runs.hpp"

namespace tovalo::chat::runs::registry {

class PlaceholderActiveChatRunRegistry final : public ActiveChatRunRegistry {
public:
    std::vector<contracts::ChatActiveRun> list_active_chat_runs() override { return {}; }
    std::optional<std::string> active_chat_run_id(std::string_view) override { return std::nullopt; }
};

} // namespace tovalo::chat::runs::registry
