// The active chat runs of the process, as the outbox asks for them: every
// session's active run, and the run registered under one exact session id.
// The run registry answers through the one registry installed for the
// process; until the live runs install theirs, a placeholder lists no run.
#pragma once

#include "chat/contracts/runs.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::runs::registry {

class ActiveChatRunRegistry {
public:
    virtual ~ActiveChatRunRegistry();

    // One run per session, stale runs left out, in the active-run order. No wait.
    virtual std::vector<contracts::ChatActiveRun> list_active_chat_runs() = 0;
    // The run id registered under exactly `session_id`. No wait.
    virtual std::optional<std::string> active_chat_run_id(std::string_view session_id) = 0;
};

std::vector<contracts::ChatActiveRun> list_active_chat_runs();
std::optional<std::string> active_chat_run_id(std::string_view session_id);

// Makes `registry` the process's registry (null: the placeholder again) and
// returns the one it replaces.
std::shared_ptr<ActiveChatRunRegistry> install_active_chat_run_registry(
    std::shared_ptr<ActiveChatRunRegistry> registry);

} // namespace tovalo::chat::runs::registry
