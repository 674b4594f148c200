/*
 * Marks a load result with the row it opens at and writes both kinds of result as JSON. One build
 * template per result type fills either the ordered tree, which to_ipc_body dumps as text, or the
 * sorted tree that into_value returns. The public functions take the result by value and give it
 * up to build, so a caller that moves its result in avoids a copy. open_at belongs before the
 * writing step, because the anchor members are read there.
 */
#include "chat/presentation/models/timeline_blocks/page/page.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <type_traits>
#include <utility>

namespace tovalo::chat::presentation::models::timeline_blocks::page {

namespace {

using contracts::writer::embed;
using contracts::writer::embed_list;
using platform::json::Json;
using platform::json::OrderedJson;

// An absent record becomes an explicit null, so the key stays in the answer.
template <class J, class T>
J nullable_record(const std::optional<T>& record) {
    return record ? embed<J>(*record) : J(nullptr);
}

// The overlay's rows are moved into a value tree; the ordered text form copies them.
template <class J>
J overlay(LiveTimelineOverlayWireSnapshot&& snapshot) {
    // Chosen at compile time, so each J needs only its own branch to convert to the return type.
    if constexpr (std::is_same_v<J, OrderedJson>) {
        return db_utils::live_timeline_overlay_repository::to_ordered_json(snapshot);
    } else {
        return db_utils::live_timeline_overlay_repository::into_value(std::move(snapshot));
    }
}

// Uses up the result: the token and possibly the overlay are moved out. The order of the
// assignments is the member order of the IPC text, so moving a line changes that text.
template <class J>
J build(ChatLoadResult&& r) {
    using platform::json::nullable;
    J out = J::object();
    out["boundaryToken"] = std::move(r.boundary_token);
    out["nativeSessionId"] = nullable<J>(r.native_session_id);
    out["loadState"] = contracts::to_string(r.load_state);
    out["storageFormat"] = contracts::to_string(r.storage_format);
    out["loadedEntries"] = r.loaded_entries;
    out["hasOlderEntries"] = r.has_older_entries;
    out["oldestCursor"] = nullable<J>(r.oldest_cursor);
    out["timeline"] = embed_list<J>(r.timeline);
    out["liveOverlay"] = overlay<J>(std::move(r.live_overlay));
    out["runtime"] = nullable_record<J>(r.runtime);
    out["activeRun"] = nullable_record<J>(r.active_run);
    out["newerCursor"] = nullable<J>(r.newer_cursor);
    out["anchorRow"] = nullable_record<J>(r.anchor_row);
    out["anchorNotice"] = nullable<J>(r.anchor_notice);
    return out;
}

template <class J>
J build(ChatTimelinePageResult&& r) {
    using platform::json::nullable;
    J out = J::object();
    out["boundaryToken"] = std::move(r.boundary_token);
    out["loadedEntries"] = r.loaded_entries;
    out["hasOlderEntries"] = r.has_older_entries;
    out["oldestCursor"] = nullable<J>(r.oldest_cursor);
    // Both key lists are written even when empty, as arrays rather than null.
    out["boundaryBlockKeys"] = J(std::move(r.boundary_block_keys));
    out["orderedBlockKeys"] = J(std::move(r.ordered_block_keys));
    out["prependBlocks"] = embed_list<J>(r.prepend_blocks);
    out["reloadRequired"] = r.reload_required;
    out["windowRevision"] = r.window_revision;
    out["liveOverlay"] = overlay<J>(std::move(r.live_overlay));
    out["runtime"] = nullable_record<J>(r.runtime);
    out["activeRun"] = nullable_record<J>(r.active_run);
    return out;
}

} // namespace

// Searches only the rows in result.timeline, so the timeline must be filled before this call.
ChatLoadResult open_at(ChatLoadResult result, const ChatAnchorRow& row) {
    result.anchor_row = row.find(result.timeline);
    // Returns before the notice is touched, which is how a notice set by the loader survives a
    // successful match.
    if (result.anchor_row) return result;
    // The anchor can name a row by key or take another form; which one it holds picks the wording
    // when nothing matched. This notice replaces an earlier one.
    const bool names_a_row = std::holds_alternative<ChatTimelineRowKey>(row.value);
    result.anchor_notice = std::string(names_a_row ? kRowNotInHistory : kMessageHasNoRow);
    return result;
}

std::string to_ipc_body(ChatLoadResult result) { return platform::json::dump(build<OrderedJson>(std::move(result))); }

std::string to_ipc_body(ChatTimelinePageResult result) {
    return platform::json::dump(build<OrderedJson>(std::move(result)));
}

// Same members as the IPC body, but the keys come out sorted.
nlohmann::json into_value(ChatLoadResult result) { return build<Json>(std::move(result)); }

nlohmann::json into_value(ChatTimelinePageResult result) { return build<Json>(std::move(result)); }

} // namespace tovalo::chat::presentation::models::timeline_blocks::page
