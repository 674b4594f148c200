// What the exact-selection preflight admitted for one send: the agent and the
// model selection. It travels unchanged from the preflight to the send.
#pragma once

#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"

namespace tovalo::agents::dispatch::selection {

struct ChatSelectionPermit {
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    runtime::SessionChatSettingsPair selection;

    bool operator==(const ChatSelectionPermit&) const = default;
};

} // namespace tovalo::agents::dispatch::selection
