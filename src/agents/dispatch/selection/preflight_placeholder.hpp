// Stands in until the agent dispatch checks selections against its catalogs.
#pragma once

#include "agents/dispatch/selection/preflight.hpp"

namespace tovalo::agents::dispatch::selection {

// Implements both calls of the interface, so it fits wherever a ChatSelectionAuthority is
// expected, and keeps no state between them.
class PlaceholderChatSelectionAuthority final : public ChatSelectionAuthority {
public:
    // Arguments come by value, as the interface demands, so that a coroutine can own them across
    // its waits.
    platform::async::Task<SelectionPreflightOutcome> preflight_selection(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, runtime::SessionChatSettingsPair requested,
        std::optional<std::string> thread_id) override;
    // Plain call by reference: the arguments need to live only until it returns.
    bool matches_request(const ChatSelectionPermit& permit, std::string_view session_id,
                         const std::optional<std::string>& thread_id,
                         const runtime::SessionChatSettingsPair& requested) override;
};

} // namespace tovalo::agents::dispatch::selection
