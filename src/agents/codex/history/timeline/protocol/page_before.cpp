/*
 * Decodes the client's cursor, checks it against the history source of the request, loads the next
 * older visible page and encodes a cursor for the page after it. Apart from errors there are two
 * outcomes: a page with keys that place its blocks, or a reload answer without blocks. Both carry
 * a live overlay read from the database. The generation, anchor and revision come out of the
 * incoming cursor and are passed on in the new one.
 */
#include "agents/codex/history/timeline/protocol/page_before.hpp"

#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"

#include <limits>

namespace tovalo::agents::codex::history::timeline::protocol {

namespace {

using chat::presentation::models::timeline_blocks::timeline_block_identity_key;

// The repository is built from the pool and moved into the closure along with both ids, so the
// blocking task does not depend on the settings reference. A load error comes back as the Result
// and ends the request.
platform::async::Task<Result<LiveTimelineOverlayWireSnapshot>> page_before_overlay(
    const std::shared_ptr<db_utils::SettingsRepository>& settings, std::string app_session_id,
    std::string timeline_target_id) {
    auto loaded = co_await platform::async::spawn_blocking(
        [repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(settings->pool()),
         app_session_id = std::move(app_session_id),
         timeline_target_id = std::move(timeline_target_id)]() -> Result<LiveTimelineOverlayWireSnapshot> {
            auto snapshot = TRY(repository.load(app_session_id, timeline_target_id));
            return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(snapshot));
        });
    co_return loaded;
}

// Stays at the maximum instead of wrapping to 0, the revision that a newly opened window starts
// with.
std::uint64_t page_before_next_revision(std::uint64_t revision) {
    return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

} // namespace

// The revision is the cursor's own, not the next one, because no rows were added.
// has_older_entries stays true since the history before the cursor has not been read.
ChatTimelinePageResult reload_required_page(std::string before_cursor, const pagination::ThreadItemsCursor& cursor,
                                            LiveTimelineOverlayWireSnapshot overlay) {
    ChatTimelinePageResult page;
    page.boundary_token = cursor.history_source_token;
    page.loaded_entries = 0;
    page.has_older_entries = true;
    page.oldest_cursor = std::move(before_cursor);
    page.reload_required = true;
    page.window_revision = cursor.revision;
    page.live_overlay = std::move(overlay);
    return page;
}

platform::async::Task<Result<ChatTimelinePageResult>> build_protocol_chat_page_before_result(
    ProtocolPageBeforeRequest request) {
    auto cursor = pagination::decode_thread_items_cursor(request.thread_id, request.before_cursor);
    if (!cursor) co_return Err(std::move(cursor).error());
    // Computed afresh from the request, so it names the source that would be read now and not the
    // one the cursor was made for.
    const auto token = pagination::history_source_token(request.profile_id, request.exact_rollout_path);
    // The app-server cursor of another source must never reach this one.
    if (cursor->history_source_token != token) {
        co_return Err(AppError::validation_error(std::string(kTimelineSourceChanged)));
    }
    // Here the cursor and the current source already agree, and only the client's expectation can
    // differ. Cursor A with source B is the error above; cursor A with source A but expected token
    // B gets the reload answer.
    if (cursor->history_source_token != request.expected_boundary_token) {
        auto overlay =
            co_await page_before_overlay(request.settings, request.app_session_id, request.timeline_target_id);
        if (!overlay) co_return Err(std::move(overlay).error());
        co_return reload_required_page(std::move(request.before_cursor), *cursor, std::move(*overlay));
    }
    auto page = co_await load_visible_protocol_page(ProtocolPageRequest{
        .app = request.app,
        .client = request.client,
        .thread_id = request.thread_id,
        .settings = request.settings,
        .app_session_id = request.app_session_id,
        .cursor = cursor->cursor,
        .page_size = request.page_size,
        .project_directory = request.project_directory,
        .exact_rollout_path = request.exact_rollout_path,
        .resume_metadata = std::nullopt,
    });
    if (!page) co_return Err(std::move(page).error());

    ChatTimelinePageResult result;
    for (const auto& block : page->blocks) {
        result.ordered_block_keys.push_back(timeline_block_identity_key(block));
    }
    // The old leading block closes the list, so the client can see where the new rows join its
    // own. Blocks a and b loaded before x give the order a, b, x and the boundary x; an empty page
    // gives just x.
    result.ordered_block_keys.push_back(cursor->prior_leading_block_key);
    result.boundary_block_keys.push_back(cursor->prior_leading_block_key);
    const auto next_revision = page_before_next_revision(cursor->revision);
    if (page->next_cursor) {
        // The scan can stop at its page limit with no rows but a further cursor. The old anchor is
        // then kept, since the window's first row has not changed and decoding refuses a blank
        // anchor.
        const auto prior = page->blocks.empty() ? cursor->prior_leading_block_key
                                                : timeline_block_identity_key(page->blocks.front());
        auto next = pagination::encode_thread_items_cursor(request.thread_id, *page->next_cursor, cursor->generation,
                                                           token, prior, next_revision);
        if (!next) co_return Err(std::move(next).error());
        result.oldest_cursor = std::move(*next);
    }
    auto overlay = co_await page_before_overlay(request.settings, request.app_session_id, request.timeline_target_id);
    if (!overlay) co_return Err(std::move(overlay).error());
    result.boundary_token = token;
    result.loaded_entries = page->item_count;
    result.has_older_entries = page->has_older;
    // Moved only now, because the keys and the next anchor above are read from these blocks.
    result.prepend_blocks = std::move(page->blocks);
    result.reload_required = false;
    result.window_revision = next_revision;
    result.live_overlay = std::move(*overlay);
    co_return result;
}

} // namespace tovalo::agents::codex::history::timeline::protocol
