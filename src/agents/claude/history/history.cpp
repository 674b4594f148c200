/*
 * Builds the newest window of a Claude conversation and the older pages put in front of it. Both
 * paths resolve the session's database and native id, read one page of messages, project it into
 * timeline rows and make a cursor for the page before. load_timeline starts the chain at revision
 * 0 with the transcript key as boundary token; page_before needs that token and a cursor, and
 * raises the revision by 1. Both results carry the live overlay, but only the newest window
 * reconciles it with the current run.
 */
#include "agents/claude/history/history.hpp"

#include "agents/claude/history/cursor.hpp"
#include "agents/claude/history/links.hpp"
#include "agents/claude/history/repair.hpp"
#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/overlay/merging.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace tovalo::agents::claude::history {

using platform::async::Task;
using nlohmann::json;
using chat::presentation::models::timeline_blocks::timeline_block_identity_key;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot;

namespace {

platform::async::Runtime& history_runtime(const ClaudeHostOptions& options) {
    return platform::async::Runtime::or_global(options.runtime);
}

} // namespace

// The lookups run in order and the first failure is returned as it is. The binding needs the pool,
// so the pool is moved into the result only after that call has finished.
Task<Result<BoundHistory>> bound_history(AppPtr app, std::string app_session_id, ClaudeHostOptions options) {
    auto session = co_await dispatch::session(app, app_session_id);
    if (!session) co_return Err(std::move(session).error());
    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    auto native = co_await runtime::storage::binding(*database, app_session_id, options.runtime);
    if (!native) co_return Err(std::move(native).error());
    co_return BoundHistory{std::move(*session), std::move(*database), std::move(*native)};
}

Task<Result<LiveTimelineOverlayWireSnapshot>> overlay_of(AppPtr app, std::string app_session_id,
                                                                 std::string target, ClaudeHostOptions options) {
    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    // The database read runs as a blocking task so that it does not hold up the coroutine's own
    // thread. The closure owns the repository and both ids.
    auto loaded = co_await platform::async::spawn_blocking(
        history_runtime(options),
        [repository = LiveTimelineOverlayRepository(std::move(*database)), app_session_id = std::move(app_session_id),
         target = std::move(target)]() -> Result<LiveTimelineOverlayWireSnapshot> {
            auto snapshot = TRY(repository.load(app_session_id, target));
            return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(snapshot));
        });
    co_return loaded;
}

// The agent id wins over the id passed in, so one function gives two keys. With agent "a1" both
// the transcript key and the overlay target are "a1"; without an agent, the native id gives the
// transcript key and the app session id gives the overlay target.
std::string Target::overlay(std::string_view session_id) const {
    return agent_id ? *agent_id : std::string(session_id);
}

json page_request(std::string_view cwd, std::string_view native_session_id, const std::optional<std::string>& agent_id,
                  const std::optional<std::string>& before, std::uint64_t limit) {
    // nlohmann::json keeps object keys sorted, so the text lists them in byte order.
    json request = json::object();
    request["method"] = agent_id ? "subagentHistory" : "history";
    request["cwd"] = std::string(cwd);
    request["sessionId"] = std::string(native_session_id);
    if (agent_id) request["agentId"] = *agent_id;
    request["limit"] = limit;
    if (before) request["before"] = *before;
    return request;
}

// The pointer leads into `answer`, so the answer must outlive it. An empty array is accepted; a
// missing or non-array member is an error.
Result<const json*> page_messages(const json& answer) {
    if (answer.is_object()) {
        if (auto messages = answer.find("messages"); messages != answer.end() && messages->is_array()) {
            return &*messages;
        }
    }
    return Err(AppError::external_service_error(std::string(kHistoryHasNoMessages)));
}

// Accepts 1 to 64 ASCII letters or digits: 64 characters pass, 65 fail, and so does "a-1". The
// spelled-out ranges keep the result independent of the locale.
Result<void> validate_agent_id(std::string_view agent_id) {
    const bool valid = !agent_id.empty() && agent_id.size() <= 64 && std::ranges::all_of(agent_id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!valid) return Err(AppError::validation_error(std::string(kSubagentIdInvalid)));
    return {};
}

// Falls back to 0 for anything but a non-negative integer: 40 gives 40, while -3, 40.0 and "40"
// give 0.
std::uint64_t page_start(const json& answer) {
    if (!answer.is_object()) return 0;
    const auto start = answer.find("start");
    if (start == answer.end()) return 0;
    if (start->is_number_unsigned()) return start->get<std::uint64_t>();
    if (start->is_number_integer() && start->get<std::int64_t>() >= 0) return start->get<std::uint64_t>();
    return 0;
}

