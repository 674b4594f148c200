/*
 * Loads a Codex session's timeline through three paths: the newest window, a window at an anchor,
 * and the page before a cursor. Both window loads go through one helper that takes the session's
 * restart boundary and then resolves its thread; the boundary guard moves on into the window
 * builder. A session without a thread gets an empty result from the window loads and a validation
 * error from the pager. load_window puts the time limit around the newest-window load and turns
 * either outcome into one logged answer. The pager takes no boundary guard and applies no time
 * limit.
 */
#include "agents/codex/timeline_loading/timeline_loading.hpp"

#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/window.hpp"
#include "agents/codex/session/root_mapping.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tovalo::agents::codex::timeline_loading {

using platform::async::Task;
namespace loading = history::session_access::chat::loading;
namespace restart = history::timeline::protocol::restart_reconciliation;

namespace {

// The notice of an anchored load of a session never sent to Codex.
std::string_view empty_timeline_notice(const ChatTimelinePlace& anchor) {
    // An anchor that holds a row key gets the notice about a row missing from history; every other
    // kind of anchor gets the one about a message not yet in the timeline.
    if (std::holds_alternative<chat::presentation::messages::anchor::ChatTimelineRowKey>(anchor.value)) {
        return chat::presentation::models::timeline_blocks::page::kRowNotInHistory;
    }
    return history::timeline::protocol::window::kMessageNotInTimelineYet;
}

// The session's boundary, held, and the thread its history is read from (none
// before the session was ever sent to Codex).
struct LockedLoadTarget {
    // Move-only use: whoever moves the guard out decides how long the boundary stays held, so it
    // goes either to a window builder or to a scope that ends at once.
    restart::RestartHistorySourceGuard guard;
    std::optional<session::root_mapping::RootCodexLoadTarget> target;
};

// A failure to read the settings returns before the boundary is requested. A failure to resolve
// the mapping destroys the local guard on the way out, so the caller gets a guard only together
// with a resolved target.
Task<Result<LockedLoadTarget>> lock_and_resolve_load_target(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string app_session_id) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // The boundary is taken before the mapping is read, so the thread and rollout path that are
    // found belong to the state the guard covers. The session id is copied here because the next
    // call consumes it.
    auto guard = co_await restart::lock_restart_history_source_boundary(app_session_id);
    auto target = co_await session::root_mapping::resolve_root_codex_session_mapping_for_load(app, std::move(*settings),
                                                                                              std::move(app_session_id));
    if (!target) co_return Err(std::move(target).error());
    co_return LockedLoadTarget{std::move(guard), std::move(*target)};
}

} // namespace

// The monotonic clock is used because only differences between two instants matter here; a change
// of the wall clock does not distort them.
CodexLoadInstant codex_load_now() { return platform::async::Runtime::global().clock().monotonic_now(); }

std::uint64_t codex_load_elapsed_ms(CodexLoadInstant started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(codex_load_now() - started).count();
    // The clamp has to come before the cast: an elapsed value of -1 would otherwise become
    // 18446744073709551615 in the log line.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

Task<Result<ChatLoadResult>> load_initial_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, std::uint64_t page_size,
                                                   bool reset_window) {
    auto locked = co_await lock_and_resolve_load_target(app, app_session_id);
    if (!locked) co_return Err(std::move(locked).error());
    auto& [guard, target] = *locked;
    // Logged before the moves below, while the session id and the target's members still hold
    // their values.
    LOG_INFO(kTimelineLoadingLogTarget,
             "chat_load_command: app_session_id='{}' codex_session_id={} has_rollout_path={} page_size={} "
             "reset_window={}",
             app_session_id, target ? target->thread_id : std::string("<none>"),
             target && target->rollout_path.has_value(), page_size, reset_window);
    // No thread means there is no history to read. The inner scope destroys the guard at its
    // closing brace, so the boundary is free before the empty result is built.
    if (!target) {
        { [[maybe_unused]] auto released = std::move(guard); }
        auto empty = co_await loading::build_empty_codex_app_server_chat_load_result(std::move(app),
                                                                                    std::move(app_session_id));
        co_return empty;
    }
    auto& found = *target;
    // Copied in a statement of its own. Function arguments are evaluated in no fixed order, so a
    // copy made inside the call could read app_session_id after it was moved from.
    std::string timeline_target = app_session_id;
    // The guard moves into the builder without a gap, so the boundary stays held from resolving
    // the thread to handing over its history source.
    auto window = co_await loading::build_codex_app_server_chat_window_result(
        std::move(guard), std::move(app), std::move(app_session_id), std::move(found.thread_id),
        std::move(timeline_target), std::move(found.rollout_path), std::move(found.indexed_profile_id), page_size);
    co_return window;
}

