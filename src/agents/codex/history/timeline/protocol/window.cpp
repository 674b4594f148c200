/*
 * Scans a thread's saved history from the newest page backwards for a place and builds one chat
 * window around what it finds. An anchor first becomes a Place, with message links resolved
 * through the message store. How many pages back the place lies then decides between the newest
 * window, a window of that past page, and rows continuing after a client's last row. The history
 * source token is written into past windows and their newer cursors, so a later request made with
 * such a cursor can be checked against the current source. The run fence at the end works apart
 * from this path.
 */
#include "agents/codex/history/timeline/protocol/window.hpp"

#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "agents/codex/history/timeline/protocol/page_before.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/runs/transcript_run_outcome.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/stored/lookups.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol::window {

using chat::presentation::messages::anchor::ChatTimelineAnchor;
using chat::presentation::messages::anchor::ChatTimelineRowKey;
using chat::presentation::models::timeline_blocks::timeline_block_identity_key;
using chat::presentation::models::timeline_blocks::page::open_at;
using platform::async::Task;

namespace {

// Copies the source's fields because a scan builds one request per page from the same source. An
// empty cursor asks for the newest page; the next_cursor of a page asks for the one older than it.
ProtocolPageRequest window_page_request(const ProtocolWindowSource& source, std::optional<std::string> cursor) {
    return ProtocolPageRequest{
        .app = source.app,
        .client = source.client,
        .thread_id = source.thread_id,
        .settings = source.settings,
        .app_session_id = source.app_session_id,
        .cursor = std::move(cursor),
        .page_size = source.page_size,
        .project_directory = source.project_directory,
        .exact_rollout_path = source.exact_rollout_path,
        .resume_metadata = std::nullopt,
    };
}

// Where a scan stopped. Only the page that holds the place and the one newer
// than it are kept: nothing older than the place is ever shown, and nothing
// newer than its next page is either, unless that is the newest page.
struct PlaceScan {
    // With the place on page 0, `newer` stays empty. With the place on page 3, `holding` is page 3
    // and `newer` is page 2.
    std::optional<std::size_t> found;  // index of the holding page, 0 the newest
    std::optional<ProtocolTimelinePage> holding;
    std::optional<ProtocolTimelinePage> newer;
};

// Takes its arguments by reference although it is a coroutine, so the caller must keep both alive
// until the task finishes. open_place does so by awaiting it at once with objects from its own
// frame.
Task<Result<PlaceScan>> scan_for_place(const Place& place, const ProtocolWindowSource& source) {
    PlaceScan scan;
    std::optional<ProtocolTimelinePage> last;
    std::optional<std::string> cursor;
    // A history source that hands out cursors without end stops here too.
    for (std::size_t index = 0; index < kOpenPlacePageLimit; ++index) {
        auto page = co_await load_visible_protocol_page(window_page_request(source, std::move(cursor)));
        if (!page) co_return Err(std::move(page).error());
        if (place.held_by(page->blocks)) {
            scan.found = index;
            scan.holding = std::move(*page);
            // `last` is the page read in the previous round, or empty when the newest page already
            // holds the place.
            scan.newer = std::move(last);
            co_return scan;
        }
        if (!page->next_cursor) break;
        // The request above moved the old cursor out, so it must be set again before the next
        // round. It is copied because the page is kept in `last` and past_window still needs its
        // next_cursor.
        cursor = page->next_cursor;
        last = std::move(*page);
    }
    // An empty `found` means either that the oldest page was passed or that the page limit was
    // reached; callers cannot tell the two apart.
    co_return scan;
}

// Message rows get here only after the store has confirmed a record of the message, so these
// notices speak of the timeline or the history and not of an unknown message. The last return
// covers received messages and before-time anchors.
std::string_view not_found_notice(const ChatAnchorRow& row) {
    if (std::holds_alternative<ChatTimelineAnchor::SessionMessageSent>(row.value)) return kMessageNotInTimelineYet;
    if (std::holds_alternative<ChatTimelineRowKey>(row.value)) {
        return chat::presentation::models::timeline_blocks::page::kRowNotInHistory;
    }
    return kMessageNotInSavedHistory;
}

// The rows after the key reach the newest row: the overlay is reconciled
// against the newest page, as a newest window would be.
Task<Result<ChatLoadResult>> continued_to_newest(ProtocolWindowSource source, std::string history_source_token,
                                                 std::vector<ChatTimelineBlock> rows_after,
                                                 std::vector<ChatTimelineBlock> newest_rows) {
    // Takes `newest_rows` apart from `rows_after`, because the rows after the key may be only part
    // of the newest page, or may start on the page before it.
    auto reconciled = co_await chat::runs::live_timeline::overlay::recording::reduction::
        reconcile_live_timeline_overlay_for_current_run(
            source.app, db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(source.settings->pool()),
            source.app_session_id, source.timeline_target_id, std::move(newest_rows));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    ChatLoadResult result;
    if (source.is_main_timeline()) {
        // The rows and the active run are both taken from this result, so the status shown in the
        // timeline and the reported run come from the same reconciliation.
        auto main = with_active_run_status(std::move(rows_after), reconciled->active_run);
        result.timeline = std::move(main.rows);
        result.active_run = std::move(main.active_run);
    } else {
        // As on the newest window of a child thread: no run of the session.
        chat::presentation::models::timeline_blocks::sort_timeline_blocks(rows_after);
        result.timeline = std::move(rows_after);
    }
    result.live_overlay = std::move(reconciled->overlay);
    result.boundary_token = std::move(history_source_token);
    result.native_session_id = source.thread_id;
    // Counted from the finished timeline, so after with_active_run_status has had the rows.
    result.loaded_entries = result.timeline.size();
    // Holds without asking the history, since the row this window continues after is itself older.
    // No cursor is set in either direction: the client has the earlier rows, and these reach the
    // newest.
    result.has_older_entries = true;
    result.storage_format = chat::contracts::ChatStorageFormat::Indexed;
    result.load_state = chat::contracts::ChatLoadState::Ready;
    co_return result;
}

// Runs the store lookup on a blocking thread. The lambda owns everything it uses, and `recipient`
// picks the direction: from a call to the operation it became, or from an operation back to the
// sender's call. Only the second uses `sender_thread_id`.
Task<Result<std::optional<std::string>>> stored_lookup(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string session_id, std::string key,
                                                       std::optional<std::string> sender_thread_id, bool recipient) {
    auto found = co_await platform::async::spawn_blocking(
        [app = std::move(app), session_id = std::move(session_id), key = std::move(key),
         sender_thread_id = std::move(sender_thread_id), recipient]() -> Result<std::optional<std::string>> {
            if (recipient) return chat::session_messages::stored::recipient_operation(*app, session_id, key);
            return chat::session_messages::stored::sender_call(*app, session_id, key, sender_thread_id);
        });
    co_return found;
}

// A message the store knows opens at its row; one it does not know, the newest window with a notice.
Task<Result<ChatLoadResult>> open_stored_message(RestartHistorySourceGuard guard, ProtocolWindowSource source,
                                                 std::string history_source_token,
                                                 Result<std::optional<std::string>> found,
                                                 ChatAnchorRow (*row_of)(std::string)) {
    // A failed lookup is returned as an error and so is not mistaken for a message without a
    // record, which gets a window and a notice.
    if (!found) co_return Err(std::move(found).error());
    if (!*found) {
        auto window = co_await newest(std::move(guard), std::move(source), std::string(kNoRecordOfMessage));
        co_return window;
    }
    // `row_of` wraps the id the store returned in the anchor kind to search for. A message with a
    // record can still be missing from the scanned pages, and open_place then answers with its own
    // notice.
    auto window = co_await open_place(std::move(guard), Place{row_of(std::move(**found))}, std::move(source),
                                      std::move(history_source_token));
    co_return window;
}

} // namespace

