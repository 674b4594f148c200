/*
 * Links an app session to the Codex thread that the app server returned for it, as a row in
 * codex_session_links. The thread must not be linked to another session of the profile, and the
 * app server must report an absolute rollout path for it; only then is the row written, with two
 * history locks held. SQL runs on the blocking pool, so the coroutine's own thread does not wait
 * for the database. An existing link is never pointed at a different thread: the insert either
 * adds a row, refreshes an identical one or is refused.
 */
#include "agents/codex/turns/send/finish/thread_mapping.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace tovalo::agents::codex::turns::send::finish::outcomes {

namespace {

constexpr std::string_view kThreadMappingLogTarget = "app::agents::codex::turns::send::finish::outcomes";

using Linked = std::expected<void, std::string>;
// Whether another session of the profile already links the thread.
using HeldElsewhere = std::expected<bool, std::string>;

// Wall time from the runtime's clock in milliseconds, with times before the epoch raised to 0.
std::int64_t thread_link_now_ms() {
    using namespace std::chrono;
    const auto ms =
        duration_cast<milliseconds>(platform::async::Runtime::global().clock().wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Blocks, so it is called through spawn_blocking. The session's own row is excluded, so repeating
// an existing link is not a conflict, and rows with a status other than 'available' do not count.
HeldElsewhere thread_linked_by_another_session(platform::sql::Pool& pool, const std::string& profile_id,
                                               const std::string& thread_id, const std::string& app_session_id) {
    auto held = pool.query_optional(
        "SELECT 1 AS held FROM codex_session_links WHERE profile_id = $1 AND codex_thread_id = $2 "
        "AND app_session_id != $3 AND status = 'available' LIMIT 1",
        {profile_id, thread_id, app_session_id});
    if (!held) return std::unexpected(fmt::format("Failed to check Codex session link: {}", held.error().to_string()));
    return held->has_value();
}

// Uses the affected row count to tell success from refusal. If session s is linked to thread t1, a
// call with the same profile, thread and path updates one row; a call with t2 fails the WHERE
// clause, changes 0 rows and returns the remap error.
Linked insert_thread_link(platform::sql::Pool& pool, const std::string& app_session_id, const std::string& profile_id,
                          const std::string& thread_id, const std::string& rollout_path) {
    // One value serves both time columns of a new row; on a repeat only updated_at takes it and
    // created_at keeps its first value.
    const auto now = thread_link_now_ms();
    const std::string base(utils::sessions::base_session_id(app_session_id));
    // Only a repeat of the same link refreshes it; any other existing link of
    // the session stays as it is and nothing changes.
    auto changed = pool.execute(
        "INSERT INTO codex_session_links ( app_session_id, base_session_id, profile_id, codex_thread_id, "
        "rollout_path, status, created_at, updated_at ) VALUES ($1, $2, $3, $4, $5, 'available', $6, $7) "
        "ON CONFLICT (app_session_id) DO UPDATE SET status = 'available', updated_at = excluded.updated_at "
        "WHERE codex_session_links.profile_id = excluded.profile_id "
        "AND codex_session_links.codex_thread_id = excluded.codex_thread_id "
        "AND codex_session_links.rollout_path = excluded.rollout_path",
        {app_session_id, base, profile_id, thread_id, rollout_path, now, now});
    if (!changed) return std::unexpected(fmt::format("Failed to save Codex thread link: {}", changed.error().to_string()));
    if (*changed == 0) return std::unexpected(fmt::format(fmt::runtime(kThreadLinkRemapRefused), app_session_id));
    return {};
}

platform::async::Task<Linked> write_thread_link_under_locks(std::shared_ptr<platform::sql::Pool> pool,
                                                            std::string app_session_id, std::string profile_id,
                                                            std::string thread_id, std::string rollout_path) {
    // Both locks stay in the coroutine frame across the blocking write until this returns. Keep
    // the order, registry before session: code taking the same two the other way round could
    // deadlock with this.
    auto registry_lock = co_await auth::lock_codex_history_source_registry();
    auto session_lock = co_await history::lock_restart_history_source_mutation_for_session(app_session_id);
    if (!std::filesystem::path(rollout_path).is_absolute()) {
        co_return std::unexpected(std::string("Codex thread link requires an absolute rollout path"));
    }
    // The lambda owns copies of the strings and a share of the pool, so it does not depend on
    // references into the coroutine.
    auto written = co_await platform::async::spawn_blocking(
        [pool, app_session_id, profile_id, thread_id, rollout_path] {
            return insert_thread_link(*pool, app_session_id, profile_id, thread_id, rollout_path);
        });
    co_return written;
}

} // namespace

platform::async::Task<std::expected<void, std::string>> persist_app_server_thread_mapping(
    std::shared_ptr<platform::sql::Pool> pool, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::string app_session_id, std::string profile_id, std::string thread_id, std::string label, bool redirected) {
    // The trimmed profile is used from here on for both the lookup and the insert, so surrounding
    // spaces cannot produce a second spelling of the same profile.
    std::string profile(utils::text::trim(profile_id));
    if (profile.empty()) co_return std::unexpected(std::string(kThreadLinkNeedsProfile));

    auto held = co_await platform::async::spawn_blocking([pool, profile, thread_id, app_session_id] {
        return thread_linked_by_another_session(*pool, profile, thread_id, app_session_id);
    });
    if (!held) co_return std::unexpected(std::move(held).error());
    // Counts as success: the other session keeps the thread, no row is written and the send can go
    // on.
    if (*held) {
        LOG_WARN(kThreadMappingLogTarget,
                 "Codex app-server returned thread '{}' for app session '{}', but that thread is already mapped "
                 "elsewhere; keeping existing mapping",
                 thread_id, app_session_id);
        co_return Linked{};
    }

    auto thread = co_await client->read_thread(thread_id, false);
    if (!thread) co_return std::unexpected(thread.error().to_string());
    // A reply that is not an object, has no "path" or has one that is not a string leaves
    // rollout_path empty, and the check below turns that into an error. A relative path such as
    // "a/b.jsonl" is refused there too.
    const auto path = thread->is_object() ? thread->find("path") : thread->end();
    std::string rollout_path;
    if (thread->is_object() && path != thread->end() && path->is_string()) {
        rollout_path = std::string(utils::text::trim(path->get_ref<const std::string&>()));
    }
    if (rollout_path.empty() || !std::filesystem::path(rollout_path).is_absolute()) {
        co_return std::unexpected(fmt::format(fmt::runtime(kThreadWithoutAbsoluteRolloutPath), thread_id));
    }

    auto written = co_await write_thread_link_under_locks(pool, app_session_id, profile, thread_id, rollout_path);
    // For a redirected call only a failed write is forgiven, with a warning. A blank profile, a
    // failed lookup, a failed thread read or an unusable path has already returned its error
    // above, redirected or not.
    if (written || !redirected) co_return written;
    LOG_WARN(kThreadMappingLogTarget, "Continuing redirected {} for session '{}' after root-thread mapping repair failed: {}",
             label, app_session_id, written.error());
    co_return Linked{};
}

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
