// The selection authority of a send: the preflight that checks a requested
// model selection against the session's agent and model catalog and admits it
// as a permit, and the rule by which a permit matches a queued operation. The
// agent dispatch registers its authority in the application handle's shared
// state; until then a placeholder refuses every preflight as unavailable and
// matches a permit by its selection alone (the only thing it carries).
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::dispatch::selection {

inline constexpr std::string_view kSelectionPreflightUnavailable = "Checking the model selection is not available yet.";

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

// Each through the registered authority, else the placeholder.
platform::async::Task<SelectionPreflightOutcome> preflight_selection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, runtime::SessionChatSettingsPair requested, std::optional<std::string> thread_id);
bool matches_request(platform::shell::AppHandle& app, const ChatSelectionPermit& permit, std::string_view session_id,
                     const std::optional<std::string>& thread_id, const runtime::SessionChatSettingsPair& requested);

} // namespace tovalo::agents::dispatch::selection