// Decides on which page the scan stops. A client's last row is matched by its block identity key;
// every other place leaves the match to ChatAnchorRow.
bool Place::held_by(std::span<const ChatTimelineBlock> rows) const {
    if (const auto* after = std::get_if<AfterBlockKey>(&value)) {
        return std::ranges::any_of(rows, [&](const ChatTimelineBlock& row) {
            return timeline_block_identity_key(row) == after->key;
        });
    }
    return std::get<ChatAnchorRow>(value).find(rows).has_value();
}

// For rows a, b, c with anchor b and `then` holding d, the result is c, d. With an anchor that no
// row has, it is d alone, so a caller that must notice a lost anchor has to check for it first, as
// open_place does.
std::vector<ChatTimelineBlock> blocks_after(std::span<const ChatTimelineBlock> blocks, std::string_view anchor_key,
                                            std::optional<std::span<const ChatTimelineBlock>> then) {
    std::vector<ChatTimelineBlock> out;
    const auto anchor = std::ranges::find_if(
        blocks, [&](const ChatTimelineBlock& block) { return timeline_block_identity_key(block) == anchor_key; });
    // An anchor on the last row makes this range empty, and the result then starts with `then`.
    if (anchor != blocks.end()) out.assign(std::next(anchor), blocks.end());
    if (then) out.insert(out.end(), then->begin(), then->end());
    return out;
}

