/*
 * Turns one history page, whose envelopes arrive newest first, into timeline entries ordered
 * oldest first. Callers read the turn summaries first, because the conversion looks up each
 * envelope's turn in that map to decide whether a start marker, an outcome marker or the turn's
 * metadata belongs there. Each envelope becomes zero or more rows that share its ordinal and
 * differ by position, and the markers take positions around those rows. A single malformed
 * envelope or summary fails the whole call, so no partly built page is returned.
 */
#include "agents/codex/history/timeline/protocol/projection.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tovalo::agents::codex::history::timeline::protocol::projection {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::TimelineSourceOrder;
namespace members = app_server::json_members;
namespace thread_items_live = items::thread_items::live;

namespace {

// Every rejection of page content in these functions goes through here, so malformed data reaches
// callers as an external service error.
AppError page_error(std::string message) { return AppError::external_service_error(std::move(message)); }

// Null and blank text both count as missing, so an id made only of spaces leads to an error or a
// fallback id just as an absent one does.
bool page_has_content(const std::string* text) { return text != nullptr && !utils::text::is_blank(*text); }

bool page_has_content(const std::optional<std::string>& text) { return text && !utils::text::is_blank(*text); }

// Saturates instead of wrapping: 4294967296 becomes 4294967295, whereas a plain cast would give 0
// and move a late row to the front of its envelope.
std::uint32_t page_position(std::uint64_t position) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(position, std::numeric_limits<std::uint32_t>::max()));
}

// Serves both visible notices and markers. Markers pass an empty title and set `marker_kind` on
// the returned entry's `activity` afterwards.
ChatTimelineEntry page_notice(std::string id, std::int64_t time, std::string title, std::optional<std::string> detail,
                              std::optional<std::string> body) {
    return rows::text::activity_entries::build_activity_entry_with_metadata(
        std::move(id), time, ChatTimelineActivityKind::Event, std::move(title), std::move(detail), std::move(body),
        std::nullopt, std::nullopt, std::nullopt);
}

// A checked view of one envelope. The pointers borrow from the page's JSON, which must stay alive
// and unchanged while this is in use.
struct PageEnvelope {
    // Not null once `read_page_envelope` has succeeded, so later code dereferences it without a
    // check.
    const std::string* turn_id = nullptr;
    std::int64_t created_at_ms = 0;
    // Becomes the source order of the envelope's rows, and is compared with the ordinals in the
    // turn summary to place markers.
    std::uint64_t ordinal = 0;
    const nlohmann::json* item = nullptr;
    const nlohmann::json* unsupported = nullptr;  // an object, exactly when `item` is null
    // Owned rather than borrowed, because it may be a composed id. It is what the summary's start
    // and terminal item ids are matched against.
    std::string identity;
};

Result<PageEnvelope> read_page_envelope(const nlohmann::json& envelope) {
    PageEnvelope out;
    out.turn_id = members::string_member(envelope, "turnId");
    if (!page_has_content(out.turn_id)) return Err(page_error("thread/items/list entry has no valid turnId"));
    const auto created = members::i64_member(envelope, "createdAtMs");
    if (!created) return Err(page_error("thread/items/list entry has no valid createdAtMs"));
    out.created_at_ms = *created;
    const nlohmann::json* ordinal = members::member(envelope, "updatedAtOrdinal");
    // The empty result only gives the conditional a value when the member is missing. The next
    // line tests the pointer first, so that placeholder is not consulted.
    auto ordinal_value = ordinal ? platform::json::read_u64(*ordinal) : Result<std::uint64_t>();
    if (ordinal == nullptr || !ordinal_value) return Err(page_error("thread/items/list entry has no valid updatedAtOrdinal"));
    out.ordinal = *ordinal_value;

    const nlohmann::json* item = members::member(envelope, "item");
    const nlohmann::json* unsupported = members::member(envelope, "unsupportedItem");
    // An `unsupportedItem` that is not an object counts as absent. Next to an `item` it is
    // ignored; on its own it makes the envelope fail the check below.
    if (unsupported != nullptr && !unsupported->is_object()) unsupported = nullptr;
    // Equal truth values mean both or neither are present. Past this check exactly one pointer is
    // set, which the row builder relies on when it dereferences `item`.
    if ((item != nullptr) == (unsupported != nullptr)) {
        return Err(page_error("thread/items/list entry must contain exactly one of item or unsupportedItem"));
    }
    out.item = item;
    out.unsupported = unsupported;

    // The last branch is reached only when `unsupported` is null, and then `item` is known to be
    // set.
    const nlohmann::json& identity_source =
        item != nullptr && item->is_object() && item->contains("id") ? *item : unsupported ? *unsupported : *item;
    const std::string* id = members::string_member(identity_source, "id");
    // Without a usable id, turn "t1" at time 1000 with ordinal 7 gets the identity "t1-1000-7".
    out.identity = page_has_content(id) ? *id
                                        : fmt::format("{}-{}-{}", *out.turn_id, out.created_at_ms, out.ordinal);
    return out;
}

