// Recording live rows in the durable live overlay of one session timeline
// target: the rows become overlay blocks, are merged into the stored ones
// (same record, the more informative version wins), and are written under the
// authority of the session's current run or of a watched child thread. Every
// read-modify-write of any overlay snapshot of a session holds the session's
// mutation lane, one fair asynchronous lock per base session.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;
using presentation::models::timeline_blocks::ChatTimelineBlock;

namespace block_update {

// A stored block that stays where it is.
struct Keep {
    std::size_t index = 0;
};
// A merged block at this position, or a new one at the end.
struct Replace {
    LiveTimelineOverlayBlock block;
};
using BlockEdit = std::variant<Keep, Replace>;

} // namespace block_update

inline constexpr std::string_view kOnlyLiveBlocksText = "Only live timeline blocks can enter the durable live overlay";
inline constexpr std::string_view kNotCurrentRunText = "The live timeline rows do not belong to the current run";
inline constexpr std::string_view kNotWatchedChildText =
    "The live timeline rows no longer belong to the watched child thread";
inline constexpr std::string_view kStaleParentMirrorText =
    "The parent progress overlay belongs to a run that is no longer active";
inline constexpr std::string_view kParentMirrorRowsText = "Parent progress overlay rows must belong to the current run";

// A write into a watched child thread's timeline: every row must carry
// `owner_run_id`.
struct LiveOverlayOwnership {
    std::string thread_id;
    std::string owner_run_id;
};

struct LiveOverlayWriteOutcome {
    LiveTimelineOverlaySnapshot snapshot;  // as stored, or as read when nothing was written
    bool written = false;
};

struct LiveOverlayUpdate {
    bool changed = false;
    bool live_thinking = false;  // the batch carries a thinking placeholder of the owner run
};

// The checks of one encoded row: an object with "type", "id", "origin",
// "timestamp" and "sourceOrder" (the first missing one named), live origin.
Result<void> check_live_overlay_wire(const nlohmann::json& wire);

// One row as an overlay block.
Result<LiveTimelineOverlayBlock> prepare_live_overlay_row(const ChatTimelineBlock& row,
                                                          std::string_view canonical_thread_id,
                                                          bool parent_progress_mirror);

// The rows as overlay blocks, in row order; the first bad row fails the call.
Result<std::vector<LiveTimelineOverlayBlock>> prepare_live_overlay_incoming(
    const std::vector<ChatTimelineBlock>& rows, std::string_view canonical_thread_id, bool parent_progress_mirror,
    const std::optional<std::string>& parent_mirror_run_id);

// What a write records: the rows as overlay blocks, in row order, without the
// rows the overlay cannot hold (not live, not encodable, or refused by its
// block validation). A refused row is logged at warning level, once per row
// and reason, and the rest of the batch goes on. The parent mirror's run rule
// still holds for the whole batch, as in `prepare_live_overlay_incoming`.
Result<std::vector<LiveTimelineOverlayBlock>> admit_live_overlay_incoming(
    const std::vector<ChatTimelineBlock>& rows, std::string_view canonical_thread_id, bool parent_progress_mirror,
    const std::optional<std::string>& parent_mirror_run_id);

bool same_live_overlay_record(const LiveTimelineOverlayBlock& stored, const LiveTimelineOverlayBlock& incoming);
// The surviving version keeps the id and place under which the row was first shown.
LiveTimelineOverlayBlock merge_live_overlay_record(const LiveTimelineOverlayBlock& existing,
                                                   LiveTimelineOverlayBlock incoming);

LiveOverlayUpdate update_live_overlay_blocks(std::vector<LiveTimelineOverlayBlock>& stored,
                                             const std::vector<LiveTimelineOverlayBlock>& incoming,
                                             const std::optional<std::string>& active_run_id,
                                             const std::optional<std::string>& parent_mirror_run_id,
                                             const std::optional<LiveOverlayOwnership>& ownership);

// CONFLICT with the text of the authority that was lost.
Result<void> ensure_live_timeline_write_authority(const platform::shell::AppHandle& app, std::string_view session_id,
                                                  std::string_view timeline_target,
                                                  const std::vector<LiveTimelineOverlayBlock>& incoming,
                                                  const std::optional<std::string>& active_run_id,
                                                  const std::optional<LiveOverlayOwnership>& ownership);
Result<void> ensure_current_parent_mirror_run(std::string_view session_id,
                                              const std::optional<std::string>& parent_mirror_run_id);

// Over the application's pool; stops the program when no pool is registered.
LiveTimelineOverlayRepository live_timeline_overlay_repository(const platform::shell::AppHandle& app);

// The lane of the session's base session id, created when missing.
std::shared_ptr<platform::async::AsyncMutex> live_timeline_overlay_mutation_lane(std::string_view session_id);
// Entries of the lane map, released ones included until the next lookup.
std::size_t live_timeline_overlay_mutation_lane_entries();
// Returns once every writer queued on the session's lane before it is done.
platform::async::Task<void> drain_live_timeline_overlay_writers(std::string session_id);

// With the stored session-message facts applied, no ownership and no mirror.
platform::async::Task<Result<LiveOverlayWriteOutcome>> persist_live_timeline_overlay(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string timeline_target,
    std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows, std::vector<std::string> remove_identity_keys);

platform::async::Task<Result<LiveOverlayWriteOutcome>> persist_live_timeline_overlay_with_ownership(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows,
    std::optional<LiveOverlayOwnership> ownership, std::optional<std::string> parent_mirror_run_id,
    bool parent_progress_mirror, std::vector<std::string> remove_identity_keys);

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence
