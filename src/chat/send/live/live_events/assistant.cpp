/*
 * Turns a streamed segment of an assistant message into one timeline entry and sends it through
 * the shared entry emission. The free emit function asks a process-wide slot for the current
 * emission, which is the live one unless another was installed.
 */
#include "chat/send/live/live_events/assistant.hpp"

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::chat::send::live::live_events::assistant {

AssistantSegmentEmission::~AssistantSegmentEmission() = default;

namespace {

// The function-local static is built on first use, so the slot does not depend on the
// initialization order of other source files.
utils::seams::ProcessSlot<AssistantSegmentEmission, LiveAssistantSegmentEmission>& assistant_segment_slot() {
    static utils::seams::ProcessSlot<AssistantSegmentEmission, LiveAssistantSegmentEmission> slot;
    return slot;
}

} // namespace

contracts::ChatTimelineEntry assistant_segment_entry(const AssistantSegment& segment, std::int64_t now_ms) {
    contracts::ChatTimelineEntry entry;
    // The message's own id: each segment replaces the row of the one before.
    entry.id = segment.assistant_item_id;
    entry.item_id = segment.assistant_item_id;
    entry.kind = contracts::ChatTimelineEntryKind::AgentReply;
    entry.text = segment.text;
    entry.timestamp = now_ms;
    // Each call takes a fresh order, so a repeated segment keeps its row id but not its place
    // number.
    entry.source_order = contracts::TimelineSourceOrder::next_live();
    return entry;
}

platform::async::Task<void> LiveAssistantSegmentEmission::emit(std::shared_ptr<platform::shell::AppHandle> app,
                                                               AssistantSegment segment) {
    // One clock reading serves both the entry and the run's segment mark. As the batch holds this
    // single entry, its time also becomes the activity time. The mark must come before the moves
    // below, which empty the segment's ids.
    const std::int64_t now = runs::registry::chat_run_clock_ms();
    auto entry = assistant_segment_entry(segment, now);
    // Marks only the session's active run, and only when it is this run.
    runs::registry::mark_chat_run_assistant_segment(segment.app_session_id, segment.run_id, now);
    // The last argument only names the worker in a failure log.
    co_await emission::emit_live_entries(std::move(app), std::move(segment.app_session_id), std::move(segment.run_id),
                                         std::move(segment.thread_id), std::move(segment.canonical_thread_id),
                                         std::move(segment.project_directory), {std::move(entry)}, "stream");
}

platform::async::Task<void> emit_live_assistant_segment_block(std::shared_ptr<platform::shell::AppHandle> app,
                                                              AssistantSegment segment) {
    // The local keeps hold of the chosen emission while it is awaited; one installed meanwhile
    // serves later segments.
    auto emission = assistant_segment_slot().current();
    co_await emission->emit(std::move(app), std::move(segment));
}

std::shared_ptr<AssistantSegmentEmission> install_assistant_segment_emission(
    std::shared_ptr<AssistantSegmentEmission> emission) {
    return assistant_segment_slot().install(std::move(emission));
}

} // namespace tovalo::chat::send::live::live_events::assistant