Task<Result<ChatLoadResult>> past_window(ProtocolTimelinePage page, ProtocolWindowSource source,
                                         std::string history_source_token) {
    // Computed before the rows are moved into the result, as are both cursors below, which read
    // the first and last row.
    auto generation = pagination::timeline_generation(source.thread_id, history_source_token, page.blocks,
                                                      page.next_cursor);
    if (!generation) co_return Err(std::move(generation).error());
    ChatLoadResult result;
    // An older cursor needs a row to name and a further page to point at, so an empty page or the
    // last page of the history gets none.
    if (!page.blocks.empty() && page.next_cursor) {
        auto oldest = pagination::encode_thread_items_cursor(source.thread_id, *page.next_cursor, *generation,
                                                             history_source_token,
                                                             timeline_block_identity_key(page.blocks.front()), 0);
        if (!oldest) co_return Err(std::move(oldest).error());
        result.oldest_cursor = std::move(*oldest);
    }
    if (!page.blocks.empty()) {
        // Names the newest row of this page together with the source token. When it comes back as
        // a newer anchor, the token is compared with the current source and the key becomes the
        // AfterBlockKey to scan for.
        result.newer_cursor = ChatTimelineAnchor{ChatTimelineAnchor::Newer{
                                                     history_source_token, timeline_block_identity_key(page.blocks.back())}}
                                  .encode();
    }
    // The repository load goes to a blocking thread with its own copies of the ids. This window
    // takes the overlay as stored, without the reconciliation that a window reaching the newest
    // row goes through.
    auto overlay = co_await platform::async::spawn_blocking(
        [repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(source.settings->pool()),
         session_id = source.app_session_id,
         target = source.timeline_target_id]() -> Result<chat::presentation::models::timeline_blocks::page::
                                                      LiveTimelineOverlayWireSnapshot> {
            auto snapshot = TRY(repository.load(session_id, target));
            return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(snapshot));
        });
    if (!overlay) co_return Err(std::move(overlay).error());
    result.live_overlay = std::move(*overlay);
    result.timeline = std::move(page.blocks);
    result.boundary_token = std::move(history_source_token);
    result.native_session_id = source.thread_id;
    result.loaded_entries = page.item_count;
    result.has_older_entries = page.has_older;
    result.storage_format = chat::contracts::ChatStorageFormat::Indexed;
    result.load_state = chat::contracts::ChatLoadState::Ready;
    co_return result;
}

Task<Result<ChatLoadResult>> newest(RestartHistorySourceGuard guard, ProtocolWindowSource source, NewestFocus focus) {
    auto window = co_await build_protocol_chat_window_result(std::move(guard), std::move(source));
    if (!window) co_return Err(std::move(window).error());
    // The string alternative is a notice to attach; the other is a row to open the finished window
    // at.
    if (auto* notice = std::get_if<std::string>(&focus)) {
        window->anchor_notice = std::move(*notice);
        co_return std::move(*window);
    }
    co_return open_at(std::move(*window), std::get<ChatAnchorRow>(focus));
}

