/*
 * Changes the stored fields of an existing session, either from a patch or from a whole submitted
 * session. Both ways load the current row, derive the updated session from it, and meet in one
 * helper that settles the project directory, writes the row, reads it back and emits the update
 * event. Chat settings take a path of their own with a revision, so a patch that carries them
 * leaves early. Renaming is a patch with just a name.
 */
#include "commands/project/sessions/field_updates.hpp"

#include "commands/project/sessions/patch/session_patch.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "commands/project/sessions/workspace/chat_settings/updates.hpp"
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "db_utils/session_repository.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/content/hashing.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::commands::project::sessions {

namespace {

using platform::async::Task;
using patch::patch_models::is_missing;

constexpr std::string_view kFieldUpdatesLogTarget = "commands::project::sessions";

// Another spelling of the stored directory keeps the stored text and needs no
// check; a new one must be a workspace of the session's own root.
Task<Result<void>> settle_project_directory(const runtime::Session& current, runtime::Session& updated,
                                            std::optional<utils::git::ViewScope> scope) {
    // The spelling is compared first so that a mere respelling does not trigger the workspace
    // lookup, which could fail for a session whose directory is otherwise unchanged.
    if (utils::paths::project_directories_match(updated.project_directory, current.project_directory)) {
        updated.project_directory = current.project_directory;
    } else {
        // Checked against the root of the stored session, not of the updated one, so a submitted
        // root cannot widen what is accepted. The workspace's own spelling of the directory is
        // then stored.
        auto workspace = co_await workspace::workspace_recovery::require_project_workspace(
            current.project_root_directory, updated.project_directory, std::move(scope));
        if (!workspace) co_return Err(std::move(workspace).error());
        updated.project_directory = std::move(workspace->project_directory);
    }
    // Computed after both branches so that the hash belongs to the text that is stored. It
    // replaces the hash a full update computed earlier, which may come from a different spelling.
    updated.project_hash = utils::content::hash_string(updated.project_directory);
    co_return Result<void>{};
}

Task<Result<runtime::Session>> store_and_announce(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<db_utils::SessionRepository> sessions,
                                                  runtime::Session current, runtime::Session updated,
                                                  bool update_title,
                                                  std::optional<utils::git::ViewScope> scope = std::nullopt) {
    // Runs before the write, so a directory that is refused leaves the row as it was.
    auto settled = co_await settle_project_directory(current, updated, std::move(scope));
    if (!settled) co_return Err(std::move(settled).error());
    // The directory read at the start goes along as the expected one, next to the new values. It
    // has to come from the current session, because the updated one may already hold another
    // directory.
    auto stored = co_await platform::async::spawn_blocking(
        [sessions, updated = std::move(updated), expected = current.project_directory, update_title]()
            -> Result<runtime::Session> {
            TRY(sessions->update_session_record(updated, expected, update_title));
            // Reads the row back in the same blocking task, so the event and the caller get what
            // was stored and not what was asked for.
            return sessions->require_session(updated.id);
        });
    if (!stored) co_return Err(std::move(stored).error());
    // The row is already written when this fails; the error reports a missing announcement and
    // does not mean that the update was undone.
    if (auto emitted = events::emit_session_updated_from_model(*app, *stored); !emitted) {
        co_return Err(AppError::internal_error(fmt::format("Failed to emit session event: {}", emitted.error())));
    }
    co_return std::move(*stored);
}

} // namespace

// Decides what a whole submitted session may change. The fields assigned from the current session
// are protected, so a client holding an outdated copy cannot reset them; the other fields are
// taken as submitted. A new field on Session is therefore open to the client unless it is added to
// this list.
Result<runtime::Session> session_after_full_update(const runtime::Session& current, runtime::Session submitted) {
    submitted.name = current.name;
    submitted.title_source = current.title_source;
    submitted.agent = current.agent;
    submitted.created_at = current.created_at;
    submitted.task_description = current.task_description;
    submitted.project_root_directory = current.project_root_directory;
    // Chat settings change through their own command with an expected revision; taking them from
    // here would bypass that.
    submitted.chat_settings = current.chat_settings;
    // Yields nothing when the text holds no usable directory, which ends the update before
    // anything is written.
    auto directory = utils::paths::normalize_project_directory_for_identity(submitted.project_directory);
    if (!directory) return Err(AppError::validation_error("projectDirectory is required"));
    submitted.project_hash = utils::content::hash_string(*directory);
    submitted.project_directory = std::move(*directory);
    submitted.updated_at = utils::dates::get_timestamp();
    return submitted;
}

Task<Result<runtime::Session>> update_session_fields_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id, SessionUpdatePatch patch,
                                                             std::optional<utils::git::ViewScope> scope) {
    if (patch.chat_settings) {
        // The branch below hands on just the chat settings and returns, so other fields in the
        // same patch would be dropped silently. Refusing the mix makes the client send two
        // updates.
        if (!is_missing(patch.name) || !is_missing(patch.project_directory) ||
            !is_missing(patch.video_analysis_prompt)) {
            co_return Err(
                AppError::validation_error("chatSettings must be updated separately from other session fields"));
        }
        auto change = std::move(*patch.chat_settings);
        auto updated = co_await workspace::chat_settings::updates::update_session_chat_settings(
            std::move(app), std::move(session_id), std::move(change.model), std::move(change.reasoning_effort),
            std::move(change.access_mode), change.expected_revision);
        co_return updated;
    }
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    auto current = co_await session_access::require_session(*sessions, std::move(session_id));
    if (!current) co_return Err(std::move(current).error());
    // Patched as a copy, because the unpatched session is still needed for the directory
    // comparison and as the expected state of the write.
    runtime::Session updated = *current;
    // Has to be read before the patch is moved into apply_session_patch. A patch with the name
    // "Notes" gives true; one that changes just the video analysis prompt gives false, and the
    // write is told to leave the title alone.
    const bool update_title = std::holds_alternative<std::string>(patch.name);
    if (auto applied = apply_session_patch(updated, std::move(patch)); !applied) {
        co_return Err(std::move(applied).error());
    }
    auto stored = co_await store_and_announce(std::move(app), std::move(*sessions), std::move(*current),
                                              std::move(updated), update_title, std::move(scope));
    co_return stored;
}

Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                          std::string name) {
    // The other fields keep their defaults, so the rename takes the ordinary field path and counts
    // as a title update because the name holds a string. No view scope is passed.
    SessionUpdatePatch patch;
    patch.name = std::move(name);
    auto renamed = co_await update_session_fields_command(std::move(app), std::move(session_id), std::move(patch));
    if (!renamed) co_return Err(std::move(renamed).error());
    co_return Result<void>{};
}

Task<Result<runtime::Session>> update_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                      runtime::Session submitted) {
    LOG_DEBUG(kFieldUpdatesLogTarget, "Updating session with data: {}", runtime::to_json_text(submitted));
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    // Looks the session up by the submitted id, so this must happen before the submission is moved
    // into session_after_full_update.
    auto current = co_await session_access::require_session(*sessions, submitted.id);
    if (!current) co_return Err(std::move(current).error());
    auto updated = session_after_full_update(*current, std::move(submitted));
    if (!updated) co_return Err(std::move(updated).error());
    // The title flag is false because the full update has already put the current name back, so a
    // rename made in the meantime is not meant to be overwritten with it.
    auto stored = co_await store_and_announce(std::move(app), std::move(*sessions), std::move(*current),
                                              std::move(*updated), false);
    co_return stored;
}

} // namespace tovalo::commands::project::sessions
