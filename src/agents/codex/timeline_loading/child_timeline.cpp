/*
 * Turns a session id and a thread id into a request that says which rollout file and profile to
 * read, then hands it to the shared history loaders. The window loads take the session's history
 * boundary guard before resolving and pass it on to the loader; the page load takes none. Time
 * limits wrap the first window and the older page, and their expiry becomes an error naming the
 * thread. Failures from resolving or loading are passed through unchanged.
 */
#include "agents/codex/timeline_loading/child_timeline.hpp"

#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/session/mapping.hpp"
#include "agents/codex/session/root_mapping.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::codex::timeline_loading::child_timeline {

using platform::async::Task;
namespace loading = history::session_access::chat::loading;
namespace restart = history::timeline::protocol::restart_reconciliation;

// Works from the session's mapping: it must validate and have a thread of its own, even when the
// caller asks for a different one. The source is then chosen for the requested thread, and its
// path is kept only if the profile owns it.
Task<Result<CodexThreadTimelineRequest>> resolve_codex_thread_timeline_request(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id) {
    // An id of only white space is refused here, before settings or mapping are touched. All later
    // comparisons and lookups use the trimmed id.
    std::string thread(utils::text::trim(thread_id));
    if (thread.empty()) co_return Err(AppError::validation_error(std::string(kThreadIdRequired)));
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // The mapping and the stored targets are looked up by the base id, while messages and the
    // finished request keep the id the caller gave.
    const std::string base(utils::sessions::base_session_id(app_session_id));

    auto resolved = co_await session::mapping::resolve_codex_session_mapping(app, *settings, base);
    if (!resolved) co_return Err(std::move(resolved).error());
    auto mapping = session::mapping::validate_codex_session_mapping_for_load(std::move(*resolved));
    if (!mapping) co_return Err(std::move(mapping).error());
    if (!mapping->codex_thread_id) {
        co_return Err(AppError::validation_error(fmt::format(fmt::runtime(kSessionNotAttached), app_session_id)));
    }

    // Another thread of the session is read from the history target stored
    // for it; it belongs to the same link, and so to the link's profile.
    auto rollout_path = mapping->rollout_path;
    // If the session's own thread is "t1", a request for "t1" uses the mapping's path and one for
    // "t2" needs a target stored under the base id and "t2". Without one the load fails; falling
    // back to the mapping's path would read the history of "t1" under the name of "t2".
    if (thread != *mapping->codex_thread_id) {
        auto stored = co_await platform::async::spawn_blocking(
            [settings = *settings, base, thread] { return settings->load_codex_history_target(base, thread); });
        if (!stored) co_return Err(std::move(stored).error());
        if (!*stored) {
            co_return Err(AppError::validation_error(fmt::format(fmt::runtime(kThreadSourceMissing), thread)));
        }
        rollout_path = std::move((*stored)->rollout_path);
    }
    // Judged on the path chosen above, so a stored target has to pass the same ownership test as
    // the session's main file.
    const bool owned = session::mapping::available_rollout_path_is_profile_owned(*app, mapping->status,
                                                                                 mapping->profile_id, rollout_path);
    CodexThreadTimelineRequest request;
    request.app_session_id = std::move(app_session_id);
    request.thread_id = std::move(thread);
    // Path and profile are filled in together or not at all. For a path that is not owned both
    // stay empty, and the loaders get just the thread id to go by.
    if (owned) {
        request.rollout_path = std::move(rollout_path);
        request.profile_id = session::root_mapping::indexed_profile_id_for_load(*mapping, owned);
    }
    co_return request;
}

Task<Result<CodexThreadTimelineLoad>> load_initial_thread_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string app_session_id, std::string thread_id,
                                                                   std::uint64_t page_size) {
    // Taken before the source is resolved and then moved into the window build, so that one guard
    // spans both steps. Resolving first would let the source change between the lookup and the
    // read.
    auto guard = co_await restart::lock_restart_history_source_boundary(app_session_id);
    auto request = co_await resolve_codex_thread_timeline_request(app, app_session_id, std::move(thread_id));
    if (!request) co_return Err(std::move(request).error());
    // The thread id is passed twice because the thread is its own timeline target. The request is
    // copied from, not moved, since it is returned along with the window.
    auto window = co_await loading::build_codex_app_server_chat_window_result(
        std::move(guard), std::move(app), std::move(app_session_id), request->thread_id, request->thread_id,
        request->rollout_path, request->profile_id, page_size);
    if (!window) co_return Err(std::move(window).error());
    co_return CodexThreadTimelineLoad{std::move(*request), std::move(*window)};
}