// The guard is handed on only when a newest window is built. On the other paths it stays in this
// coroutine's frame, and so is held until the window is complete.
Task<Result<ChatLoadResult>> open_place(RestartHistorySourceGuard guard, Place place, ProtocolWindowSource source,
                                        std::string history_source_token) {
    auto scan = co_await scan_for_place(place, source);
    if (!scan) co_return Err(std::move(scan).error());

    if (const auto* after = std::get_if<AfterBlockKey>(&place.value)) {
        // The client's last row is gone from the history it was read from.
        if (!scan->found) co_return Err(AppError::validation_error(std::string(kTimelineSourceChanged)));
        // A view into the newer page, so blocks_after must copy the rows before that page is moved
        // from further down.
        std::optional<std::span<const ChatTimelineBlock>> newer_rows;
        if (scan->newer) newer_rows = std::span<const ChatTimelineBlock>(scan->newer->blocks);
        auto rows_after = blocks_after(scan->holding->blocks, after->key, newer_rows);
        // The page after the holding one is not the newest yet, so the window stops there and
        // needs a cursor to go on. With the key on page 3, the client gets the rest of page 3 and
        // all of page 2, and a newer cursor at the last row of page 2. If the history has not
        // moved, the next request finds that row on page 2 and adds page 1.
        if (*scan->found >= 2) {
            auto window = co_await past_window(std::move(*scan->newer), source, std::move(history_source_token));
            if (!window) co_return Err(std::move(window).error());
            window->timeline = std::move(rows_after);
            // past_window made this cursor for the newer page, but the timeline now starts right
            // after a row the client already holds, so there is nothing older to fetch through it.
            window->oldest_cursor.reset();
            co_return std::move(*window);
        }
        // On page 0 the holding page is itself the newest; on page 1 the newer one is. Either may
        // be moved from here, since `rows_after` holds copies.
        auto newest_rows = *scan->found == 0 ? std::move(scan->holding->blocks) : std::move(scan->newer->blocks);
        auto continued = co_await continued_to_newest(std::move(source), std::move(history_source_token),
                                                      std::move(rows_after), std::move(newest_rows));
        co_return continued;
    }

    // Refers into `place`, which lives in this coroutine's frame and so outlasts the awaits below.
    const auto& row = std::get<ChatAnchorRow>(place.value);
    if (!scan->found) {
        auto window = co_await newest(std::move(guard), std::move(source), std::string(not_found_notice(row)));
        co_return window;
    }
    // A row on the newest page opens in the newest window, which is loaded anew under the guard
    // instead of being built from the scanned page.
    if (*scan->found == 0) {
        auto window = co_await newest(std::move(guard), std::move(source), row);
        co_return window;
    }
    // One page or more back, the holding page alone becomes the window, and its newer cursor lets
    // the client continue towards the present.
    auto window = co_await past_window(std::move(*scan->holding), std::move(source), std::move(history_source_token));
    if (!window) co_return Err(std::move(window).error());
    co_return open_at(std::move(*window), row);
}

