/*
 * Loads chat timeline rows, either a window (latest or around an anchor) or the page before a
 * cursor, and completes them before they are returned. Both loads check the page size, ask the
 * agent dispatch, fill in the text of deleted files and then complete the rows from stored
 * messages. The window load also replaces the runtime with the stored one. The app handle and
 * session id are copied into each step and moved only into the last one that uses them.
 */
#include "chat/entrypoints/handlers/timeline/timeline.hpp"

#include "agents/dispatch/timeline.hpp"
#include "chat/context_usage/context_usage.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::chat::entrypoints::handlers::timeline {

using platform::async::Task;

namespace {

// Gives the trimmed project directory of a session, or nothing. The id is reduced to its base
// session id first, since that is the key the lookup uses.
std::optional<std::string> project_directory_of(const db_utils::SessionRepository& sessions,
                                                std::string_view app_session_id) {
    auto session = sessions.get_session_by_id(utils::sessions::base_session_id(app_session_id));
    // A failed read is no answer either: callers go on without a directory.
    if (!session || !*session) return std::nullopt;
    // A directory of only whitespace counts as none, so callers never receive a blank path.
    const auto directory = utils::text::trim((*session)->project_directory);
    if (directory.empty()) return std::nullopt;
    return std::string(directory);
}

// A plain function, not a coroutine: the lambda's captures stay out of any
// coroutine frame.
Task<std::optional<std::string>> project_directory_blocking(std::shared_ptr<db_utils::SessionRepository> sessions,
                                                            std::string app_session_id) {
    // The database read runs on a blocking thread so that it does not hold up the async one. The
    // captured shared pointer keeps the repository alive until the read ends, whatever happens to
    // the caller.
    return platform::async::spawn_blocking(
        [sessions = std::move(sessions), app_session_id = std::move(app_session_id)] {
            return project_directory_of(*sessions, app_session_id);
        });
}

Task<Result<ChatLoadResult>> load_window_or_anchored(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string app_session_id, std::uint64_t page_size,
                                                     bool reset_window, std::optional<ChatLoadAnchor> anchor) {
    // Without an anchor the caller's page size and reset flag apply. With one, neither is passed
    // on: the window takes the fixed anchored size.
    if (!anchor) {
        auto window = co_await agents::dispatch::timeline::load_window(std::move(app), std::move(app_session_id),
                                                                       page_size, reset_window);
        co_return window;
    }
    // The anchor is resolved before the session is read: a bad anchor is
    // refused even for a session that does not exist.
    auto place = anchor->resolve();
    if (!place) co_return Err(std::move(place).error());
    auto window = co_await agents::dispatch::timeline::load_anchored_window(
        std::move(app), std::move(app_session_id), std::move(*place), std::nullopt, kAnchoredWindowPageSize);
    co_return window;
}

} // namespace

// With the maximum of 100, sizes 1 and 100 pass while 0 and 101 are refused. The preview of
// existing conversations uses this same check, so both report the same text.
Result<void> check_page_size(std::uint64_t page_size) {
    if (page_size == 0 || page_size > kMaxTimelinePageSize) {
        return Err(AppError::validation_error(fmt::format("pageSize must be between 1 and {}", kMaxTimelinePageSize)));
    }
    return {};
}

Task<Result<ChatLoadResult>> load(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                  std::uint64_t page_size, bool reset_window, std::optional<ChatLoadAnchor> anchor,
                                  DeletedTextAdmission deleted_texts) {
    // Checked even when an anchor is given, although the anchored load does not use this size: a
    // size of 0 with a good anchor is still refused.
    if (auto checked = check_page_size(page_size); !checked) co_return Err(std::move(checked).error());
    auto window = co_await load_window_or_anchored(app, app_session_id, page_size, reset_window, std::move(anchor));
    if (!window) co_return Err(std::move(window).error());
    // The stored snapshot is the one source of the runtime: whatever the
    // loader put there goes, also when nothing is stored.
    auto runtime = co_await context_usage::stored_runtime(app, app_session_id);
    // A failed read of the stored runtime fails the whole load, although the rows are already
    // there. Missing deletion text, by contrast, does not.
    if (!runtime) co_return Err(std::move(runtime).error());
    window->runtime = std::move(*runtime);
    // Both remaining steps change the rows in place through a reference into the window, which
    // this frame holds until they have finished.
    co_await fill_deleted_texts(app, app_session_id, window->timeline, std::move(deleted_texts));
    co_await session_messages::stored::rows::complete_rows(std::move(app), std::move(app_session_id),
                                                           window->timeline);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> load_page_before(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::uint64_t page_size,
                                                      std::string before_cursor, std::string expected_boundary_token,
                                                      DeletedTextAdmission deleted_texts) {
    if (auto checked = check_page_size(page_size); !checked) co_return Err(std::move(checked).error());
    // The cursor and the boundary token go to the dispatch together and unchanged; a failure there
    // ends the load before any row is completed.
    auto page = co_await agents::dispatch::timeline::load_page_before(
        app, app_session_id, std::move(before_cursor), std::move(expected_boundary_token), page_size);
    if (!page) co_return Err(std::move(page).error());
    // Older rows get the same two completion steps as a window, so a block looks alike however it
    // was reached. A page carries no runtime, so none is read.
    co_await fill_deleted_texts(app, app_session_id, page->prepend_blocks, std::move(deleted_texts));
    co_await session_messages::stored::rows::complete_rows(std::move(app), std::move(app_session_id),
                                                           page->prepend_blocks);
    co_return page;
}

// The rows are taken by reference into a coroutine: the caller must keep the vector alive, and
// leave it alone, until the task has finished. Awaiting the task at once, as both loads do,
// ensures that.
Task<void> fill_deleted_texts(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                              std::vector<presentation::models::timeline_blocks::ChatTimelineBlock>& rows,
                              DeletedTextAdmission admission) {
    // When no deletion lacks its text, the session lookup is skipped and nothing is changed.
    if (presentation::timeline::patches::patch_blocks::empty_deletion_paths(rows).empty()) co_return;
    // May be empty; it is passed on all the same, and the filling step deals with a missing
    // directory.
    auto workspace = co_await load_chat_project_directory(std::move(app), std::move(app_session_id));
    co_await presentation::timeline::patches::patch_blocks::fill_deleted_texts(rows, std::move(workspace),
                                                                              std::move(admission));
}

Task<std::optional<std::string>> load_chat_project_directory(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string app_session_id) {
    // A repository that is not registered gives the same answer as an unknown session or a failed
    // read: no directory, and no error for the caller to handle.
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::nullopt;
    auto directory = co_await project_directory_blocking(std::move(sessions), std::move(app_session_id));
    co_return directory;
}

} // namespace tovalo::chat::entrypoints::handlers::timeline
