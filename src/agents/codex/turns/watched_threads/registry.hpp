// The registry of watched Codex threads: one entry per followed (session,
// thread) pair, the claims that keep it, the stop signal of its follower and
// the turn of the thread that is currently shown live. One registry lives in
// the application's shared state; the entry's follower hears the end of the
// entry through its stop signal.
#pragma once

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "agents/codex/turns/watched_threads/window_claims.hpp"
#include "platform/async/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::codex::turns::watched_threads {

inline constexpr std::string_view kWatchedThreadsLogTarget = "app::agents::codex::turns::watched_threads";
inline constexpr std::string_view kWatchedChildTimelineNotAuthorized =
    "The watched child timeline is no longer authorized";

struct WatchedThread {
    std::size_t claims = 1;
    // The follower holds the only receiver; true or a dropped sender stops it.
    std::optional<platform::async::WatchSender<bool>> stop;
    std::optional<std::string> active_turn_id;
    std::optional<std::int64_t> active_started_at;  // epoch milliseconds
    std::optional<std::string> last_settled_turn_id;
};

class WatchedThreadRegistry final : public WatchedThreads,
                                    public std::enable_shared_from_this<WatchedThreadRegistry> {
public:
    explicit WatchedThreadRegistry(std::weak_ptr<platform::shell::AppHandle> app) : app_(std::move(app)) {}

    // Counts one more claim of a registered pair; otherwise prepares the
    // thread's source (lease, ancestry and session checks) and registers the
    // pair, starting its follower when this call created the entry.
    platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire(std::string app_session_id,
                                                                                std::string thread_id) override;
    bool timeline_is_registered(std::string_view app_session_id, std::string_view timeline_target,
                                std::string_view canonical_thread_id, std::string_view run_id) override;
    bool timeline_is_authorized(std::string_view app_session_id, std::string_view timeline_target,
                                std::string_view thread_id, std::string_view run_id) override;
    std::optional<std::int64_t> active_started_at(std::string_view app_session_id, std::string_view thread_id,
                                                  std::string_view run_id) override;
    Result<bool> child_timeline_write_is_authorized(std::string_view app_session_id, std::string_view child_thread_id,
                                                    std::string_view canonical_thread_id,
                                                    std::string_view run_id) override;

    // True when this call created the entry (claims 1, holding `stop`); false
    // when it counted one more claim of an existing entry and dropped `stop`.
    bool acquire_watched_thread(const WatchedThreadKey& key, platform::async::WatchSender<bool> stop);
    // A claim guard for a pair already counted.
    std::unique_ptr<WatchedThreadClaim> claim_for(WatchedThreadKey key);
    std::optional<std::string> active_turn_id(std::string_view app_session_id, std::string_view thread_id);
    bool begin_turn(std::string_view app_session_id, std::string_view thread_id, std::string_view turn_id);
    void settle_turn(std::string_view app_session_id, std::string_view thread_id, std::string_view turn_id);
    bool abandon_turn(std::string_view app_session_id, std::string_view thread_id, std::string_view turn_id);
    // The claims of the pair's entry; none without an entry.
    std::optional<std::size_t> claims_of(std::string_view app_session_id, std::string_view thread_id);

private:
    friend class RegisteredWatchedThreadClaim;
    using Entries = std::map<std::pair<std::string, std::string>, WatchedThread, std::less<>>;

    // Counts a claim when the pair is registered.
    bool add_claim_if_registered(const WatchedThreadKey& key);
    void release_claim(const WatchedThreadKey& key);
    // Ends the turn when it is the active one; `settled` records it as the
    // last settled turn. True when the active turn matched.
    bool end_turn(std::string_view app_session_id, std::string_view thread_id, std::string_view turn_id, bool settled);
    // Removes the entry; its stop sender is handed out to be signalled and
    // dropped outside the lock.
    static std::optional<platform::async::WatchSender<bool>> take_entry(Entries& entries, Entries::iterator it);
    static void signal_stop(std::optional<platform::async::WatchSender<bool>> stop);

    std::weak_ptr<platform::shell::AppHandle> app_;
    std::mutex mutex_;
    Entries entries_;
};

// The registry in the application's shared state; none when nothing, or
// another implementation of WatchedThreads, is registered there.
std::shared_ptr<WatchedThreadRegistry> watched_thread_registry(const platform::shell::AppHandle& app);
// The registered WatchedThreads, registering a registry first when none is.
std::shared_ptr<WatchedThreads> registered_watched_threads(platform::shell::AppHandle& app);

// The registry operations through the application's registry; without one
// they answer false or none, or do nothing.
std::optional<std::string> watched_thread_active_turn_id(const platform::shell::AppHandle& app,
                                                         std::string_view app_session_id, std::string_view thread_id);
bool begin_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                        std::string_view thread_id, std::string_view turn_id);
void settle_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                         std::string_view thread_id, std::string_view turn_id);
bool abandon_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                          std::string_view thread_id, std::string_view turn_id);

} // namespace tovalo::agents::codex::turns::watched_threads
