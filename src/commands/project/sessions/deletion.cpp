/*
 * Deletes a session in a fixed order: rows first, then the per-session caches in memory, then the
 * command output files whose paths the row deletion returned. The rows go under two locks that are
 * confined to one helper coroutine, so the cleanup runs without them. The command entry point adds
 * a check that the session exists and an event once it is gone.
 */
#include "commands/project/sessions/deletion.hpp"

#include "agents/codex/command_output/store.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "commands/media/video_analysis/persistence/entries.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/settings_repository/active_session_write_order.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>
#include <vector>

namespace tovalo::commands::project::sessions {

namespace {

using platform::async::Task;

constexpr std::string_view kDeletionLogTarget = "commands::project::sessions";

Task<Result<std::vector<std::string>>> delete_rows(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id) {
    // Taken before the write permit; code that needs both must keep this order, or two tasks could
    // each wait for the lock the other holds.
    auto history_lock = co_await agents::codex::history::lock_restart_history_source_mutation_for_session(session_id);
    Result<std::vector<std::string>> deleted;
    {
        // The inner block ends the permit as soon as the rows are gone, while the history lock
        // lasts until the coroutine ends.
        auto permit = co_await db_utils::active_session_write_order::acquire_active_session_write_permit();
        // The database call blocks, so it runs off the async threads. The task owns its reference
        // to the repository and its own copy of the id.
        deleted = co_await platform::async::spawn_blocking(
            [settings = std::move(settings), session_id] {
                return settings->delete_session_with_scoped_references(session_id);
            });
    }
    co_return deleted;
}

} // namespace

Task<Result<void>> delete_session_storage(std::shared_ptr<platform::shell::AppHandle> app,
                                          std::shared_ptr<db_utils::SettingsRepository> settings,
                                          std::string session_id) {
    // Both locks are released when delete_rows' frame ends, before any cache.
    auto paths = co_await delete_rows(std::move(settings), session_id);
    // Leaves before any cache is cleared, since the rows still exist and the caches still describe
    // them.
    if (!paths) co_return Err(std::move(paths).error());

    chat::outbox::storage::persistence::clear_cached_entries_for_deleted_base_session(session_id);
    media::video_analysis::persistence::clear_workspace_video_analysis_entries_for_session(session_id);
    chat::operation_ledger::memory::remove_operation_ledger_memory_fallback_for_base_session(session_id);

    // The paths come from the deleted rows, and after the deletion this list is the remaining
    // record of which files belonged to the session.
    co_await agents::codex::command_output::remove_command_output_artifacts(std::move(app), std::move(*paths));
    co_return Result<void>{};
}

Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    // Loaded for two reasons: an unknown id is refused here, which the storage deletion would
    // accept, and the event below needs the session after its row has gone.
    auto session = co_await session_access::require_session(std::move(*sessions), session_id);
    if (!session) co_return Err(std::move(session).error());
    auto deleted = co_await delete_session_storage(app, std::move(*settings), session_id);
    if (!deleted) co_return Err(std::move(deleted).error());
    // The deletion cannot be taken back at this point, so a failed publish does not turn the
    // result into an error.
    if (auto emitted = events::emit_session_deleted(*app, *session); !emitted) {
        LOG_WARN(kDeletionLogTarget, "Deleted session '{}' but failed to publish its deletion event: {}", session_id,
                 emitted.error());
    }
    co_return Result<void>{};
}

} // namespace tovalo::commands::project::sessions