Task<Result<ChatLoadResult>> load_anchored_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string app_session_id, std::uint64_t page_size,
                                                    ChatTimelinePlace anchor) {
    auto locked = co_await lock_and_resolve_load_target(app, app_session_id);
    if (!locked) co_return Err(std::move(locked).error());
    auto& [guard, target] = *locked;
    // Same early release as in the newest-window load, but the result also gets a notice, since
    // the requested place cannot be shown in an empty timeline.
    if (!target) {
        { [[maybe_unused]] auto released = std::move(guard); }
        auto empty = co_await loading::build_empty_codex_app_server_chat_load_result(std::move(app),
                                                                                    std::move(app_session_id));
        // The error is checked first because the notice is written into the result itself.
        if (!empty) co_return Err(std::move(empty).error());
        empty->anchor_notice = std::string(empty_timeline_notice(anchor));
        co_return std::move(*empty);
    }
    auto& found = *target;
    // The timeline target is passed as none here, whereas the newest-window load passes the
    // session id.
    auto window = co_await loading::build_codex_app_server_anchored_window_result(
        std::move(guard), std::move(app), std::move(app_session_id), std::move(found.thread_id), std::nullopt,
        std::move(found.rollout_path), std::move(found.indexed_profile_id), page_size, std::move(anchor));
    co_return window;
}

Result<ChatLoadResult> complete_codex_load_result(CodexLoadInstant started, std::string_view app_session_id,
                                                  CodexLoadOutcome outcome) {
    // The time-out is handled first, which leaves the load's own result as the other alternative
    // for the std::get below.
    if (std::holds_alternative<CodexLoadTimedOut>(outcome)) {
        LOG_WARN(kTimelineLoadingLogTarget, "chat_load_command: timed out app_session_id='{}' elapsed_ms={} timeout_secs={}",
                 app_session_id, codex_load_elapsed_ms(started), kCodexHistoryLoadTimeLimit.count());
        return Err(AppError::external_service_error(
            fmt::format("Codex chat history load timed out after {} seconds for session '{}'",
                        kCodexHistoryLoadTimeLimit.count(), app_session_id)));
    }
    auto& loaded = std::get<Result<ChatLoadResult>>(outcome);
    if (!loaded) {
        // The error is formatted for the log before it is moved into the answer.
        LOG_WARN(kTimelineLoadingLogTarget, "chat_load_command: failed app_session_id='{}' elapsed_ms={} error={}",
                 app_session_id, codex_load_elapsed_ms(started), loaded.error().to_string());
        return Err(std::move(loaded).error());
    }
    LOG_INFO(kTimelineLoadingLogTarget,
             "chat_load_command: completed app_session_id='{}' loaded_entries={} has_older_entries={} "
             "returned_blocks={} elapsed_ms={}",
             app_session_id, loaded->loaded_entries, loaded->has_older_entries, loaded->timeline.size(),
             codex_load_elapsed_ms(started));
    return std::move(*loaded);
}

Task<Result<ChatLoadResult>> load_window(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                         std::uint64_t page_size, bool reset_window) {
    // Taken before the load starts, so the logged time includes waiting for the boundary and
    // resolving the thread.
    const auto started = codex_load_now();
    // The limit covers the whole load, the wait for the boundary included. The session id is
    // copied into it because the completion below still needs it.
    auto limited = co_await platform::async::timeout(
        kCodexHistoryLoadTimeLimit, load_initial_timeline(std::move(app), app_session_id, page_size, reset_window));
    // Starts as timed out and is replaced when the load finished within the limit. A load that
    // failed in time also takes this path, with its error inside the result.
    CodexLoadOutcome outcome = CodexLoadTimedOut{};
    if (limited) outcome = std::move(*limited);
    co_return complete_codex_load_result(started, app_session_id, std::move(outcome));
}

Task<Result<ChatTimelinePageResult>> load_page_before(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::string before_cursor,
                                                      std::string expected_boundary_token, std::uint64_t page_size) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // Settings and session id are passed as copies; the id is needed again for the error text and
    // the page builder.
    auto target = co_await session::root_mapping::resolve_root_codex_session_mapping_for_load(app, *settings,
                                                                                              app_session_id);
    if (!target) co_return Err(std::move(target).error());
    // The outer result tells whether the lookup worked, the inner optional whether a thread
    // exists. Unlike a window load, a page has no empty form here, because a cursor presupposes
    // rows that were already loaded.
    if (!*target) {
        co_return Err(AppError::validation_error(fmt::format(fmt::runtime(kNoCodexThreadToPage), app_session_id)));
    }
    auto& found = **target;
    auto page = co_await loading::build_codex_app_server_chat_page_before_result(
        std::move(app), std::move(app_session_id), std::move(found.thread_id), std::move(found.rollout_path),
        std::move(found.indexed_profile_id),
        loading::CodexChatPageBeforeRequest{.page_size = page_size,
                                            .before_cursor = std::move(before_cursor),
                                            .expected_boundary_token = std::move(expected_boundary_token),
                                            .timeline_target_id = std::nullopt});
    co_return page;
}

} // namespace tovalo::agents::codex::timeline_loading
