// What the rest of the program needs of the watched Codex child threads: a
// claim that keeps a child thread of a session followed live while it is
// held, whether a (session, thread) timeline is a registered watched one,
// whether such a timeline may be written now, whether a watched child may
// write its own timeline under a run, and when the watched thread's active
// run started. The program registers the watched-thread registry
// (registry.hpp) as its WatchedThreads; without one registered, the first
// acquire registers it, and the queries answer as an empty registry.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::watched_threads {

// Dropping the claim releases it; the thread stays followed while another
// claim holds it.
class WatchedThreadClaim {
public:
    virtual ~WatchedThreadClaim() = default;
};

class WatchedThreads {
public:
    virtual ~WatchedThreads() = default;
    // Null when there is nothing to watch.
    virtual platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire(std::string app_session_id,
                                                                                        std::string thread_id) = 0;
    virtual bool timeline_is_registered(std::string_view app_session_id, std::string_view timeline_target,
                                        std::string_view canonical_thread_id, std::string_view run_id) = 0;
    // The watched thread's entry currently authorizes writes to its timeline.
    virtual bool timeline_is_authorized(std::string_view app_session_id, std::string_view timeline_target,
                                        std::string_view thread_id, std::string_view run_id) = 0;
    // The start (epoch milliseconds) of the watched thread's active run, when
    // the thread and the run id both name it.
    virtual std::optional<std::int64_t> active_started_at(std::string_view app_session_id,
                                                          std::string_view thread_id, std::string_view run_id) = 0;
    // False unless the child thread, the canonical thread and the run id are
    // one text (a watched thread emitting under its own id); then true while
    // the thread's timeline is authorized, else CONFLICT "The watched child
    // timeline is no longer authorized".
    virtual Result<bool> child_timeline_write_is_authorized(std::string_view app_session_id,
                                                            std::string_view child_thread_id,
                                                            std::string_view canonical_thread_id,
                                                            std::string_view run_id) = 0;
};

// WatchedThreadClaim::acquire through the registered WatchedThreads.
platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire_watched_thread_claim(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id);

bool watched_thread_timeline_is_registered(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view canonical_thread_id,
                                           std::string_view run_id);

bool watched_thread_timeline_is_authorized(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                           std::string_view timeline_target, std::string_view thread_id,
                                           std::string_view run_id);

Result<bool> watched_child_timeline_write_is_authorized(const platform::shell::AppHandle& app,
                                                        std::string_view app_session_id,
                                                        std::string_view child_thread_id,
                                                        std::string_view canonical_thread_id, std::string_view run_id);

std::optional<std::int64_t> watched_thread_active_started_at(const platform::shell::AppHandle& app,
                                                             std::string_view app_session_id,
                                                             std::string_view thread_id, std::string_view run_id);

} // namespace tovalo::agents::codex::turns::watched_threads