// Follows the same guard, resolve and build order as the initial load, but sets no time limit of
// its own and writes no completion line. Only the window is returned; the request is dropped.
Task<Result<ChatLoadResult>> load_anchored_child_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string app_session_id, std::string thread_id,
                                                        std::uint64_t page_size, ChatTimelinePlace anchor) {
    auto guard = co_await restart::lock_restart_history_source_boundary(app_session_id);
    auto request = co_await resolve_codex_thread_timeline_request(app, app_session_id, std::move(thread_id));
    if (!request) co_return Err(std::move(request).error());
    auto window = co_await loading::build_codex_app_server_anchored_window_result(
        std::move(guard), std::move(app), std::move(app_session_id), request->thread_id, request->thread_id,
        request->rollout_path, request->profile_id, page_size, std::move(anchor));
    co_return window;
}

// `started` has to be taken before the load begins. Entries and blocks are logged apart: the first
// is the loader's own count, the second the size of the returned timeline.
void log_codex_thread_timeline_loaded(CodexLoadInstant started, const CodexThreadTimelineRequest& request,
                                      const ChatLoadResult& result) {
    LOG_INFO(kChildTimelineLogTarget,
             "chat_load_thread_command: completed app_session_id='{}' codex_thread_id='{}' loaded_entries={} "
             "has_older_entries={} returned_blocks={} elapsed_ms={}",
             request.app_session_id, request.thread_id, result.loaded_entries, result.has_older_entries,
             result.timeline.size(), codex_load_elapsed_ms(started));
}

AppError codex_thread_history_load_timed_out(std::string_view thread_id) {
    // The seconds are read from the limit itself, so the message stays right if the limit changes.
    return AppError::external_service_error(fmt::format("Codex thread history load timed out after {} seconds for thread '{}'",
                                                        kCodexHistoryLoadTimeLimit.count(), thread_id));
}

Task<Result<CodexThreadTimelineLoad>> run_initial_thread_timeline_load_with_timeout(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size) {
    // The limit also covers the wait for the boundary guard and the resolving of the request.
    // `thread_id` is copied into the load because the time-out message still needs it.
    auto limited = co_await platform::async::timeout(
        kCodexHistoryLoadTimeLimit, load_initial_thread_timeline(std::move(app), std::move(app_session_id), thread_id, page_size));
    if (!limited) co_return Err(codex_thread_history_load_timed_out(thread_id));
    // Two results are nested here: the outer one tells whether the time ran out, the inner one is
    // the load's own success or error.
    co_return std::move(*limited);
}

Task<Result<ChatLoadResult>> load_child_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::string app_session_id, std::string thread_id,
                                               std::uint64_t page_size) {
    // Started before the guard is waited for, so the logged time includes any queueing behind
    // another load.
    const auto started = codex_load_now();
    auto loaded = co_await run_initial_thread_timeline_load_with_timeout(std::move(app), std::move(app_session_id),
                                                                         std::move(thread_id), page_size);
    if (!loaded) co_return Err(std::move(loaded).error());
    // Must come before the window is moved out, as the line reads its timeline size.
    log_codex_thread_timeline_loaded(started, loaded->request, loaded->window);
    co_return std::move(loaded->window);
}

Task<Result<ChatTimelinePageResult>> load_codex_thread_page_before_timeline(
    std::shared_ptr<platform::shell::AppHandle> app, CodexThreadTimelineRequest request, std::uint64_t page_size,
    std::string before_cursor, std::string expected_boundary_token) {
    // Copied ahead of the call because the same id is moved into another argument there, and the
    // order in which arguments are evaluated is not fixed.
    std::string target = request.thread_id;
    auto page = co_await loading::build_codex_app_server_chat_page_before_result(
        std::move(app), std::move(request.app_session_id), std::move(request.thread_id), std::move(request.rollout_path),
        std::move(request.profile_id),
        loading::CodexChatPageBeforeRequest{.page_size = page_size,
                                            .before_cursor = std::move(before_cursor),
                                            .expected_boundary_token = std::move(expected_boundary_token),
                                            .timeline_target_id = std::move(target)});
    co_return page;
}

Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string app_session_id, std::string thread_id,
                                                                   std::uint64_t page_size, std::string before_cursor,
                                                                   std::string expected_boundary_token) {
    // Resolved outside the time limit, unlike in the first window load; only building the page is
    // timed. `thread_id` is kept for the time-out message.
    auto request = co_await resolve_codex_thread_timeline_request(app, std::move(app_session_id), thread_id);
    if (!request) co_return Err(std::move(request).error());
    auto limited = co_await platform::async::timeout(
        loading::kThreadHistoryPageLoadTimeLimit,
        load_codex_thread_page_before_timeline(std::move(app), std::move(*request), page_size, std::move(before_cursor),
                                               std::move(expected_boundary_token)));
    if (!limited) co_return Err(loading::codex_thread_history_page_load_timed_out(thread_id));
    co_return std::move(*limited);
}

} // namespace tovalo::agents::codex::timeline_loading::child_timeline