// The envelope's own rows (without markers).
std::vector<ChatTimelineEntry> page_envelope_entries(const PageEnvelope& envelope,
                                                     const std::optional<std::string>& thread_id) {
    std::vector<ChatTimelineEntry> entries;
    // Composed the same way as the identity fallback, so a row without an item id still gets the
    // same id each time the same envelope is read.
    const std::string fallback = fmt::format("{}-{}-{}", *envelope.turn_id, envelope.created_at_ms, envelope.ordinal);
    // Items the server marks as unsupported skip projection and become one notice that names their
    // kind.
    if (envelope.unsupported != nullptr) {
        const std::string* id = members::string_member(*envelope.unsupported, "id");
        const std::string* kind = members::string_member(*envelope.unsupported, "kind");
        entries.push_back(page_notice(
            page_has_content(id) ? fmt::format("unsupported-history-item-{}", *id) : fmt::format("unsupported-{}", fallback),
            envelope.created_at_ms, "Unsupported history item",
            fmt::format("Codex item type: {}", page_has_content(kind) ? *kind : std::string("unknown")),
            "This item is retained in the timeline, but this desktop build cannot render its full content."));
        return entries;
    }
    auto projected = thread_items_live::project_app_server_history_item(thread_id, *envelope.turn_id,
                                                                        envelope.created_at_ms, envelope.ordinal,
                                                                        *envelope.item);
    using Outcome = thread_items_live::HistoryItemProjection::Outcome;
    if (projected.outcome == Outcome::Entries) return std::move(projected.entries);
    // A hidden item gives no rows but is not an error. Its envelope can still anchor a start or
    // outcome marker.
    if (projected.outcome == Outcome::Hidden) return entries;
    // Any other outcome yields a visible notice, so an item the projection does not handle still
    // leaves a trace in the timeline.
    const std::string* id = members::string_member(*envelope.item, "id");
    const std::string* type = members::string_member(*envelope.item, "type");
    entries.push_back(page_notice(
        fmt::format("unprojected-history-item-{}", page_has_content(id) ? *id : fallback), envelope.created_at_ms,
        "Unprojected history item",
        fmt::format("Codex item type: {}", page_has_content(type) ? *type : std::string("unknown")),
        "This item was received from Codex but has no desktop timeline projection."));
    return entries;
}

// Expects a turn that has ended. The status picks both the marker kind and the id prefix, and the
// turn id completes the marker's id.
Result<ChatTimelineEntry> page_outcome_marker(const ProtocolTurnSummary& summary, const PageEnvelope& envelope,
                                              std::uint64_t position) {
    const std::string& status = summary.status;
    std::string id;
    ChatTimelineActivityMarkerKind kind{};
    if (status == "completed") {
        id = fmt::format("evt-task-complete::{}", summary.turn_id);
        kind = ChatTimelineActivityMarkerKind::TaskCompleted;
    } else if (status == "failed") {
        id = fmt::format("evt-task-failed::{}", summary.turn_id);
        kind = ChatTimelineActivityMarkerKind::TaskFailed;
    } else if (status == "interrupted" && summary.abort_reason == std::optional<std::string>("interrupted")) {
        id = fmt::format("evt-task-cancelled::{}", summary.turn_id);
        kind = ChatTimelineActivityMarkerKind::TaskCancelled;
    } else if (status == "interrupted") {
        // Covers an interrupted turn whose abort reason is missing or is anything other than
        // "interrupted".
        id = fmt::format("evt-turn-aborted::{}", summary.turn_id);
        kind = ChatTimelineActivityMarkerKind::TurnAborted;
    } else {
        // Reached when a running turn carries a terminal anchor that matches this envelope.
        // `protocol_turn_summaries` refuses such a summary, so this guards maps built another way.
        return Err(page_error(
            fmt::format("thread/items/list tried to create a run outcome marker for status '{}'", status)));
    }
    std::optional<std::string> detail;
    // The error text is taken whatever the status is, and a blank message leaves the marker
    // without detail.
    if (summary.error) {
        const std::string_view message = utils::text::trim(summary.error->message);
        if (!message.empty()) detail = std::string(message);
    }
    // The marker is never dated before the item it follows: completion at 900 with an item created
    // at 1000 gives 1000.
    const std::int64_t time = summary.completed_at_ms ? std::max(*summary.completed_at_ms, envelope.created_at_ms)
                                                      : envelope.created_at_ms;
    auto marker = page_notice(std::move(id), time, std::string(), std::move(detail), std::nullopt);
    marker.activity->marker_kind = kind;
    // Shares the ordinal of the terminal item, so only the position places it after that item's
    // rows.
    marker.source_order = TimelineSourceOrder::positioned(true, envelope.ordinal, page_position(position));
    // `summary_turn` leaves the duration unset, so it is added here for the outcome marker alone.
    auto turn = summary_turn(summary);
    // A negative duration never passes the summary checks.
    if (summary.duration_ms) turn.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(*summary.duration_ms, 0));
    marker.turn = std::move(turn);
    return marker;
}

} // namespace

