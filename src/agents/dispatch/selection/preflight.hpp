// The selection authority of a send: the preflight that checks a requested
// model selection against the session's agent and model catalog and admits it
// as a permit, and the rule by which a permit matches a queued operation.
// Tests may register a scripted authority in the application handle's shared
// state; without one the agent dispatch's own answers.
//
// A Codex session goes through the Codex preflight, whose failure comes back
// unchanged. A Claude selection must be listed in the Claude catalog of the
// session's project: some option of exactly the model whose efforts hold
// exactly the effort. The cached list is asked first; only when it lacks the
// selection is a fresh list awaited. Every other failure is a pre-admission
// one carrying the error's display text.
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/send/send_error.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::dispatch::selection {

inline constexpr std::string_view kClaudeSelectionUnavailable = "The selected Claude model or effort is unavailable.";

// The permit, or the send error that the send returns unchanged.
using SelectionPreflightOutcome = std::expected<ChatSelectionPermit, chat::send::ChatSendError>;

class ChatSelectionAuthority {
public:
    virtual ~ChatSelectionAuthority();
    virtual platform::async::Task<SelectionPreflightOutcome> preflight_selection(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, runtime::SessionChatSettingsPair requested, std::optional<std::string> thread_id) = 0;
    virtual bool matches_request(const ChatSelectionPermit& permit, std::string_view session_id,
                                 const std::optional<std::string>& thread_id,
                                 const runtime::SessionChatSettingsPair& requested) = 0;
};

// The send refused before anything was admitted, with the error's display
// text: the Codex preflight's own rule.
chat::send::ChatSendError pre_admission(const AppError& error);

// Some option names exactly `requested.model` and lists exactly its effort.
bool selection_available(const std::vector<runtime::ChatModelOption>& options,
                         const runtime::SessionChatSettingsPair& requested);

// Each through the registered authority, else the agent dispatch's own.
platform::async::Task<SelectionPreflightOutcome> preflight_selection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, runtime::SessionChatSettingsPair requested, std::optional<std::string> thread_id);
bool matches_request(platform::shell::AppHandle& app, const ChatSelectionPermit& permit, std::string_view session_id,
                     const std::optional<std::string>& thread_id, const runtime::SessionChatSettingsPair& requested);

} // namespace tovalo::agents::dispatch::selection
