/*
 * Drains the announcements of child threads and commits those that name a parent and a path as
 * rows in codex_session_links. A client starts the observer by taking the receiving end out of its
 * shared state; the task then looks up the parent's owner, builds the child's app session id from
 * it and writes the link under two locks. Announcements are handled one after another, so a parent
 * announced first has been dealt with by the time its child is looked up. Failures land in the
 * tracker.
 */
#include "agents/codex/app_server/client/session/descendant_observer.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace tovalo::agents::codex::app_server {

namespace client::session::descendant_sources {

namespace {

// A repeat of the same link refreshes status and updated_at and counts as one changed row;
// created_at stays. If the session id already belongs to another profile, thread or path, the
// WHERE clause stops the update and zero rows change, which the caller takes as a refusal.
constexpr std::string_view kInsertLink =
    "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, rollout_path, "
    "status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'available', $6, $7) "
    "ON CONFLICT (app_session_id) DO UPDATE SET status = 'available', updated_at = excluded.updated_at "
    "WHERE codex_session_links.profile_id = excluded.profile_id "
    "AND codex_session_links.codex_thread_id = excluded.codex_thread_id "
    "AND codex_session_links.rollout_path = excluded.rollout_path";

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Plain functions, not coroutines: a lambda temporary inside a co_await
// expression is destroyed twice by g++ 12.
platform::async::Task<Result<std::optional<db_utils::CodexSessionLinkOwner>>> owner_of_thread(
    platform::async::Runtime& rt, std::shared_ptr<platform::sql::Pool> pool, std::string thread_id) {
    return platform::async::spawn_blocking(rt, [pool = std::move(pool), thread_id = std::move(thread_id)] {
        return db_utils::SettingsRepository(pool).get_codex_session_link_owner_by_thread_id(thread_id);
    });
}

platform::async::Task<Result<std::uint64_t>> insert_link(platform::async::Runtime& rt,
                                                          std::shared_ptr<platform::sql::Pool> pool,
                                                          platform::sql::Params params) {
    return platform::async::spawn_blocking(rt, [pool = std::move(pool), params = std::move(params)] {
        return pool->execute(kInsertLink, params);
    });
}

} // namespace

platform::async::Task<Result<void>> link_announced_child(platform::async::Runtime& rt,
                                                         std::shared_ptr<platform::sql::Pool> pool,
                                                         std::string profile_id, ThreadStarted started) {
    if (!started.parent_thread_id || !started.path) co_return Result<void>{};
    const std::string child(utils::text::trim(started.thread_id));
    const std::string parent(utils::text::trim(*started.parent_thread_id));
    const std::string path(utils::text::trim(*started.path));
    // An empty path is not absolute, so this test refuses it too.
    if (child.empty() || parent.empty() || !std::filesystem::path(path).is_absolute()) {
        co_return Err(AppError::validation_error("Codex announced a child session without a valid exact path"));
    }

    auto owner = co_await owner_of_thread(rt, pool, parent);
    if (!owner) co_return Err(std::move(owner).error());
    if (!*owner) {
        co_return Err(AppError::validation_error(
            fmt::format("Codex announced child '{}' before parent '{}' was linked", child, parent)));
    }
    // The id is fixed by base session and child thread: base "b1" and child "t9" give
    // "b1::skills-agent::t9". A second announcement of the same child under that base therefore
    // meets the existing row instead of adding another.
    std::string app_session_id = fmt::format("{}::skills-agent::{}", (*owner)->base_session_id, child);
    std::string base_session_id(utils::sessions::base_session_id(app_session_id));

    // Registry lock first, session lock second; both guards live to the end of the coroutine and
    // so cover the write and the check of its result.
    auto registry_guard = co_await auth::lock_codex_history_source_registry();
    auto session_guard = co_await history::lock_restart_history_source_mutation_for_session(app_session_id);
    const std::int64_t now = now_millis();
    platform::sql::Params params{app_session_id, base_session_id, profile_id, child, path, now, now};
    auto changed = co_await insert_link(rt, pool, std::move(params));
    if (!changed) co_return Err(platform::sql::database_error("Failed to save Codex thread link", changed.error()));
    if (*changed == 0) {
        co_return Err(AppError::validation_error(
            fmt::format("Refusing to remap app session '{}' to a different Codex JSONL", app_session_id)));
    }
    co_return Result<void>{};
}

platform::async::Task<void> observe_descendant_sources(platform::async::Runtime& rt,
                                                       platform::async::Receiver<ThreadStarted> announcements,
                                                       std::string profile_id,
                                                       std::shared_ptr<DescendantSourceTracker> tracker,
                                                       std::shared_ptr<platform::sql::Pool> pool) {
    while (true) {
        auto next = co_await announcements.recv();
        if (!next) break;
        auto linked = co_await link_announced_child(rt, pool, profile_id, std::move(*next));
        // The failure is recorded before the count drops, so whoever wakes on the drop already
        // finds it. The count drops after a failure too, or a finished announcement would go on
        // counting as in flight.
        if (!linked) tracker->record_failure(linked.error().to_string());
        tracker->complete_one();
    }
}

} // namespace client::session::descendant_sources

void CodexAppServerClient::ensure_descendant_source_observer(std::shared_ptr<platform::sql::Pool> pool) {
    auto& shared = *shared_;
    // The exchange lets one caller through; later calls return at once, and their pool is not
    // used.
    if (shared.descendant_observer_started.exchange(true)) return;
    std::optional<platform::async::Receiver<types::notifications::ThreadStarted>> receiver;
    {
        std::lock_guard lock(shared.descendant_sources_mutex);
        receiver = std::move(shared.descendant_sources);
        // Moving out of an optional leaves it engaged, so it is emptied explicitly.
        shared.descendant_sources.reset();
    }
    auto& tracker = shared.publishers.descendant_tracker;
    if (!receiver) {
        tracker->record_failure("Codex child source observer could not start");
        return;
    }
    // The task gets the runtime by reference, which must therefore outlive it; tracker and pool
    // are shared handles.
    platform::async::spawn(*shared.rt,
                           client::session::descendant_sources::observe_descendant_sources(
                               *shared.rt, std::move(*receiver), shared.runtime.storage_profile_id, tracker,
                               std::move(pool)));
}

} // namespace tovalo::agents::codex::app_server