// Only a JSON true counts; a missing key, 1 or "true" reads as false, so a malformed flag does not
// fail the load.
bool answer_flag(const json& answer, std::string_view key) {
    if (!answer.is_object()) return false;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_boolean() && found->get<bool>();
}

Result<ProjectedPage> project(const AppPtr& app, const ::tovalo::runtime::Session& session,
                              const std::optional<std::string>& agent_id, std::string_view transcript_key,
                              const json& answer, const projection::Operations& operations, Links links) {
    const json* messages = TRY(page_messages(answer));
    projection::Projection start;
    start.subagent = agent_id.has_value();
    start.storage = chat::presentation::content::files::path_resolver::SessionStorage::of_session(app.get(), session.id);
    const auto tool_calls = answer.find("toolCalls");
    projection::Projection page = std::move(start).with_links(std::move(links)).with_transcript(transcript_key)
                                      .with_tool_calls(tool_calls == answer.end() ? json(nullptr) : *tool_calls,
                                                       session.created_at);
    const std::uint64_t first = page_start(answer);
    // Ordinals count from the answer's "start", not from 0: with "start" 40 and three messages
    // they are 40, 41 and 42. The row count restarts at 0 for each message.
    for (std::size_t i = 0; i < messages->size(); ++i) {
        page.message_ordinal = first + i;
        page.message_row_count = 0;
        page.message((*messages)[i], operations, session.created_at);
    }
    std::unordered_set<std::string> later;
    if (const auto listed = answer.find("laterToolResults"); listed != answer.end() && listed->is_array()) {
        for (const auto& id : *listed) {
            if (id.is_string()) later.insert(id.get<std::string>());
        }
    }
    // Dropping rows shifts the ones behind them, so the map from id to index is rebuilt before
    // blocks() runs. If the row at index 1 of three goes, the last row's index changes from 2 to
    // 1. With no listed ids the map still fits and is left alone.
    if (!later.empty()) {
        projection::Projection::omit_completed_calls(page.rows, later);
        page.positions.clear();
        for (std::size_t i = 0; i < page.rows.size(); ++i) page.positions.insert_or_assign(page.rows[i].id, i);
    }
    std::optional<std::string> directory = session.project_directory;
    return ProjectedPage{page.blocks(std::nullopt, directory), messages->size()};
}

Task<Result<ChatTimelinePageResult>> page_before(AppPtr app, std::string app_session_id,
                                                 std::optional<std::string> agent_id, std::string before_cursor,
                                                 std::string expected_boundary_token, std::uint64_t page_size,
                                                 ClaudeHostOptions options) {
    auto bound = co_await bound_history(app, app_session_id, options);
    if (!bound) co_return Err(std::move(bound).error());
    auto& [session, database, native] = *bound;
    const Target target{agent_id};
    const std::string transcript_key = target.overlay(native);
    // The token must be the transcript key that latest_window handed out. If the session has since
    // been bound to another native conversation, a main-conversation request ends in a conflict
    // before any page is read.
    if (expected_boundary_token != transcript_key) {
        co_return Err(AppError::conflict(std::string(kHistoryTargetChanged)));
    }
    auto request = cursor::HistoryCursor::decode(before_cursor, transcript_key);
    if (!request) co_return Err(std::move(request).error());

    auto page = co_await read_with_links(app, session.project_directory, native, app_session_id, agent_id,
                                         request->before, page_size, options);
    if (!page) co_return Err(std::move(page).error());
    auto operations = co_await runtime::storage::operations(database, app_session_id, options.runtime);
    if (!operations) co_return Err(std::move(operations).error());
    const json& answer = *page->first;
    auto projected = project(app, session, agent_id, transcript_key, answer, *operations, std::move(page->second));
    if (!projected) co_return Err(std::move(projected).error());

    std::vector<std::string> keys;
    keys.reserve(projected->rows.size() + 1);
    for (const auto& row : projected->rows) keys.push_back(timeline_block_identity_key(row));
    // Cannot overflow, since decode refuses the largest value. The first older page turns 0 into
    // 1.
    const std::uint64_t revision = request->revision + 1;
    // An empty page keeps the old anchor, so paging can go on past messages that yield no rows. It
    // also means that encode gets an anchor here in either case and cannot fail for lack of one.
    auto next = cursor::HistoryCursor::encode(transcript_key, answer, keys.empty() ? request->anchor : keys.front(),
                                              revision);
    if (!next) co_return Err(std::move(next).error());
    // Added after the cursor is made, since the empty test above must see this page's rows alone.
    // If the page holds A and B and the client's oldest row is C, the list becomes A, B, C and the
    // next cursor is anchored at A.
    keys.push_back(request->anchor);

    // The overlay is looked up by app session id, or by agent id for a subagent, whereas the
    // transcript key above falls back to the native id.
    auto overlay = co_await overlay_of(app, app_session_id, target.overlay(app_session_id), options);
    if (!overlay) co_return Err(std::move(overlay).error());

    ChatTimelinePageResult result;
    result.boundary_token = std::move(expected_boundary_token);
    result.loaded_entries = projected->messages;
    result.has_older_entries = answer_flag(answer, "hasOlder");
    result.oldest_cursor = std::move(*next);
    result.boundary_block_keys = {request->anchor};
    result.ordered_block_keys = std::move(keys);
    result.prepend_blocks = std::move(projected->rows);
    result.reload_required = answer_flag(answer, "reloadRequired");
    result.window_revision = revision;
    result.live_overlay = std::move(*overlay);
    co_return result;
}

