/*
 * Rewrites a stored message's row in the sender's live overlay and announces the new overlay in a
 * stream event. republish only finds the database pool; republish_with derives the overlay's key,
 * has the overlay edited and then emits. The edit is a load, change and replace under the
 * session's lane, with the loaded revision exposing writers that did not wait for that lane. An
 * event follows only a successful replace.
 */
#include "chat/session_messages/stored/rows.hpp"

#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::chat::session_messages::stored::rows {

namespace {

namespace republish_overlay = db_utils::live_timeline_overlay_repository;

// Posting to the coroutine's own executor and awaiting that lets other queued work run before it
// resumes.
platform::async::Task<void> republish_yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// The edited snapshot as stored; none when there was nothing to edit.
platform::async::Task<Result<std::optional<republish_overlay::LiveTimelineOverlaySnapshot>>> edit_sender_overlay(
    republish_overlay::LiveTimelineOverlayRepository repository, std::string session_id, std::string target,
    db_utils::StoredSessionMessage stored) {
    using Edited = std::optional<republish_overlay::LiveTimelineOverlaySnapshot>;
    auto lane = runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(session_id);
    // Held until this coroutine returns, so it covers the load, the edit, the replace and any
    // further rounds.
    auto held = co_await lane->lock();
    while (true) {
        auto loaded = co_await platform::async::spawn_blocking(
            [repository, session_id, target] { return repository.load(session_id, target); });
        if (!loaded) co_return Err(std::move(loaded).error());
        if (loaded->blocks.empty()) co_return Edited{};
        bool changed = false;
        // edit_sent_row must stand to the left of `||`: the other way round, the first changed
        // block would short-circuit the call and later matching blocks would stay unedited.
        for (auto& block : loaded->blocks) changed = edit_sent_row(block.wire, stored) || changed;
        if (!changed) co_return Edited{};
        // The blocks are moved away here, so another round has to load them again. If revision 7
        // was loaded and another writer has since stored 8, the replace reports a conflict and the
        // next round edits the blocks of 8.
        auto replaced = co_await platform::async::spawn_blocking(
            [repository, session_id, target, revision = loaded->revision, blocks = std::move(loaded->blocks)]() mutable {
                return repository.replace(session_id, target, revision, std::move(blocks));
            });
        if (replaced) co_return Edited{std::move(*replaced)};
        if (replaced.error().kind() != ErrorKind::Conflict) co_return Err(std::move(replaced).error());
        // Gives other work on the executor a turn between rounds, so repeated conflicts do not
        // monopolise it.
        co_await republish_yield();
    }
}

} // namespace

platform::async::Task<void> republish_with(std::shared_ptr<platform::shell::AppHandle> app,
                                           republish_overlay::LiveTimelineOverlayRepository repository,
                                           db_utils::StoredSessionMessage stored) {
    const std::string session_id = stored.sender_session_id;
    // An overlay is keyed by session and target: a message from thread t1 of session s1 uses
    // target t1, one from the main thread uses s1 itself.
    const std::string target = stored.sender_thread_id.value_or(stored.sender_session_id);
    const std::optional<std::string> thread_id = stored.sender_thread_id;
    // These copies are taken before `stored` is moved into the edit, because the log line and the
    // event still need them.
    const std::string operation_id = stored.operation_id;
    auto edited = co_await edit_sender_overlay(std::move(repository), session_id, target, std::move(stored));
    if (!edited) {
        LOG_WARN(kRowsLogTarget, "Could not publish the row of session message '{}' again: {}", operation_id,
                 edited.error().to_string());
        co_return;
    }
    if (!*edited) co_return;
    // For a main-thread message "threadId" is null, not the session id that served as the overlay
    // target.
    nlohmann::json payload = {
        {"event", "blocks"},
        {"appSessionId", session_id},
        {"threadId", thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr)},
        {"timestamp", runs::stream_events::epoch_ms_now()},
        {"liveOverlay", republish_overlay::into_value(republish_overlay::into_wire_snapshot(std::move(**edited)))}};
    runs::stream_events::emit_chat_stream_event(*app, std::move(payload));
}

platform::async::Task<void> republish(std::shared_ptr<platform::shell::AppHandle> app,
                                      db_utils::StoredSessionMessage stored) {
    auto pool = app->try_state<platform::sql::Pool>();
    if (!pool) {
        LOG_WARN(kRowsLogTarget, "Could not publish the row of session message '{}' again: {}", stored.operation_id,
                 AppError::internal_error("the database pool is not registered yet").to_string());
        co_return;
    }
    co_await republish_with(std::move(app), republish_overlay::LiveTimelineOverlayRepository(std::move(pool)),
                            std::move(stored));
}

} // namespace tovalo::chat::session_messages::stored::rows
