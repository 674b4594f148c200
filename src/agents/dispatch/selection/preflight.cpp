#include "agents/dispatch/selection/preflight.hpp"

#include "agents/dispatch/selection/preflight_placeholder.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::selection {

namespace {

std::shared_ptr<ChatSelectionAuthority> selection_authority_of(const platform::shell::AppHandle& app) {
    auto authority = app.try_state<ChatSelectionAuthority>();
    if (!authority) authority = std::make_shared<PlaceholderChatSelectionAuthority>();
    return authority;
}

} // namespace

ChatSelectionAuthority::~ChatSelectionAuthority() = default;

platform::async::Task<SelectionPreflightOutcome> PlaceholderChatSelectionAuthority::preflight_selection(
    std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>, std::string,
    runtime::SessionChatSettingsPair, std::optional<std::string>) {
    co_return std::unexpected(chat::send::ChatSendError::unadmitted(std::string(kSelectionPreflightUnavailable)));
}

bool PlaceholderChatSelectionAuthority::matches_request(const ChatSelectionPermit& permit, std::string_view,
                                                        const std::optional<std::string>&,
                                                        const runtime::SessionChatSettingsPair& requested) {
    return permit.selection == requested;
}

platform::async::Task<SelectionPreflightOutcome> preflight_selection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, runtime::SessionChatSettingsPair requested, std::optional<std::string> thread_id) {
    auto authority = selection_authority_of(*app);
    auto outcome = co_await authority->preflight_selection(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(requested), std::move(thread_id));
    co_return outcome;
}

bool matches_request(platform::shell::AppHandle& app, const ChatSelectionPermit& permit, std::string_view session_id,
                     const std::optional<std::string>& thread_id, const runtime::SessionChatSettingsPair& requested) {
    return selection_authority_of(app)->matches_request(permit, session_id, thread_id, requested);
}

} // namespace tovalo::agents::dispatch::selection
