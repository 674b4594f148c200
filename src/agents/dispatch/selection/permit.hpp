// What the exact-selection preflight admitted for one send, by the session's
// agent: for Codex the Codex preflight's own permit (which holds the lease of
// the app-server that will run the turn), for Claude copies of the request
// that passed. It travels from the preflight to the send; dropping a Codex
// permit releases its lease.
#pragma once

#include "chat/send/send_error.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::send::outbox_send::selection {
struct CodexAppServerSelectionPermit;
}

namespace tovalo::agents::dispatch::selection {

using codex::turns::send::outbox_send::selection::CodexAppServerSelectionPermit;

inline constexpr std::string_view kClaudeFreshThreadRefusal =
    "A Claude session cannot start a fresh thread after a missing thread link.";

struct ClaudeSelectionPermit {
    std::string session_id;
    std::string model;
    std::string reasoning_effort;
    std::optional<std::string> thread_id;

    bool operator==(const ClaudeSelectionPermit&) const = default;
};

class ChatSelectionPermit {
public:
    explicit ChatSelectionPermit(CodexAppServerSelectionPermit codex);
    explicit ChatSelectionPermit(ClaudeSelectionPermit claude);
    ChatSelectionPermit(ChatSelectionPermit&&) noexcept;
    ChatSelectionPermit& operator=(ChatSelectionPermit&&) noexcept;
    ~ChatSelectionPermit();

    runtime::ChatAgent agent() const { return codex_ ? runtime::ChatAgent::Codex : runtime::ChatAgent::Claude; }
    // The model and reasoning effort the preflight admitted.
    runtime::SessionChatSettingsPair selection() const;
    const ClaudeSelectionPermit* claude() const { return claude_ ? &*claude_ : nullptr; }
    // The Codex preflight's permit, moved out; null for a Claude permit.
    std::unique_ptr<CodexAppServerSelectionPermit> take_codex() &&;

    // Whether the permit was issued for exactly this request. Codex: the
    // Codex permit's rule. Claude: the same session, both threads absent or
    // both present and equal, the same model and effort, all byte for byte.
    bool matches_request(std::string_view session_id, const std::optional<std::string>& thread_id,
                         const runtime::SessionChatSettingsPair& requested) const;

    // The permit for a send on a fresh thread of `session_id` once the
    // session's stale thread link was cleared: the Codex permit's own
    // retargeting (another session's permit is refused), wrapped again; a
    // Claude permit is refused with kClaudeFreshThreadRefusal. A refused
    // permit is dropped.
    static std::expected<ChatSelectionPermit, chat::send::ChatSendError> retarget_fresh_thread_after_stale_link_clear(
        ChatSelectionPermit permit, std::string_view session_id);

private:
    std::unique_ptr<CodexAppServerSelectionPermit> codex_;
    std::optional<ClaudeSelectionPermit> claude_;
};

} // namespace tovalo::agents::dispatch::selection
