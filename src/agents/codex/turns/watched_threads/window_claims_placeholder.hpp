// Stands in for the windows' watch claims until the watched-thread follower is
// built: no clean-up is registered and no claim is kept.
#pragma once

#include "agents/codex/turns/watched_threads/window_claims.hpp"

namespace tovalo::agents::codex::turns::watched_threads::window_claims {

class PlaceholderWindowWatchClaims final : public WindowWatchClaims {
public:
    void register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell> shell,
                                       std::string window_label) override;
    bool window_watch_cleanup_registered(std::string_view) override { return false; }
    void insert(WindowWatchKey key, WindowWatchedThreadClaim claim) override;
    void remove(const WindowWatchKey&) override {}
};

} // namespace tovalo::agents::codex::turns::watched_threads::window_claims
