// The one road by which live rows of a running turn leave the back end: a
// batch of rows (or raw timeline entries) of one run is normalized, routed to
// its timeline, recorded in the durable live overlay, the run's live refresh
// is scheduled, and the recorded overlay is streamed to the windows and the
// relay. Nothing here fails towards the caller: every refusal or failure is
// logged and the batch is dropped.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_events::emission {

using presentation::models::timeline_blocks::ChatTimelineBlock;
using Rows = std::vector<ChatTimelineBlock>;
using Entries = std::vector<contracts::ChatTimelineEntry>;

inline constexpr std::string_view kEmissionLogTarget = "app::chat::send::live::live_events::emission";

// The trimmed run id; none, after logging the refusal, for a blank one.
std::optional<std::string> live_timeline_source(std::string_view run_id);

// `without_run_status`: plain normalization; else normalization for the run,
// which adds the run-status row while the run is live.
platform::async::Task<void> emit_live_presentation_blocks_with_status(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string run_id,
    std::int64_t timestamp, std::optional<std::string> thread_id, std::optional<std::string> canonical_thread_id,
    Rows blocks, bool without_run_status);

platform::async::Task<void> emit_live_presentation_blocks(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string app_session_id, std::string run_id,
                                                          std::int64_t timestamp, std::optional<std::string> thread_id,
                                                          std::optional<std::string> canonical_thread_id, Rows blocks);

// Completes the entries' message links, touches the run with the latest entry
// time (now without entries), builds the rows on the blocking pool and emits them.
platform::async::Task<void> emit_live_activity_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string app_session_id, std::string run_id,
                                                       std::optional<std::string> thread_id,
                                                       std::optional<std::string> canonical_thread_id,
                                                       std::optional<std::string> project_directory, Entries entries);

// As `emit_live_activity_entries`; a failed presentation worker is logged as
// "Live {worker} presentation worker failed: {}" ("timeline" or "stream").
platform::async::Task<void> emit_live_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                              std::string app_session_id, std::string run_id,
                                              std::optional<std::string> thread_id,
                                              std::optional<std::string> canonical_thread_id,
                                              std::optional<std::string> project_directory, Entries entries,
                                              std::string_view worker);

// The presentation pipeline over the entries, on the blocking pool; the
// worker's failure text when it failed.
platform::async::Task<std::expected<Rows, std::string>> build_live_presentation_blocks(
    Entries entries, std::optional<std::string> project_directory, std::string run_id);

// The stream rows of the entries (reply text visible when it is not blank),
// on the blocking pool.
platform::async::Task<std::expected<Rows, std::string>> build_live_stream_timeline_blocks(
    Entries entries, std::optional<std::string> project_directory, std::string run_id);

// One blocks payload of the session's own timeline, "threadId" null.
void emit_parent_progress_overlay(platform::shell::AppHandle& app, std::string_view app_session_id,
                                  std::int64_t timestamp,
                                  db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot snapshot);

} // namespace tovalo::chat::send::live::live_events::emission
