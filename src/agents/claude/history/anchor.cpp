/*
 * Opens a Claude timeline at a given place instead of at its end. load_anchored drives the work:
 * place turns the anchor into something the host can search for, or into a notice; open_at asks
 * the host for the messages around it, and answer sorts the reply into four cases. The result is a
 * window with newer rows after it, the newest window, or the newest window with a notice that says
 * why the anchor could not be shown. The host stays open until the saved subagents are read, and
 * is then closed.
 */
#include "agents/claude/history/anchor.hpp"

#include "agents/claude/history/cursor.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "agents/claude/transcript_host.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/session_messages/stored/lookups.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::claude::history::anchor {

using platform::async::Task;
using nlohmann::json;
using chat::presentation::messages::anchor::ChatTimelineAnchor;
namespace page = chat::presentation::models::timeline_blocks::page;

namespace {

// Bounds for ids taken from row keys, checked before an id is put into a host request.
constexpr std::size_t kAnchorIdMaxBytes = 128;
constexpr std::size_t kAnchorUuidBytes = 36;

// Accepts ASCII letters, digits, '-' and '_' only, tested by range so that the locale has no say.
// An empty id fails.
bool anchor_valid_id(std::string_view id) {
    return !id.empty() && id.size() <= kAnchorIdMaxBytes && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The length test comes on top of parsing because it admits only the 36-character form with
// hyphens. The same UUID written as 32 bare digits is refused.
bool anchor_is_uuid(std::string_view id) {
    return id.size() == kAnchorUuidBytes && utils::ids::parse_uuid(id).has_value();
}

// The row notice for a row named by type and id, else the message notice.
std::string anchor_missing_notice(const ChatAnchorRow& row) {
    if (std::holds_alternative<ChatTimelineRowKey>(row.value)) return std::string(page::kRowNotInHistory);
    return std::string(kMessageNotInSavedHistory);
}

// The "uuid" text of the last message, when there is one.
std::optional<std::string> anchor_last_uuid(const json& messages) {
    if (messages.empty()) return std::nullopt;
    // Only the last message counts, with no search further back: its uuid marks where the window
    // ends and where the next newer page has to start.
    const json& last = messages.back();
    if (!last.is_object()) return std::nullopt;
    const auto uuid = last.find("uuid");
    if (uuid == last.end() || !uuid->is_string()) return std::nullopt;
    return uuid->get<std::string>();
}

// Answers with a number that is a non-negative integer, else none.
std::optional<std::uint64_t> anchor_count(const json& answer, std::string_view key) {
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find(key);
    if (found == answer.end()) return std::nullopt;
    // The JSON library stores integers as signed or unsigned depending on how the value was made,
    // so both are accepted. 7 is read either way, while -1 and 7.0 give none.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
    return std::nullopt;
}

// The window of a found answer, built while the host is still open (the
// saved subagents are read through it).
Task<Result<Opened>> anchor_window(AppPtr app, const TranscriptHost& host, LoadTarget target, Place place,
                                   Answer kind, json answer, projection::Operations operations,
                                   ClaudeHostOptions options) {
    auto messages = page_messages(answer);
    if (!messages) co_return Err(std::move(messages).error());
    const auto last_uuid = anchor_last_uuid(**messages);
    if (!last_uuid) {
        // The decided form: an empty page with older rows, not the answer's
        // rows, which would show the rows around the anchor as the newest.
        auto newest = co_await newest_rows(app, std::move(target), std::move(operations), std::nullopt, options);
        if (!newest) co_return Err(std::move(newest).error());
        co_return Opened{Opened::Window{std::move(*newest)}};
    }
    auto saved = co_await subagents::saved(host, target.session.project_directory, target.native_session_id);
    if (!saved) co_return Err(std::move(saved).error());
    const auto clock = co_await platform::async::current_clock();
    auto links = subagents::links(
        subagents::fleet_of(target.app_session_id, std::move(*saved), subagents::live::epoch_ms(*clock)));

    // Nothing newer remains beyond this answer, so it is shown as the newest window. The answer
    // and the links are moved into that path, which is why it returns before the code below uses
    // them.
    if (kind == Answer::ReachesEnd) {
        auto newest = co_await newest_rows(app, std::move(target), std::move(operations),
                                           std::pair{std::move(answer), std::move(links)}, options);
        if (!newest) co_return Err(std::move(newest).error());
        co_return Opened{Opened::Window{std::move(*newest)}};
    }
    // The overlay is fetched here because past_window is not a coroutine and cannot wait for it.
    auto overlay = co_await overlay_of(app, target.app_session_id, Target{target.agent_id}.overlay(target.app_session_id),
                                       options);
    if (!overlay) co_return Err(std::move(overlay).error());
    auto window = past_window(app, target, answer, operations, std::move(links), std::move(*overlay), *last_uuid);
    if (!window) co_return Err(std::move(window).error());
    // A place named by a row opens the window at that row. Continuing from a newer cursor has no
    // row, and the window is returned as it was built.
    if (auto row = place.row()) *window = page::open_at(std::move(*window), *row);
    co_return Opened{Opened::Window{std::make_unique<ChatLoadResult>(std::move(*window))}};
}

} // namespace

// None for an After place, which continues a page and names no row to open at.
std::optional<ChatAnchorRow> Place::row() const {
    if (const auto* row = std::get_if<Row>(&value)) return row->row;
    return std::nullopt;
}

// Translates a row key into what the host can look up. None means that the key leads to no usable
// id, and place then answers with a notice without asking the host.
std::optional<Spot> row_spot(const ChatTimelineRowKey& row, const projection::Operations& operations) {
    using Kind = projection::RowSource::Kind;
    const auto source = projection::row_source(row.type, row.id);
    switch (source.kind) {
    case Kind::Record:
        if (anchor_is_uuid(source.id)) return Spot{Spot::Uuid{source.id}};
        return std::nullopt;
    case Kind::AssistantMessage:
        if (anchor_valid_id(source.id)) return Spot{Spot::ApiMessageId{source.id}};
        return std::nullopt;
    case Kind::ToolUse:
        if (anchor_valid_id(source.id)) return Spot{Spot::ToolUseId{source.id}};
        return std::nullopt;
    case Kind::Operation:
        // Such a row carries the app's operation id, which the host is not asked about, so the
        // operation's native message id is sent instead. The search compares operation_id and not
        // the map key, and the first match decides: if its message id is not a UUID the answer is
        // none.
        for (const auto& [key, operation] : operations) {
            if (operation.operation_id != source.id) continue;
            if (anchor_is_uuid(operation.native_message_id)) return Spot{Spot::Uuid{operation.native_message_id}};
            return std::nullopt;
        }
        return std::nullopt;
    }
    // Reached only by a kind outside the listed ones; each case above returns by itself.
    return std::nullopt;
}

// Builds the request with exactly one member in "place", which tells the host how to search. A
// tool-use row with id "abc" gives {"toolUseId":"abc"}, and a newer cursor gives {"after":...}.
json around_request(std::string_view cwd, std::string_view native_session_id, const std::optional<std::string>& agent_id,
                    const Place& place, std::uint64_t limit) {
    json where = json::object();
    if (const auto* after = std::get_if<Place::After>(&place.value)) {
        where["after"] = after->uuid;
    } else {
        // Each kind of spot has its own line here. A kind added to Spot without one would still
        // compile and would send an empty "place".
        std::visit(
            [&where](const auto& spot) {
                using S = std::decay_t<decltype(spot)>;
                if constexpr (std::is_same_v<S, Spot::Uuid>) where["uuid"] = spot.id;
                if constexpr (std::is_same_v<S, Spot::ToolUseId>) where["toolUseId"] = spot.id;
                if constexpr (std::is_same_v<S, Spot::ApiMessageId>) where["apiMessageId"] = spot.id;
                if constexpr (std::is_same_v<S, Spot::AtOrAfter>) where["atOrAfter"] = spot.at;
                if constexpr (std::is_same_v<S, Spot::AtOrBefore>) where["atOrBefore"] = spot.at;
            },
            std::get<Place::Row>(place.value).spot.value);
    }
    // nlohmann::json keeps object keys sorted, so the text lists them in byte order.
    json request = json::object();
    request["method"] = "historyAround";
    request["cwd"] = std::string(cwd);
    request["sessionId"] = std::string(native_session_id);
    request["place"] = std::move(where);
    request["limit"] = limit;
    // Left out for the main timeline; its presence directs the request to one subagent.
    if (agent_id) request["agentId"] = *agent_id;
    return request;
}

// The order of the tests matters: "missing" overrides "found", and "newest" is looked at only for
// a found place. After that the counts decide. An end of 50 with a total of 80 has newer rows, and
// 80 of 80 reaches the end. A total without an end counts as having newer rows, while no total at
// all counts as reaching the end.
Answer answer(const json& value) {
    if (answer_flag(value, "missing")) return Answer::NotFound;
    if (!answer_flag(value, "found")) return Answer::NotFound;
    if (answer_flag(value, "newest")) return Answer::Newest;
    const auto end = anchor_count(value, "end");
    const auto total = anchor_count(value, "total");
    if (total && (!end || *end < *total)) return Answer::HasNewer;
    return Answer::ReachesEnd;
}

// Builds a window that stops short of the newest rows, with one cursor for paging back and one for
// paging forward.
Result<ChatLoadResult> past_window(const AppPtr& app, const LoadTarget& target, const json& answer,
                                   const projection::Operations& operations, Links links,
                                   LiveTimelineOverlayWireSnapshot overlay, const std::string& last_uuid) {
    const std::string transcript_key = target.transcript_key();
    auto projected =
        TRY(project(app, target.session, target.agent_id, transcript_key, answer, operations, std::move(links)));
    // The first row's key has to be taken before the rows are moved into the result below. With no
    // rows the older cursor is encoded without a key.
    std::optional<std::string> first;
    if (!projected.rows.empty()) {
        first = chat::presentation::models::timeline_blocks::timeline_block_identity_key(projected.rows.front());
    }
    auto older = TRY(cursor::HistoryCursor::encode(transcript_key, answer, std::move(first), 0));

    ChatLoadResult result;
    result.boundary_token = transcript_key;
    result.native_session_id = transcript_key;
    result.load_state = chat::contracts::ChatLoadState::Ready;
    result.storage_format = chat::contracts::ChatStorageFormat::Native;
    // Counts the messages that were read, not the rows made from them.
    result.loaded_entries = projected.messages;
    result.has_older_entries = answer_flag(answer, "hasOlder");
    result.oldest_cursor = std::move(older);
    result.timeline = std::move(projected.rows);
    result.live_overlay = std::move(overlay);
    // This cursor comes back through place, which compares its transcript key with the target's
    // and asks the host for what follows last_uuid.
    result.newer_cursor = ChatTimelineAnchor{ChatTimelineAnchor::Newer{transcript_key, last_uuid}}.encode();
    return result;
}

// Builds the newest window from a page already read, or from an empty one when none is given.
Task<Result<std::unique_ptr<ChatLoadResult>>> newest_rows(AppPtr app, LoadTarget target,
                                                          projection::Operations operations,
                                                          std::optional<std::pair<json, Links>> page,
                                                          ClaudeHostOptions options) {
    json answer = json{{"messages", json::array()}, {"start", 0}, {"hasOlder", true}, {"before", nullptr}};
    Links links;
    if (page) {
        answer = std::move(page->first);
        links = std::move(page->second);
    }
    auto window = co_await latest_window(app, std::move(target.app_session_id), std::move(target.session),
                                         std::move(target.native_session_id), std::move(target.agent_id),
                                         std::make_shared<const json>(std::move(answer)), std::move(operations),
                                         std::move(links), options);
    if (!window) co_return Err(std::move(window).error());
    co_return std::make_unique<ChatLoadResult>(std::move(*window));
}

// Loads the ordinary newest window and attaches the notice, so an anchor that cannot be shown
// still gives a usable timeline. If the load fails, its error is returned and the notice is
// dropped.
Task<Result<ChatLoadResult>> with_notice(AppPtr app, std::string app_session_id, std::optional<std::string> agent_id,
                                         std::uint64_t page_size, std::string notice, ClaudeHostOptions options) {
    auto window = co_await load_timeline(std::move(app), std::move(app_session_id), std::move(agent_id), page_size,
                                         options);
    if (!window) co_return Err(std::move(window).error());
    window->anchor_notice = std::move(notice);
    co_return window;
}

// Resolves an anchor in one of three ways: a place to ask the host for, a notice when the anchor
// is valid but leads to no message, or an error when it does not fit this timeline.
Task<Result<std::variant<Place, Notice>>> place(AppPtr app, LoadTarget target, ChatTimelinePlace anchor,
                                                projection::Operations operations, ClaudeHostOptions options) {
    using Placed = std::variant<Place, Notice>;
    if (const auto* row = std::get_if<ChatTimelineRowKey>(&anchor.value)) {
        auto spot = row_spot(*row, operations);
        if (!spot) co_return Placed{Notice{std::string(page::kRowNotInHistory)}};
        co_return Placed{Place{Place::Row{std::move(*spot), ChatAnchorRow{*row}}}};
    }
    const auto& timeline_anchor = std::get<ChatTimelineAnchor>(anchor.value);
    if (const auto* newer = std::get_if<ChatTimelineAnchor::Newer>(&timeline_anchor.value)) {
        // A cursor holds only for the transcript it was made from. If the target now has another
        // transcript, its uuid would mean nothing there, so this is a conflict and not a notice.
        if (newer->boundary != target.transcript_key()) {
            co_return Err(AppError::conflict(std::string(kHistoryTargetChanged)));
        }
        co_return Placed{Place{Place::After{newer->after}}};
    }
    // Anchors in time ask the host for the nearest message on one side of the moment. The anchor
    // itself is kept beside the spot, because page::open_at needs it later to pick the row.
    if (const auto* after = std::get_if<ChatTimelineAnchor::After>(&timeline_anchor.value)) {
        co_return Placed{Place{Place::Row{Spot{Spot::AtOrAfter{after->at}}, ChatAnchorRow{*after}}}};
    }
    if (const auto* before = std::get_if<ChatTimelineAnchor::Before>(&timeline_anchor.value)) {
        co_return Placed{Place{Place::Row{Spot{Spot::AtOrBefore{before->at}}, ChatAnchorRow{*before}}}};
    }
    const std::string base(utils::sessions::base_session_id(target.app_session_id));
    auto& runtime = platform::async::Runtime::or_global(options.runtime);
    if (const auto* sent = std::get_if<ChatTimelineAnchor::SessionMessageSent>(&timeline_anchor.value)) {
        if (target.agent_id) co_return Err(AppError::validation_error(std::string(kSessionMessageOpensMainTimeline)));
        // The stored lookup blocks, so it runs off the async threads. The lambda owns copies of
        // what it uses, as it runs while this coroutine is suspended.
        auto operation_id = co_await platform::async::spawn_blocking(runtime, [app, base, call = sent->call] {
            return chat::session_messages::stored::recipient_operation(*app, base, call);
        });
        if (!operation_id) co_return Err(std::move(operation_id).error());
        // The outer level was a failed lookup; the inner one means that the lookup worked and
        // found no record.
        if (!*operation_id) co_return Placed{Notice{std::string(kNoRecordOfMessage)}};
        // The store knows the operation by id, but its message id comes from the operations loaded
        // for this session. An operation recorded but not among them gets the "not yet" notice
        // instead of the "no record" one.
        for (const auto& [key, operation] : operations) {
            if (operation.operation_id == **operation_id) {
                co_return Placed{Place{Place::Row{Spot{Spot::Uuid{operation.native_message_id}}, ChatAnchorRow{*sent}}}};
            }
        }
        co_return Placed{Notice{std::string(kMessageNotInTimelineYet)}};
    }
    // The one kind of anchor left at this point. std::get throws for any other, so a new kind
    // needs its own branch above.
    const auto& received = std::get<ChatTimelineAnchor::SessionMessageReceived>(timeline_anchor.value);
    auto call = co_await platform::async::spawn_blocking(
        runtime, [app, base, operation = received.operation, thread = target.agent_id] {
            return chat::session_messages::stored::sender_call(*app, base, operation, thread);
        });
    if (!call) co_return Err(std::move(call).error());
    if (!*call) co_return Placed{Notice{std::string(kNoRecordOfMessage)}};
    // A received message is found from the sending side's tool call, so the spot is a tool-use id
    // and not a message uuid.
    co_return Placed{Place{Place::Row{Spot{Spot::ToolUseId{std::move(**call)}}, ChatAnchorRow{received}}}};
}

// Once the host is open, each outcome is stored in opened instead of being returned, so that
// control reaches the close at the end. An early co_return added in between would skip it.
Task<Result<Opened>> open_at(AppPtr app, LoadTarget target, Place place, std::uint64_t limit,
                             projection::Operations operations, ClaudeHostOptions options) {
    auto host = co_await TranscriptHost::open(app, options);
    if (!host) co_return Err(std::move(host).error());
    // Missing is the starting value, and a place that is not found leaves it untouched.
    Result<Opened> opened = Opened{Opened::Missing{}};
    auto read = co_await host->read(around_request(target.session.project_directory, target.native_session_id,
                                                   target.agent_id, place, limit));
    if (!read) {
        opened = Err(std::move(read).error());
    } else {
        switch (const Answer kind = answer(*read)) {
        case Answer::NotFound: break;
        case Answer::Newest:
            // The place lies in the newest window, so no window is built here; the caller loads
            // that window and opens it at this row.
            if (auto row = place.row()) opened = Opened{Opened::Found{std::move(*row)}};
            break;
        case Answer::HasNewer:
        case Answer::ReachesEnd:
            opened = co_await anchor_window(app, *host, std::move(target), std::move(place), kind, std::move(*read),
                                            std::move(operations), options);
            break;
        }
    }
    // Closing has to wait until anchor_window is done, since it reads the saved subagents through
    // the same host.
    co_await TranscriptHost::close(std::move(*host));
    co_return opened;
}

// Checks and gathers everything the anchor needs, resolves it, asks the host and turns each
// outcome into a load result. The steps depend on each other: the operations come from the bound
// database, and the place from the operations.
Task<Result<ChatLoadResult>> load_anchored(AppPtr app, std::string app_session_id, ChatTimelinePlace anchor,
                                           std::optional<std::string> subagent_id, std::uint64_t window_size,
                                           ClaudeHostOptions options) {
    std::optional<std::string> agent_id;
    if (subagent_id) {
        // The id is trimmed before it is checked, and the trimmed text is what is used from here
        // on, so an id of blanks is judged as an empty one.
        std::string trimmed(utils::text::trim(*subagent_id));
        auto valid = validate_agent_id(trimmed);
        if (!valid) co_return Err(std::move(valid).error());
        agent_id = std::move(trimmed);
    }
    auto bound = co_await bound_history(app, app_session_id, options);
    if (!bound) co_return Err(std::move(bound).error());
    auto operations = co_await runtime::storage::operations(bound->database, app_session_id, options.runtime);
    if (!operations) co_return Err(std::move(operations).error());
    LoadTarget target{app_session_id, std::move(bound->session), std::move(bound->native_session_id), agent_id};

    // The target and the operations are passed as copies because open_at needs both afterwards.
    auto placed = co_await place(app, target, std::move(anchor), *operations, options);
    if (!placed) co_return Err(std::move(placed).error());
    if (auto* notice = std::get_if<Notice>(&*placed)) {
        auto window = co_await with_notice(app, app_session_id, agent_id, window_size, std::move(notice->text), options);
        co_return window;
    }
    Place where = std::get<Place>(std::move(*placed));
    // Taken before the place is moved away, because the choice of notice at the end still needs
    // it.
    const std::optional<ChatAnchorRow> row = where.row();

    auto opened = co_await open_at(app, std::move(target), std::move(where), window_size, std::move(*operations),
                                   options);
    if (!opened) co_return Err(std::move(opened).error());
    if (auto* window = std::get_if<Opened::Window>(&opened->value)) co_return std::move(*window->result);
    if (auto* found = std::get_if<Opened::Found>(&opened->value)) {
        // The newest window is loaded the ordinary way, so it matches what opening without an
        // anchor shows, and is then positioned at the row.
        auto newest = co_await load_timeline(app, app_session_id, agent_id, window_size, options);
        if (!newest) co_return Err(std::move(newest).error());
        co_return page::open_at(std::move(*newest), found->row);
    }
    // Without a row the place came from a newer cursor. There is no row to name in a notice, and
    // newest rows would not continue the caller's page, so the call fails as a conflict.
    if (!row) co_return Err(AppError::conflict(std::string(kHistoryChanged)));
    auto window = co_await with_notice(app, app_session_id, agent_id, window_size, anchor_missing_notice(*row), options);
    co_return window;
}

} // namespace tovalo::agents::claude::history::anchor
