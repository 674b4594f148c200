// What the exact-selection preflight admitted for one send: the agent and the
// model selection. It travels unchanged from the preflight to the send.
#pragma once

#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::agents::dispatch::selection {

inline constexpr std::string_view kClaudeFreshThreadRefusal =
    "A Claude session cannot start a fresh thread after a missing thread link.";

struct ChatSelectionPermit {
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    runtime::SessionChatSettingsPair selection;

    bool operator==(const ChatSelectionPermit&) const = default;

    // The permit for a send on a fresh thread of `session_id` once the
    // session's stale thread link was cleared, or the refusal text. A Claude
    // session has no thread link to start afresh. This value binds neither a
    // session nor a thread, so a Codex permit carries over as it is; the Codex
    // side's permit, which does, replaces this rule.
    static std::expected<ChatSelectionPermit, std::string> retarget_fresh_thread_after_stale_link_clear(
        ChatSelectionPermit permit, std::string_view session_id) {
        (void)session_id;
        if (permit.agent == runtime::ChatAgent::Claude) return std::unexpected(std::string(kClaudeFreshThreadRefusal));
        return permit;
    }
};

} // namespace tovalo::agents::dispatch::selection
