// Permits as the selection preflight admits them, for tests of the code that
// carries them to the send: a Codex one holds no app-server lease.
#pragma once

#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "agents/dispatch/selection/permit.hpp"

#include <optional>
#include <string>

namespace tovalo::testing {

inline agents::dispatch::selection::ChatSelectionPermit selection_permit(
    runtime::ChatAgent agent, runtime::SessionChatSettingsPair selection, std::string session_id = "s1",
    std::optional<std::string> thread_id = std::nullopt) {
    if (agent == runtime::ChatAgent::Claude) {
        return agents::dispatch::selection::ChatSelectionPermit(agents::dispatch::selection::ClaudeSelectionPermit{
            std::move(session_id), std::move(selection.model), std::move(selection.reasoning_effort),
            std::move(thread_id)});
    }
    agents::dispatch::selection::CodexAppServerSelectionPermit codex;
    codex.session_id = std::move(session_id);
    codex.explicit_thread_id = std::move(thread_id);
    codex.selection = std::move(selection);
    return agents::dispatch::selection::ChatSelectionPermit(std::move(codex));
}

} // namespace tovalo::testing
