/*
 * Wraps the admission of either agent in one movable value. Each constructor fills one of the two
 * members and leaves the other empty, and the queries test the Codex member first. Taking the
 * Codex permit out leaves neither set, so the queries also have an answer for that state.
 */
#include "agents/dispatch/selection/permit.hpp"

#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"

#include <utility>

namespace tovalo::agents::dispatch::selection {

ChatSelectionPermit::ChatSelectionPermit(CodexAppServerSelectionPermit permit)
    : codex_(std::make_unique<CodexAppServerSelectionPermit>(std::move(permit))) {}

ChatSelectionPermit::ChatSelectionPermit(ClaudeSelectionPermit claude) : claude_(std::move(claude)) {}

// Defaulted here and not in the header, because moving or destroying the unique_ptr may delete a
// Codex permit, which needs the complete type that only this file includes.
ChatSelectionPermit::ChatSelectionPermit(ChatSelectionPermit&&) noexcept = default;
ChatSelectionPermit& ChatSelectionPermit::operator=(ChatSelectionPermit&&) noexcept = default;
ChatSelectionPermit::~ChatSelectionPermit() = default;

runtime::SessionChatSettingsPair ChatSelectionPermit::selection() const {
    if (codex_) return codex_->selection;
    if (claude_) return {claude_->model, claude_->reasoning_effort};
    // No member is set once the Codex permit was taken or moved away; the pair is then
    // default-constructed.
    return {};
}

std::unique_ptr<CodexAppServerSelectionPermit> ChatSelectionPermit::take_codex() && { return std::move(codex_); }

bool ChatSelectionPermit::matches_request(std::string_view session_id, const std::optional<std::string>& thread_id,
                                          const runtime::SessionChatSettingsPair& requested) const {
    if (codex_) return codex_->matches_request(session_id, thread_id, requested);
    // For the same reason an emptied permit matches no request.
    if (!claude_) return false;
    return claude_->session_id == session_id && claude_->thread_id == thread_id &&
           claude_->model == requested.model && claude_->reasoning_effort == requested.reasoning_effort;
}

std::expected<ChatSelectionPermit, chat::send::ChatSendError>
ChatSelectionPermit::retarget_fresh_thread_after_stale_link_clear(ChatSelectionPermit permit,
                                                                  std::string_view session_id) {
    // The parameter is owned by value, so whatever is refused below is destroyed on return. A null
    // result here means there was no Codex permit to retarget.
    auto codex_permit = std::move(permit).take_codex();
    if (!codex_permit) {
        return std::unexpected(codex::turns::send::outbox_send::pre_admission_error(std::string(kClaudeFreshThreadRefusal)));
    }
    auto retargeted =
        CodexAppServerSelectionPermit::retarget_fresh_thread_after_stale_link_clear(std::move(*codex_permit), session_id);
    if (!retargeted) {
        return std::unexpected(codex::turns::send::outbox_send::pre_admission_error(std::move(retargeted).error()));
    }
    return ChatSelectionPermit(std::move(*retargeted));
}

} // namespace tovalo::agents::dispatch::selection
