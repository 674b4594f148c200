/*
 * Fetches thread items through the app-server client, projects the JSON into timeline entries,
 * enriches the entries and builds sorted blocks from them. load_protocol_page runs that whole
 * chain for one page and stops at the first failing fetch or projection; present_protocol_entries
 * does the entry-to-block half and only logs its failures. load_visible_protocol_page repeats
 * load_protocol_page, asking a VisibleProtocolPageScan after each page whether to go on.
 * Repository reads run through spawn_blocking, so the coroutines await them instead of blocking.
 * Nothing is kept here between calls: the request holds all the input.
 */
#include "agents/codex/history/timeline/protocol/history_page.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/child_threads/message_links.hpp"
#include "agents/codex/history/timeline/items/thread_items/settled/pasted_files.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/projection.hpp"
#include "agents/codex/history/timeline/protocol/resume_rollback.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/presentation/timeline/actions.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tovalo::agents::codex::history::timeline::protocol {

namespace {

constexpr std::string_view kHistoryPageProjectionLogTarget = "app::agents::codex::history::timeline::protocol::projection";

using history_page_clock = std::chrono::steady_clock;

// The clamp to 0 comes before the unsigned cast, because a negative count would turn into a huge
// number. Fractions are dropped, so 1.9 ms is reported as 1.
std::uint64_t history_page_elapsed_ms(history_page_clock::time_point since) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(history_page_clock::now() - since);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

// The order of the tests matters: the block must hold an activity and the activity must have an
// action before the action's variant is looked at. load_protocol_page counts the blocks that pass
// and compares the number with the file-change targets.
bool history_page_is_patch_block(const ChatTimelineBlock& block) {
    const auto* activity = std::get_if<chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock>(&block.value);
    return activity != nullptr && activity->activity.action &&
           std::holds_alternative<chat::presentation::timeline::actions::ChatPresentationPatchAction>(
               activity->activity.action->value);
}

// Comparing with max - b avoids computing a sum that could wrap. With a = max - 1 and b = 3, a is
// greater than max - 3, so the result stays at max.
std::uint64_t history_page_saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

Result<std::vector<chat::contracts::ChatTimelineEntry>> protocol_page_entries(const nlohmann::json& response,
                                                                              const std::string& thread_id) {
    const auto data = response.is_object() ? response.find("data") : response.end();
    // An absent or non-array "data" is an error, whereas an empty array goes on and is projected
    // like any other. The object test comes first, so the iterator is used only when it came from
    // a real lookup.
    if (!response.is_object() || data == response.end() || !data->is_array()) {
        return Err(AppError::external_service_error(std::string(kThreadItemsNoDataArray)));
    }
    // The summaries are taken from the whole response and have to exist before the items are
    // projected, since the projection takes them as input.
    auto summaries = TRY(projection::protocol_turn_summaries(response, *data));
    return projection::timeline_entries_from_protocol_items(*data, thread_id, summaries);
}

// Envelopes of an unexpected shape are skipped, so this never fails. Two fileChange items, one
// with three changes and one with no "changes" array, give items = 2 and targets = 3.
ProtocolFileChangeCounts protocol_file_change_counts(const nlohmann::json& data) {
    ProtocolFileChangeCounts counts;
    if (!data.is_array()) {
        return counts;
    }
    for (const auto& envelope : data) {
        if (!envelope.is_object()) continue;
        const auto item = envelope.find("item");
        if (item == envelope.end() || !item->is_object()) continue;
        const auto type = item->find("type");
        if (type == item->end() || !type->is_string() || type->get_ref<const std::string&>() != "fileChange") continue;
        ++counts.items;
        const auto changes = item->find("changes");
        if (changes != item->end() && changes->is_array()) {
            counts.targets += changes->size();
        }
    }
    return counts;
}

// The parameters are taken by value so that they live in the coroutine frame across the awaits,
// and so that the entries can be changed in place before the blocks are built.
platform::async::Task<std::vector<ChatTimelineBlock>> present_protocol_entries(
    std::vector<chat::contracts::ChatTimelineEntry> entries, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::shared_ptr<app_server::CodexAppServerClient> client, std::optional<std::string> project_directory) {
    // The first pass runs without any looked-up links. The lookup below is awaited only if an app
    // handle is there and some entries still need agent links.
    child_threads::message_links::apply_links(entries, {});
    if (app && child_threads::message_links::needs_agent_links(entries)) {
        auto linked = co_await child_threads::message_links::complete_links(app, client, settings, app_session_id,
                                                                            entries);
        if (!linked) {
            LOG_WARN(kHistoryPageProjectionLogTarget, "Could not resolve Codex history message links: {}",
                     linked.error().to_string());
        }
    }
    // The recovered ids are set on the entries the blocks are built from,
    // which gives the user blocks the same ids as setting them afterwards.
    if (settings) {
        // The closure holds its own shared_ptr and session id, which keeps the repository alive
        // while the blocking task runs. Null settings skip the recovery altogether.
        auto operation_ids = co_await platform::async::spawn_blocking([settings, app_session_id] {
            return chat::operation_ledger::repository::recover_canonical_user_operation_ids(*settings, app_session_id);
        });
        if (operation_ids) {
            chat::operation_ledger::repository::apply_recovered_user_operation_ids(entries, *operation_ids);
        } else {
            LOG_WARN(kHistoryPageProjectionLogTarget,
                     "Could not restore durable operation ids of Codex thread '{}' user messages: {}", thread_id,
                     operation_ids.error());
        }
    }
    auto blocks = chat::presentation::models::builders::build_chat_presentation(entries, project_directory)
                      .into_timeline_blocks(std::nullopt);
    // Later code relies on this order as well as the display: the paging code takes blocks.front()
    // as the oldest row and anchors the next cursor on it.
    chat::presentation::models::timeline_blocks::sort_timeline_blocks(blocks);
    co_return blocks;
}

platform::async::Task<Result<ProtocolTimelinePage>> load_protocol_page(ProtocolPageRequest request) {
    if (request.page_size == 0 || request.page_size > kMaxProtocolPageSize) {
        co_return Err(AppError::validation_error(fmt::format("pageSize must be between 1 and {}", kMaxProtocolPageSize)));
    }
    const auto fetch_started = history_page_clock::now();
    std::vector<db_utils::CodexHistorySource> sources;
    // Stays empty unless an exact rollout path is given. In that case settings must not be null,
    // because the closure below dereferences it, although the presentation step accepts null.
    if (request.exact_rollout_path) {
        auto loaded = co_await platform::async::spawn_blocking(
            [settings = request.settings, base = std::string(utils::sessions::base_session_id(request.app_session_id)),
             thread_id = request.thread_id] { return settings->load_codex_history_sources(base, thread_id); });
        if (!loaded) co_return Err(std::move(loaded).error());
        sources = std::move(*loaded);
    }
    const bool paged = request.cursor.has_value();
    auto response = co_await request.client->list_thread_items(request.thread_id, request.exact_rollout_path,
                                                                std::move(sources), request.cursor, request.page_size);
    if (!response) co_return Err(std::move(response).error());
    const auto fetch_ms = history_page_elapsed_ms(fetch_started);
    const auto project_started = history_page_clock::now();

    auto entries = protocol_page_entries(*response, request.thread_id);
    if (!entries) co_return Err(std::move(entries).error());
    // Refers into *response, which therefore has to stay alive and unmoved until the counts below
    // are taken. at() finds the key because protocol_page_entries has already refused a response
    // without a "data" array.
    const auto& data = response->at("data");
    using chat::presentation::content::files::path_resolver::SessionStorage;
    // Has to run before the entries are moved into the presentation step. Without an app handle
    // the storage is derived from the session id alone.
    items::thread_items::settled::pasted_files(
        *entries, request.app ? SessionStorage::of_session(request.app.get(), request.app_session_id)
                              : SessionStorage::of_session(request.app_session_id));
    if (request.resume_metadata) {
        auto markers = resume_rollback::entries_from_resume_metadata(*request.resume_metadata);
        if (!markers) co_return Err(std::move(markers).error());
        entries->insert(entries->end(), std::make_move_iterator(markers->begin()),
                        std::make_move_iterator(markers->end()));
        // Markers are appended first and then sorted into place. The sort is stable, so on equal
        // source_order a page entry stays ahead of a marker: entries 10 and 20 with a marker 10
        // become entry 10, marker 10, entry 20.
        std::ranges::stable_sort(*entries, {}, &chat::contracts::ChatTimelineEntry::source_order);
    }
    auto blocks = co_await present_protocol_entries(std::move(*entries), request.app, request.app_session_id,
                                                    request.thread_id, request.settings, request.client,
                                                    request.project_directory);

    const auto counts = protocol_file_change_counts(data);
    const auto patch_blocks =
        static_cast<std::uint64_t>(std::ranges::count_if(blocks, history_page_is_patch_block));
    // A cross-check that only logs; the page is returned either way. Two items with two and one
    // changes are expected to yield three patch blocks. A page without targets is not checked.
    if (counts.targets != 0 && counts.targets != patch_blocks) {
        LOG_ERROR(kHistoryPageLogTarget,
                  "codex_history_page: thread='{}' projected {} patch blocks from {} file-change targets across {} items",
                  request.thread_id, patch_blocks, counts.targets, counts.items);
    }
    std::optional<std::string> next_cursor;
    // A missing, null or non-string value leaves the cursor unset, which makes this the oldest
    // page.
    if (const auto next = response->find("nextCursor"); next != response->end() && next->is_string()) {
        next_cursor = next->get<std::string>();
    }
    const auto item_count = static_cast<std::uint64_t>(data.size());
    LOG_INFO(kHistoryPageLogTarget,
             "codex_history_page: thread='{}' paged={} items={} blocks={} file_change_items={} "
             "file_change_targets={} patch_blocks={} fetch_ms={} project_ms={}",
             request.thread_id, paged, item_count, blocks.size(), counts.items, counts.targets, patch_blocks,
             fetch_ms, history_page_elapsed_ms(project_started));
    // Read before next_cursor is moved into the page, so the flag does not rest on a moved-from
    // optional.
    const bool has_older = next_cursor.has_value();
    co_return ProtocolTimelinePage{
        .blocks = std::move(blocks), .next_cursor = std::move(next_cursor), .item_count = item_count,
        .has_older = has_older};
}

platform::async::Task<Result<ProtocolTimelinePage>> load_visible_protocol_page(ProtocolPageRequest request) {
    // Otherwise load_protocol_page would merge the same markers into each page of the scan.
    request.resume_metadata.reset();
    auto page = co_await load_protocol_page(request);
    if (!page) co_return Err(std::move(page).error());
    // The request was copied into the first load, so its cursor is still here to be recorded as
    // already read.
    auto scan = pagination::VisibleProtocolPageScan::from_initial_cursor(request.cursor);
    std::uint64_t total = page->item_count;
    while (true) {
        auto next = scan.next_cursor_to_fetch(*page);
        if (!next) co_return Err(std::move(next).error());
        // next has two layers: the outer Result carries a scan error, and an empty inner optional
        // ends the scan. A cursor of "" is still a value and is fetched.
        if (!*next) break;
        request.cursor = std::move(**next);
        auto older = co_await load_protocol_page(request);
        if (!older) co_return Err(std::move(older).error());
        // Replacing the page loses no rows, because the scan goes on only from a page without
        // blocks. Its items still count: pages of 100, 100 and 40 items with rows only in the
        // third return the third page's blocks and cursor with item_count 240.
        page = std::move(older);
        total = history_page_saturating_add(total, page->item_count);
    }
    page->item_count = total;
    co_return std::move(*page);
}

} // namespace tovalo::agents::codex::history::timeline::protocol
