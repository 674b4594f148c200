/*
 * Serves three commands over the agents' timeline dispatch. The two that load blocks follow one
 * order: check the page size, load, fill in the deleted texts, complete the rows. A failed check
 * or load ends the command before the last two steps, which work on the loaded blocks and report
 * no result here. The listing command stands apart and asks for one session at a time.
 */
#include "chat/entrypoints/threads/threads.hpp"

#include "agents/dispatch/timeline.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::entrypoints::threads {

using platform::async::Task;

namespace {

// Picks the loader by the anchor. With an anchor, `page_size` is dropped and the fixed anchored
// size is used, so a requested 50 has no effect there.
Task<Result<ChatLoadResult>> load_thread_window(std::shared_ptr<platform::shell::AppHandle> app,
                                                std::string app_session_id, std::string thread_id,
                                                std::uint64_t page_size, std::optional<ChatLoadAnchor> anchor) {
    if (!anchor) {
        auto window = co_await agents::dispatch::timeline::load_child_thread(
            std::move(app), std::move(app_session_id), std::move(thread_id), page_size);
        co_return window;
    }
    auto place = anchor->resolve();
    // An anchor that does not resolve ends the load with its own error; there is no falling back
    // to the newest window.
    if (!place) co_return Err(std::move(place).error());
    // The thread id goes as received: the anchored loader trims and checks it.
    auto window = co_await agents::dispatch::timeline::load_anchored_window(
        std::move(app), std::move(app_session_id), std::move(*place), std::move(thread_id),
        handlers::timeline::kAnchoredWindowPageSize);
    co_return window;
}

} // namespace

Task<Result<ChatLoadResult>> chat_load_thread_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::string thread_id,
                                                      std::uint64_t page_size, bool /*reset_window*/,
                                                      std::optional<ChatLoadAnchor> anchor,
                                                      DeletedTextAdmission deleted_texts) {
    // Checked before the anchor is looked at, so a bad page size fails even an anchored load that
    // would not use it.
    if (auto checked = handlers::timeline::check_page_size(page_size); !checked) {
        co_return Err(std::move(checked).error());
    }
    // `app` and `app_session_id` are copied because the steps below still need them; the thread id
    // and the anchor have their last use here.
    auto window = co_await load_thread_window(app, app_session_id, std::move(thread_id), page_size, std::move(anchor));
    if (!window) co_return Err(std::move(window).error());
    co_await handlers::timeline::fill_deleted_texts(app, app_session_id, window->timeline, std::move(deleted_texts));
    // Last use of `app` and the session id, hence the moves: a step added after this one would
    // find them empty.
    co_await session_messages::stored::rows::complete_rows(std::move(app), std::move(app_session_id),
                                                           window->timeline);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> chat_load_thread_page_before_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size, std::string before_cursor, std::string expected_boundary_token,
    DeletedTextAdmission deleted_texts) {
    if (auto checked = handlers::timeline::check_page_size(page_size); !checked) {
        co_return Err(std::move(checked).error());
    }
    // The cursor and the boundary token are handed on unread, so judging them is left to the
    // dispatch.
    auto page = co_await agents::dispatch::timeline::load_child_thread_page_before(
        app, app_session_id, std::move(thread_id), page_size, std::move(before_cursor),
        std::move(expected_boundary_token));
    if (!page) co_return Err(std::move(page).error());
    co_await handlers::timeline::fill_deleted_texts(app, app_session_id, page->prepend_blocks,
                                                    std::move(deleted_texts));
    co_await session_messages::stored::rows::complete_rows(std::move(app), std::move(app_session_id),
                                                           page->prepend_blocks);
    co_return page;
}

Task<Result<std::vector<contracts::models::AgentThreadListResult>>> chat_list_agent_threads_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::vector<std::string> app_session_ids) {
    std::vector<contracts::models::AgentThreadListResult> listed;
    for (const auto& requested : app_session_ids) {
        std::string id(utils::text::trim(requested));
        if (id.empty()) continue;
        // Awaited inside the loop: the sessions are asked one after another, and the first failure
        // leaves the later ones unasked.
        auto listing = co_await agents::dispatch::timeline::list_agent_threads(app, id);
        if (!listing) co_return Err(std::move(listing).error());
        listed.push_back({std::move(id), std::move(listing->threads), std::move(listing->workflows)});
    }
    co_return listed;
}

} // namespace tovalo::chat::entrypoints::threads