Task<Result<ChatLoadResult>> build_protocol_anchored_window_result(RestartHistorySourceGuard guard,
                                                                   ProtocolWindowSource source,
                                                                   ChatTimelinePlace anchor,
                                                                   std::string history_source_token,
                                                                   std::optional<std::string> child_thread_id) {
    // A row key already names a timeline row, so it needs no store lookup and no comparison of
    // source tokens.
    if (auto* row = std::get_if<ChatTimelineRowKey>(&anchor.value)) {
        auto window = co_await open_place(std::move(guard), Place{ChatAnchorRow{std::move(*row)}}, std::move(source),
                                          std::move(history_source_token));
        co_return window;
    }
    auto& token = std::get<ChatTimelineAnchor>(anchor.value);
    if (auto* sent = std::get_if<ChatTimelineAnchor::SessionMessageSent>(&token.value)) {
        if (child_thread_id) co_return Err(AppError::validation_error(std::string(kSessionMessageOpensMainTimeline)));
        // The link carries the sender's call, while the row to find is named by an operation. The
        // store translates one into the other, and the anchor built below wraps the operation id.
        auto operation = co_await stored_lookup(source.app, source.app_session_id, std::move(sent->call), std::nullopt,
                                                true);
        // The recipient's user row is named by the operation it received.
        auto window = co_await open_stored_message(std::move(guard), std::move(source), std::move(history_source_token),
                                                   std::move(operation), [](std::string id) {
                                                       return ChatAnchorRow{ChatTimelineAnchor::SessionMessageSent{std::move(id)}};
                                                   });
        co_return window;
    }
    if (auto* received = std::get_if<ChatTimelineAnchor::SessionMessageReceived>(&token.value)) {
        // The reverse translation: the link carries the operation, and the anchor built below
        // wraps the sender's call. `child_thread_id` tells the lookup which thread sent the
        // message and is empty for the main timeline.
        auto call = co_await stored_lookup(source.app, source.app_session_id, std::move(received->operation),
                                           child_thread_id, false);
        // The sender's activity row is the tool call that sent the message.
        auto window = co_await open_stored_message(std::move(guard), std::move(source), std::move(history_source_token),
                                                   std::move(call), [](std::string id) {
                                                       return ChatAnchorRow{ChatTimelineAnchor::SessionMessageReceived{std::move(id)}};
                                                   });
        co_return window;
    }
    if (std::holds_alternative<ChatTimelineAnchor::After>(token.value)) {
        co_return Err(AppError::validation_error(std::string(kAfterAnchorUnsupported)));
    }
    if (auto* before = std::get_if<ChatTimelineAnchor::Before>(&token.value)) {
        auto window = co_await open_place(std::move(guard), Place{ChatAnchorRow{*before}}, std::move(source),
                                          std::move(history_source_token));
        co_return window;
    }
    // The one kind left after the branches above. An anchor kind added without a branch of its own
    // would make this std::get throw.
    auto& newer = std::get<ChatTimelineAnchor::Newer>(token.value);
    // Keys of one source mean nothing in another: the client reloads.
    if (newer.boundary != history_source_token) {
        co_return Err(AppError::validation_error(std::string(kTimelineSourceChanged)));
    }
    // The key is moved out only after the token has matched. If the row has since vanished from
    // the same source, open_place refuses with the same error.
    auto window = co_await open_place(std::move(guard), Place{AfterBlockKey{std::move(newer.after)}},
                                      std::move(source), std::move(history_source_token));
    co_return window;
}

Task<void> fence_transcript_run_outcome(std::shared_ptr<platform::shell::AppHandle> app,
                                        std::shared_ptr<app_server::CodexAppServerClient> client,
                                        std::shared_ptr<db_utils::SettingsRepository> settings,
                                        std::string app_session_id, std::string thread_id,
                                        std::optional<std::string> project_directory,
                                        std::vector<ChatTimelineBlock> blocks) {
    namespace active_turns = turns::lifecycle::active_turns;
    // Everything below is tied to the run in this snapshot, and without an active run there is
    // nothing to settle.
    const auto snapshot = chat::runs::registry::snapshot_active_chat_run(app_session_id);
    if (!snapshot) co_return;
    auto turn = active_turns::active_codex_app_server_turn(snapshot->app_session_id);
    // The turn must belong to that run and to the thread whose rows were read. Rows of a child
    // thread therefore cannot end a run whose turn is on another thread.
    if (!turn || turn->run_id != snapshot->run_id || turn->thread_id != thread_id) co_return;
    auto outcome = runs::transcript_run_outcome::transcript_run_outcome_status(blocks, turn->turn_id);
    if (!outcome) co_return;
    // A handler that still reads its channel, or has controls queued, settles
    // its own run; only one that has gone away leaves the run to the window.
    if (turn->control) {
        // Does not wait for room in the channel. A sent outcome or a full channel leaves the run
        // to the handler; any other send error falls through to the settlement below, as does a
        // turn without a control channel.
        const auto sent = turn->control->try_send(std::move(*outcome));
        if (sent || sent.error() == active_turns::TurnControlSender::TrySendError::Full) co_return;
    }
    // Passes the run and turn ids that were checked above instead of looking them up again, so the
    // settlement names that run even if another has become active in the meantime.
    co_await runs::transcript_run_outcome::fence_active_chat_run_from_transcript_run_outcome(
        std::move(app), std::move(client), std::move(settings), std::move(project_directory), snapshot->app_session_id,
        snapshot->run_id, std::move(thread_id), turn->turn_id);
}

} // namespace tovalo::agents::codex::history::timeline::protocol::window