Task<Result<ChatLoadResult>> load_timeline(AppPtr app, std::string app_session_id, std::optional<std::string> agent_id,
                                           std::uint64_t page_size, ClaudeHostOptions options) {
    auto bound = co_await bound_history(app, app_session_id, options);
    if (!bound) co_return Err(std::move(bound).error());
    auto& [session, database, native] = *bound;
    auto page = co_await read_with_links(app, session.project_directory, native, app_session_id, agent_id,
                                         std::nullopt, page_size, options);
    if (!page) co_return Err(std::move(page).error());
    auto operations = co_await runtime::storage::operations(database, app_session_id, options.runtime);
    if (!operations) co_return Err(std::move(operations).error());
    auto window = co_await latest_window(app, std::move(app_session_id), std::move(session), std::move(native),
                                         std::move(agent_id), std::move(page->first), std::move(*operations),
                                         std::move(page->second), options);
    co_return window;
}

Task<Result<ChatLoadResult>> latest_window(AppPtr app, std::string app_session_id, ::tovalo::runtime::Session session,
                                           std::string native_session_id, std::optional<std::string> agent_id,
                                           SharedAnswer answer, projection::Operations operations, Links links,
                                           ClaudeHostOptions options) {
    const Target target{agent_id};
    const std::string transcript_key = target.overlay(native_session_id);
    auto projected = project(app, session, agent_id, transcript_key, *answer, operations, std::move(links));
    if (!projected) co_return Err(std::move(projected).error());
    std::optional<std::string> anchor;
    // The key must be taken before the rows are moved into the merge below. An empty page leaves
    // the anchor unset: without a "before" in the answer there is simply no cursor, but with one
    // encode returns an error and the load ends.
    if (!projected->rows.empty()) anchor = timeline_block_identity_key(projected->rows.front());
    auto oldest = cursor::HistoryCursor::encode(transcript_key, *answer, std::move(anchor), 0);
    if (!oldest) co_return Err(std::move(oldest).error());

    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    auto reconciled = co_await chat::runs::live_timeline::overlay::recording::reduction::
        reconcile_live_timeline_overlay_for_current_run(app, LiveTimelineOverlayRepository(std::move(*database)),
                                                        app_session_id, target.overlay(app_session_id),
                                                        projected->rows);
    if (!reconciled) co_return Err(std::move(reconciled).error());
    // Stays unset when no run is active. The repair call reads the overlay's blocks, so it has to
    // come before the overlay is moved into the result.
    std::optional<std::string> active_run_id;
    if (reconciled->active_run) active_run_id = reconciled->active_run->run_id;
    settlement::repair_ended_runs(app, app_session_id, reconciled->overlay.blocks, active_run_id);
    auto merged = chat::runs::live_timeline::overlay::merging::project_active_run_status(std::move(projected->rows),
                                                                                         reconciled->active_run);

    ChatLoadResult result;
    // page_before expects this value back as its boundary token. For a subagent both fields hold
    // the agent id.
    result.boundary_token = transcript_key;
    result.native_session_id = transcript_key;
    // An answer flagged "missing" is no error here: it still yields a full result, only with the
    // state Empty. A page that merely has no rows stays Ready.
    result.load_state = answer_flag(*answer, "missing") ? chat::contracts::ChatLoadState::Empty
                                                         : chat::contracts::ChatLoadState::Ready;
    result.storage_format = chat::contracts::ChatStorageFormat::Native;
    result.loaded_entries = projected->messages;
    result.has_older_entries = answer_flag(*answer, "hasOlder");
    result.oldest_cursor = std::move(*oldest);
    result.timeline = std::move(merged.rows);
    result.live_overlay = std::move(reconciled->overlay);
    // The run is taken from the merge, not from the reconcile step, so the result reports the run
    // that the merge returned along with its rows.
    if (merged.active_run) {
        result.active_run = chat::contracts::ChatActiveRun{merged.active_run->app_session_id, merged.active_run->run_id,
                                                           merged.active_run->started_at_ms,
                                                           merged.active_run->updated_at_ms};
    }
    co_return result;
}

} // namespace tovalo::agents::claude::history