chat::contracts::ChatTimelineTurn summary_turn(const ProtocolTurnSummary& summary) {
    chat::contracts::ChatTimelineTurn turn;
    // Copied untrimmed, unlike the fields below, so it still equals the id the envelopes carry.
    turn.turn_id = summary.turn_id;
    auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        const std::string_view value = utils::text::trim(*text);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    };
    turn.model = trimmed(summary.model);
    turn.reasoning_effort = trimmed(summary.reasoning_effort);
    return turn;
}

// Collects the distinct turns of the page, validates each summary on its own, then requires the
// two sets of turn ids to be equal.
Result<ProtocolTurnSummaryMap> protocol_turn_summaries(const nlohmann::json& page, const nlohmann::json& data) {
    const nlohmann::json* array = members::member(page, "turnSummaries");
    if (array == nullptr || !array->is_array()) return Err(page_error("thread/items/list returned no turnSummaries array"));

    std::unordered_set<std::string> page_turns;
    if (data.is_array()) {
        for (const auto& envelope : data) {
            const std::string* turn_id = members::string_member(envelope, "turnId");
            // Skipped before the check, so these envelopes ask for no summary. A summary sent for
            // this id would make the final comparison fail.
            if (turn_id != nullptr && *turn_id == kThreadHistoryTurnId) continue;
            if (!page_has_content(turn_id)) return Err(page_error("thread/items/list entry has no valid turnId"));
            page_turns.insert(*turn_id);
        }
    }

    ProtocolTurnSummaryMap summaries;
    for (const auto& element : *array) {
        auto read = read_protocol_turn_summary(element);
        if (!read) {
            return Err(page_error(
                fmt::format("thread/items/list returned an invalid turn summary: {}", read.error().detail())));
        }
        ProtocolTurnSummary& summary = *read;
        if (utils::text::is_blank(summary.turn_id)) {
            return Err(page_error("thread/items/list returned a turn summary without a turnId"));
        }
        // The start anchor is required in every status, running turns included.
        if (utils::text::is_blank(summary.start_item_id)) {
            return Err(page_error(
                fmt::format("thread/items/list returned no start item anchor for turn '{}'", summary.turn_id)));
        }
        const bool terminal = summary.status == "completed" || summary.status == "failed" ||
                              summary.status == "interrupted";
        if (!terminal && summary.status != "inProgress") {
            return Err(page_error(
                fmt::format("thread/items/list returned unsupported turn status '{}'", summary.status)));
        }
        const bool has_terminal_item = page_has_content(summary.terminal_item_id);
        const bool has_terminal_ordinal = summary.terminal_item_updated_at_ordinal.has_value();
        // An ended turn needs both the item id and the ordinal, because the outcome marker is
        // placed only where both match. A running turn that has both contradicts its own status.
        if ((terminal && !(has_terminal_item && has_terminal_ordinal)) ||
            (!terminal && has_terminal_item && has_terminal_ordinal)) {
            return Err(page_error(fmt::format(
                "thread/items/list returned an incomplete run-outcome anchor for turn '{}'", summary.turn_id)));
        }
        if (summary.duration_ms && *summary.duration_ms < 0) {
            return Err(page_error(
                fmt::format("thread/items/list returned a negative duration for turn '{}'", summary.turn_id)));
        }
        // Copied before the summary is moved into the map, so the stored value keeps its own
        // `turn_id`.
        std::string key = summary.turn_id;
        if (!summaries.emplace(std::move(key), std::move(summary)).second) {
            return Err(page_error("thread/items/list returned duplicate turn summaries"));
        }
    }

    // Both tests are needed. For page turns {a, b}, summaries {a, c} have the right size but lack
    // b, while {a, b, c} contain every turn but have one too many.
    const bool same_turns = summaries.size() == page_turns.size() &&
                            std::ranges::all_of(page_turns, [&](const std::string& turn) {
                                return summaries.contains(turn);
                            });
    if (!same_turns) return Err(page_error("thread/items/list turn summaries do not match the page turn ids"));
    return summaries;
}

