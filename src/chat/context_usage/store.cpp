/*
 * Keeps the snapshots as JSON text in SQLite-style rows keyed by session id. Writing replaces the
 * row, and reading decodes it and clears out text that no longer decodes, so the caller sees such
 * a session as having no snapshot. The test hook is the only state held in memory, guarded by its
 * mutex.
 */
#include "chat/context_usage/store.hpp"

#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

#include <mutex>

namespace tovalo::chat::context_usage::store {

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_before_delete;

void run_before_delete_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        // Copied under the lock but called after it is released, so a hook may set another hook
        // without deadlocking.
        hook = g_before_delete;
    }
    if (hook) hook();
}

} // namespace

bool is_measured_session(std::string_view session_id) {
    // An id is a base session's when reducing it to its base changes nothing.
    return utils::sessions::base_session_id(session_id) == session_id;
}

Result<std::optional<ChatContextUsage>> load(platform::sql::Pool& pool, std::string_view session_id) {
    auto row = TRY(pool.query_optional("SELECT snapshot_json FROM chat_context_usage WHERE app_session_id = ?",
                                       {std::string(session_id)}));
    if (!row) return std::nullopt;
    // Kept beyond decoding, because the delete below compares against exactly this text.
    const std::string text = TRY(row->text("snapshot_json"));
    auto usage = read_context_usage_text(text);
    if (usage) return std::optional(std::move(*usage));

    LOG_WARN(kLogTarget, "Deleting the stored context usage of session {}: it does not decode: {}", session_id,
             usage.error().detail());
    run_before_delete_hook();
    // Only the text that failed: a snapshot written since the select stays.
    auto deleted = pool.execute("DELETE FROM chat_context_usage WHERE app_session_id = ? AND snapshot_json = ?",
                                {std::string(session_id), text});
    // A failed delete is only logged: the answer is still none, and the row stays for the next
    // load to try again.
    if (!deleted) {
        LOG_WARN(kLogTarget, "Could not delete the stored context usage of session {}: {}", session_id,
                 deleted.error().detail());
    }
    return std::nullopt;
}

Result<void> write(platform::sql::Pool& pool, std::string_view session_id, const ChatContextUsage& usage) {
    // One statement inserts or overwrites, so no separate existence check can race with another
    // writer.
    TRY(pool.execute("INSERT INTO chat_context_usage (app_session_id, snapshot_json, measured_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(app_session_id) DO UPDATE SET snapshot_json = excluded.snapshot_json, "
                     "measured_at = excluded.measured_at",
                     {std::string(session_id), to_json_text(usage), usage.measured_at}));
    return {};
}

#ifdef TOVALO_TEST_SEAMS
void set_before_delete_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_delete = std::move(hook);
}
#endif

} // namespace tovalo::chat::context_usage::store
