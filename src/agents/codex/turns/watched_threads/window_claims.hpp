// The watched threads of the windows: which (session, thread) a window follows
// under a watch id of its own choosing, and the clean-up that drops a window's
// claims when it is destroyed. The program registers ProgramWindowWatchClaims
// as the application's WindowWatchClaims.
#pragma once

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
class Shell;
}

namespace tovalo::agents::codex::turns::watched_threads {

struct WatchedThreadKey {
    std::string app_session_id;
    std::string thread_id;

    bool operator==(const WatchedThreadKey&) const = default;
};

// Both ids trimmed; none when either is blank after trimming.
std::optional<WatchedThreadKey> watched_thread_key(std::string_view app_session_id, std::string_view thread_id);

namespace window_claims {

inline constexpr std::size_t kMaxWatchIdBytes = 256;

// The trimmed id; VALIDATION_ERROR "watchId is required" when blank,
// "watchId exceeds the 256-byte limit" when longer after trimming.
Result<std::string> validate_watch_id(std::string_view watch_id);

struct WindowWatchKey {
    std::string window_label;
    std::string watch_id;  // trimmed

    bool operator==(const WindowWatchKey&) const = default;
};

// What one window holds under one watch id; dropping it releases the claim.
struct WindowWatchedThreadClaim {
    WatchedThreadKey thread;
    std::unique_ptr<WatchedThreadClaim> claim;
};

class WindowWatchClaims {
public:
    virtual ~WindowWatchClaims() = default;

    // Arranges that every claim of the window goes when the window is
    // destroyed, and marks the label until then.
    virtual void register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell> shell,
                                               std::string window_label) = 0;
    virtual bool window_watch_cleanup_registered(std::string_view window_label) = 0;
    // Replaces (and drops) the claim held under the key.
    virtual void insert(WindowWatchKey key, WindowWatchedThreadClaim claim) = 0;
    virtual void remove(const WindowWatchKey& key) = 0;
};

// The window claims of the program: a claim map keyed by (window label,
// watch id) and the set of labels whose destroyed clean-up is registered.
class ProgramWindowWatchClaims final : public WindowWatchClaims,
                                       public std::enable_shared_from_this<ProgramWindowWatchClaims> {
public:
    void register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell> shell,
                                       std::string window_label) override;
    bool window_watch_cleanup_registered(std::string_view window_label) override;
    void insert(WindowWatchKey key, WindowWatchedThreadClaim claim) override;
    void remove(const WindowWatchKey& key) override;
    // Drops every claim of the window.
    void clear_window_watched_thread_claims(std::string_view window_label);
    std::size_t claim_count();

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, WindowWatchedThreadClaim, std::less<>> claims_;
    std::set<std::string, std::less<>> cleanups_;
};

// The registered claims, registering ProgramWindowWatchClaims first when none are.
std::shared_ptr<WindowWatchClaims> window_watch_claims(platform::shell::AppHandle& app);

} // namespace window_claims

} // namespace tovalo::agents::codex::turns::watched_threads
