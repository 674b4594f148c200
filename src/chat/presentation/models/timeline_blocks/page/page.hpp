// The answers of the timeline loads: a whole window (`ChatLoadResult`) and an
// older page of a window already shown (`ChatTimelinePageResult`). Loaders of
// other areas fill them; here they are carried, marked with the row an anchored
// load opens at, and written once, either as the text body of an IPC answer or
// as a value tree for the remote API. Unlike the rows, these results write
// every member, null when absent.
//
// The live overlay's rows are held as JSON values, so this header needs the
// full JSON header through the overlay's record.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks::page {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot;
using messages::anchor::ChatAnchorRow;
using messages::anchor::ChatTimelineRowKey;

inline constexpr std::string_view kRowNotInHistory = "This row is not in the saved history.";
inline constexpr std::string_view kMessageHasNoRow = "This message has no row in the timeline.";

struct ChatLoadResult {
    std::string boundary_token;
    std::optional<std::string> native_session_id;
    contracts::ChatLoadState load_state = contracts::ChatLoadState::Ready;
    contracts::ChatStorageFormat storage_format = contracts::ChatStorageFormat::Indexed;
    std::uint64_t loaded_entries = 0;
    bool has_older_entries = false;
    std::optional<std::string> oldest_cursor;
    std::vector<ChatTimelineBlock> timeline;
    LiveTimelineOverlayWireSnapshot live_overlay;
    std::optional<contracts::ChatRuntime> runtime;
    std::optional<contracts::ChatActiveRun> active_run;
    std::optional<std::string> newer_cursor;
    std::optional<ChatTimelineRowKey> anchor_row;
    std::optional<std::string> anchor_notice;

    bool operator==(const ChatLoadResult&) const = default;
};

struct ChatTimelinePageResult {
    std::string boundary_token;
    std::uint64_t loaded_entries = 0;
    bool has_older_entries = false;
    std::optional<std::string> oldest_cursor;
    std::vector<std::string> boundary_block_keys;
    std::vector<std::string> ordered_block_keys;
    std::vector<ChatTimelineBlock> prepend_blocks;
    bool reload_required = false;
    std::uint64_t window_revision = 0;
    LiveTimelineOverlayWireSnapshot live_overlay;
    std::optional<contracts::ChatRuntime> runtime;
    std::optional<contracts::ChatActiveRun> active_run;

    bool operator==(const ChatTimelinePageResult&) const = default;
};

// Sets "anchorRow" to the row `row` designates among the result's rows (an
// earlier value is always replaced). When there is none, the notice tells the
// user why; when there is one, a notice the loader set stays.
ChatLoadResult open_at(ChatLoadResult result, const ChatAnchorRow& row);

// The IPC answer's body: compact JSON text, members in declared order.
std::string to_ipc_body(ChatLoadResult result);
std::string to_ipc_body(ChatTimelinePageResult result);
// The remote API's value tree: the same members and values.
nlohmann::json into_value(ChatLoadResult result);
nlohmann::json into_value(ChatTimelinePageResult result);

} // namespace tovalo::chat::presentation::models::timeline_blocks::page
