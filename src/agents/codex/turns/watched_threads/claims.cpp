#include "agents/codex/turns/watched_threads/claims.hpp"

#include "agents/codex/turns/watched_threads/claims_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::codex::turns::watched_threads {

namespace {

std::shared_ptr<WatchedThreads> watched_threads(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<WatchedThreads>()) return registered;
    static const auto placeholder = std::make_shared<PlaceholderWatchedThreads>();
    return placeholder;
}

} // namespace

platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> PlaceholderWatchedThreads::acquire(
    std::string app_session_id, std::string thread_id) {
    LOG_DEBUG("app::agents::codex::turns::watched_threads",
              "Thread {} of session {} is not followed: watched threads are not available yet", thread_id,
              app_session_id);
    co_return std::unique_ptr<WatchedThreadClaim>{};
}

platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire_watched_thread_claim(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id) {
    auto threads = watched_threads(*app);
    auto claim = co_await threads->acquire(std::move(app_session_id), std::move(thread_id));
    co_return claim;
}

bool watched_thread_timeline_is_registered(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view canonical_thread_id,
                                           std::string_view run_id) {
    return watched_threads(app)->timeline_is_registered(app_session_id, timeline_target, canonical_thread_id, run_id);
}

bool watched_thread_timeline_is_authorized(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view thread_id,
                                           std::string_view run_id) {
    return watched_threads(app)->timeline_is_authorized(app_session_id, timeline_target, thread_id, run_id);
}

Result<bool> watched_child_timeline_write_is_authorized(const platform::shell::AppHandle& app,
                                                        std::string_view app_session_id,
                                                        std::string_view child_thread_id,
                                                        std::string_view canonical_thread_id, std::string_view run_id) {
    return watched_threads(app)->child_timeline_write_is_authorized(app_session_id, child_thread_id,
                                                                    canonical_thread_id, run_id);
}

std::optional<std::int64_t> watched_thread_active_started_at(const platform::shell::AppHandle& app,
                                                             std::string_view app_session_id,
                                                             std::string_view thread_id, std::string_view run_id) {
    return watched_threads(app)->active_started_at(app_session_id, thread_id, run_id);
}

} // namespace tovalo::agents::codex::turns::watched_threads
