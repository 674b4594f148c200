/*
 * Connects code that holds only the app handle to the watched-thread state kept there. Acquiring a
 * claim goes through registered_watched_threads, while the queries use try_state and give a
 * negative or empty answer when no such state exists. The decisions themselves are made by the
 * registry types, so these functions add no rules of their own.
 */
#include "agents/codex/turns/watched_threads/claims.hpp"

#include "agents/codex/turns/watched_threads/registry.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::codex::turns::watched_threads {

// Takes its strings by value because the coroutine can suspend; the queries below finish within
// the call and can use views. `threads` stays in the coroutine frame until acquire has finished,
// and a failed acquire is returned as it is.
platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire_watched_thread_claim(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id) {
    auto threads = registered_watched_threads(*app);
    auto claim = co_await threads->acquire(std::move(app_session_id), std::move(thread_id));
    co_return claim;
}

// Without a registered WatchedThreads nothing was ever claimed: nothing is
// registered, authorized or running.
bool watched_thread_timeline_is_registered(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view canonical_thread_id,
                                           std::string_view run_id) {
    auto threads = app.try_state<WatchedThreads>();
    return threads && threads->timeline_is_registered(app_session_id, timeline_target, canonical_thread_id, run_id);
}

// A false result does not tell a missing registry from a refusal. Unlike the registration query,
// this one takes a thread id that is not named as canonical.
bool watched_thread_timeline_is_authorized(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view thread_id,
                                           std::string_view run_id) {
    auto threads = app.try_state<WatchedThreads>();
    return threads && threads->timeline_is_authorized(app_session_id, timeline_target, thread_id, run_id);
}

// Unlike the plain yes-or-no queries, this can also return an error. The fallback therefore asks
// an empty registry instead of returning false, so the same checks decide the result whether or
// not state is registered.
Result<bool> watched_child_timeline_write_is_authorized(const platform::shell::AppHandle& app,
                                                        std::string_view app_session_id,
                                                        std::string_view child_thread_id,
                                                        std::string_view canonical_thread_id, std::string_view run_id) {
    if (auto threads = app.try_state<WatchedThreads>()) {
        return threads->child_timeline_write_is_authorized(app_session_id, child_thread_id, canonical_thread_id,
                                                           run_id);
    }
    // An unregistered registry answers as an empty one.
    WatchedThreadRegistry empty{{}};
    return empty.child_timeline_write_is_authorized(app_session_id, child_thread_id, canonical_thread_id, run_id);
}

// An empty result covers both a missing registry and one that returns no start time, so callers
// cannot tell the two apart.
std::optional<std::int64_t> watched_thread_active_started_at(const platform::shell::AppHandle& app,
                                                             std::string_view app_session_id,
                                                             std::string_view thread_id, std::string_view run_id) {
    auto threads = app.try_state<WatchedThreads>();
    return threads ? threads->active_started_at(app_session_id, thread_id, run_id) : std::nullopt;
}

} // namespace tovalo::agents::codex::turns::watched_threads