Result<std::vector<ChatTimelineEntry>> timeline_entries_from_protocol_items(
    const nlohmann::json& data, const std::optional<std::string>& thread_id, const ProtocolTurnSummaryMap& summaries) {
    std::vector<ChatTimelineEntry> out;
    if (!data.is_array()) return out;
    // Walking backwards turns the newest-first page into oldest-first output without sorting.
    for (auto it = data.rbegin(); it != data.rend(); ++it) {
        auto envelope = read_page_envelope(*it);
        if (!envelope) return Err(std::move(envelope).error());
        auto entries = page_envelope_entries(*envelope, thread_id);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Replaces whatever time and order the projection set, so all rows of an envelope
            // share its creation time and ordinal and are numbered from 0.
            entries[i].timestamp = envelope->created_at_ms;
            entries[i].source_order = TimelineSourceOrder::positioned(true, envelope->ordinal, page_position(i));
        }
        // Rows outside any turn are finished here, before the summary lookup that would fail for
        // them.
        if (*envelope->turn_id == kThreadHistoryTurnId) {
            std::ranges::move(entries, std::back_inserter(out));
            continue;
        }
        const auto found = summaries.find(*envelope->turn_id);
        if (found == summaries.end()) {
            return Err(page_error(
                fmt::format("thread/items/list returned no turn summary for turn '{}'", *envelope->turn_id)));
        }
        const ProtocolTurnSummary& summary = found->second;
        const std::string* item_type =
            envelope->item != nullptr ? members::string_member(*envelope->item, "type") : nullptr;
        // Decides the side of the start marker: after the rows of a user message, before the rows
        // of any other item.
        const bool user_message = item_type != nullptr && *item_type == "userMessage";
        const std::uint64_t n = entries.size();

        std::optional<ChatTimelineEntry> start_marker;
        // Identity and ordinal must both match, so an envelope with the same item id but another
        // ordinal gets no marker. A turn without a start time gets none either.
        if (summary.started_at_ms && envelope->identity == summary.start_item_id &&
            envelope->ordinal == summary.start_item_updated_at_ordinal) {
            start_marker = page_notice(fmt::format("evt-task-started::{}", summary.turn_id), envelope->created_at_ms,
                                       std::string(), std::nullopt, std::nullopt);
            start_marker->activity->marker_kind = ChatTimelineActivityMarkerKind::TaskStarted;
            // With a two-row user message the marker takes position 2, after rows 0 and 1. For
            // other items it takes 0, and the rows are shifted further down.
            start_marker->source_order = TimelineSourceOrder::positioned(true, summary.start_item_updated_at_ordinal,
                                                                         page_position(user_message ? n : 0));
        }

        // Model and effort go only to the agent reply the summary names, which may sit in a
        // different envelope from either marker.
        if (summary.metadata_anchor_item_id) {
            for (auto& entry : entries) {
                if (entry.kind == chat::contracts::ChatTimelineEntryKind::AgentReply &&
                    entry.item_id == summary.metadata_anchor_item_id) {
                    entry.turn = summary_turn(summary);
                }
            }
        }

        // Frees position 0 for the marker: rows 0 and 1 become 1 and 2. Without the shift, the
        // marker and the first row would have equal source orders.
        if (start_marker && !user_message) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                entries[i].source_order = TimelineSourceOrder::positioned(true, envelope->ordinal, page_position(i + 1));
            }
        }

        std::optional<ChatTimelineEntry> outcome_marker;
        if (summary.terminal_item_id && *summary.terminal_item_id == envelope->identity &&
            summary.terminal_item_updated_at_ordinal && *summary.terminal_item_updated_at_ordinal == envelope->ordinal) {
            // Comes after everything else in the envelope. Two rows plus a start marker occupy 0
            // to 2, so the outcome gets 3; without a start marker it gets 2.
            auto marker = page_outcome_marker(summary, *envelope, (start_marker ? 1 : 0) + n);
            if (!marker) return Err(std::move(marker).error());
            outcome_marker = std::move(*marker);
        }

        // The append order repeats the positions assigned above, since nothing sorts the list
        // afterwards. Change the two together.
        if (start_marker && !user_message) out.push_back(std::move(*start_marker));
        std::ranges::move(entries, std::back_inserter(out));
        if (start_marker && user_message) out.push_back(std::move(*start_marker));
        if (outcome_marker) out.push_back(std::move(*outcome_marker));
    }
    return out;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::projection
