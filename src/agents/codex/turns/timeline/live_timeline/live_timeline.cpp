/*
 * Turns the streamed events of a turn into live entries, with all state in one timeline value that
 * callers pass along. Assistant deltas gather in a buffer under the current message id, and each
 * emission sends that buffer whole. An item first flushes the buffer, then emits its own entries,
 * then resets the segment, so text and items keep their order. Command rows are rebuilt from two
 * maps, the remembered item without its output and the last known state of its stored output, so
 * news about the output needs no second copy of the item.
 */
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"

#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "agents/codex/history/timeline/items/thread_items/settled/pasted_files.hpp"
#include "agents/codex/turns/timeline/live_timeline/bounds.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "chat/send/live/live_events/assistant.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::turns::timeline::live_timeline {

using platform::async::Task;

namespace {

// One interval serves both assistant segments and command rows, but they are timed apart: one time
// for the segment, one per command id.
constexpr auto kLiveTimelineThrottle = chat::runs::stream_events::kStreamedRowInterval;
constexpr std::string_view kCommandExecutionType = "commandExecution";

// A missing or non-string type counts as no match, so a malformed item is passed over without a
// throw.
bool live_item_has_type(const nlohmann::json& item, std::string_view type) {
    if (!item.is_object()) return false;
    auto it = item.find("type");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The pointer leads into `item`, so it holds only while that json lives and its id is unchanged.
// Null stands for a missing or non-string id.
const std::string* live_item_string_id(const nlohmann::json& item) {
    if (!item.is_object()) return nullptr;
    auto it = item.find("id");
    return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool text_has_visible_character(std::string_view text) { return !utils::text::is_blank(text); }


// Output can arrive for an id that was never remembered; the fallback then gives the row an id, a
// type and the command text "Command".
nlohmann::json live_command_base_item(const LiveAppServerTurnTimeline& timeline, std::string_view item_id) {
    if (auto it = timeline.command_items.find(item_id); it != timeline.command_items.end()) return it->second;
    return nlohmann::json{{"id", std::string(item_id)}, {"type", kCommandExecutionType}, {"command", "Command"}};
}

// Projects one row and hands its entries to the live emission.
Task<void> emit_live_command_row(const LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context,
                                 std::string turn_id, nlohmann::json item, bool completed) {
    auto entries = history::timeline::items::live::timeline_entries_from_app_server_live_item(
        turn_id, live_wall_now_ms(), item, completed);
    if (entries.empty()) co_return;
    co_await chat::send::live::live_events::emission::emit_live_activity_entries(
        context.app, context.app_session_id, context.run_id, context.target.thread_id, timeline.canonical_thread_id,
        context.target.project_directory, std::move(entries));
}

} // namespace

// Ends the current message's segment: a pending one is dropped with its
// state; a buffer of white space only is kept for the next message.
void reset_live_segment(LiveAppServerTurnTimeline& timeline) {
    if (timeline.segment_pending) {
        timeline.pending_assistant_text.clear();
        timeline.current_assistant_item_id.reset();
        timeline.segment_pending = false;
        // Without this, the next message's first visible delta could fall inside the old message's
        // interval and be held back.
        timeline.last_segment_emitted_at.reset();
    } else {
        // The kept white space leads the next message: "\n" from one and then "Hi" from another go
        // out as "\nHi". No emission time needs clearing, since nothing is stamped while
        // segment_pending is false.
        timeline.current_assistant_item_id.reset();
    }
}

// Serves the throttle only; entry timestamps come from live_wall_now_ms.
LiveMonoTime live_monotonic_now() { return platform::async::Runtime::global().clock().monotonic_now(); }

// Clamped at 0, so a clock set before the epoch yields no negative timestamp.
std::int64_t live_wall_now_ms() {
    const auto since = platform::async::Runtime::global().clock().wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

LiveAppServerTurnTimeline LiveAppServerTurnTimeline::with_canonical_thread(std::optional<std::string> canonical_thread_id) {
    LiveAppServerTurnTimeline timeline;
    timeline.canonical_thread_id = std::move(canonical_thread_id);
    return timeline;
}

void reset_for_watched_thread(LiveAppServerTurnTimeline& timeline, std::optional<std::string> thread_id) {
    // Replacing the whole value also drops remembered commands, output states and throttle times,
    // which would otherwise show up in rows of the new thread.
    timeline = LiveAppServerTurnTimeline::with_canonical_thread(std::move(thread_id));
}

// Adds a delta to its message's segment and emits once the segment has a visible character and the
// interval has passed. Text held back by the throttle stays in the buffer and waits for a later
// delta, a change of message or the next item; no timer sends it.
Task<void> append_assistant_delta(LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context,
                                  std::string item_id, std::string delta) {
    if (timeline.current_assistant_item_id != item_id) {
        // The flush ignores the throttle and must precede the reset, which clears the buffer: the
        // other way round, the old message's last deltas would be lost.
        co_await flush_pending_assistant_segment(timeline, context);
        reset_live_segment(timeline);
        timeline.current_assistant_item_id = item_id;
    }
    timeline.pending_assistant_text += delta;
    // Testing the delta alone is enough, because text gathered while the flag is down is blank.
    // With deltas " " and "a" the second raises it, and " a" is emitted.
    if (!timeline.segment_pending) timeline.segment_pending = text_has_visible_character(delta);
    // Runs for blank text as well, so white space alone cannot grow the buffer past its limit.
    bounds::trim_live_assistant_preview(timeline.pending_assistant_text);
    if (!timeline.segment_pending) co_return;
    const auto now = live_monotonic_now();
    // With an interval of 100 ms, visible deltas at 0, 40 and 110 ms are emitted at 0 and 110, the
    // second time with the text of all three.
    if (timeline.last_segment_emitted_at && now - *timeline.last_segment_emitted_at < kLiveTimelineThrottle) co_return;
    co_await emit_current_assistant_segment(timeline, context, now);
}

// Skips the interval test, so waiting text goes out at once. It does not end the segment: a second
// flush with no reset between sends the same text again.
Task<void> flush_pending_assistant_segment(LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context) {
    co_await emit_current_assistant_segment(timeline, context, live_monotonic_now());
}

Task<void> emit_current_assistant_segment(LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context,
                                          LiveMonoTime now) {
    if (!timeline.segment_pending || !timeline.current_assistant_item_id) co_return;
    // Stamped before the send, so the interval does not include the time the awaited emission
    // takes.
    timeline.last_segment_emitted_at = now;
    if (utils::text::trim(*timeline.current_assistant_item_id).empty()) co_return;
    // The text is copied, not moved out, because later deltas extend the same buffer and the next
    // emission must again carry the segment from its start.
    chat::send::live::live_events::assistant::AssistantSegment segment{
        .app_session_id = context.app_session_id,
        .run_id = context.run_id,
        .thread_id = context.target.thread_id,
        .project_directory = context.target.project_directory,
        .assistant_item_id = *timeline.current_assistant_item_id,
        .text = timeline.pending_assistant_text,
        .canonical_thread_id = timeline.canonical_thread_id};
    co_await chat::send::live::live_events::assistant::emit_live_assistant_segment_block(context.app,
                                                                                         std::move(segment));
}

// Trims only to test for a blank id and returns the id as received, so that it compares equal to
// the id passed with that message's deltas.
std::optional<std::string> agent_message_item_id(const nlohmann::json& item) {
    if (!live_item_has_type(item, "agentMessage")) return std::nullopt;
    const auto* id = live_item_string_id(item);
    if (!id || utils::text::trim(*id).empty()) return std::nullopt;
    return *id;
}

Task<void> emit_item(LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context, std::string turn_id,
                     nlohmann::json item, bool completed, std::optional<std::int64_t> timestamp_ms) {
    const auto message_id = agent_message_item_id(item);
    // The completed message's id takes over the pending segment: text gathered under "m1" goes out
    // as "m2" if "m2" completes now. A started message must not do this, as the pending text came
    // before it; its id is set after the reset.
    if (message_id && completed) timeline.current_assistant_item_id = *message_id;
    co_await flush_pending_assistant_segment(timeline, context);
    const std::int64_t timestamp = timestamp_ms ? *timestamp_ms : live_wall_now_ms();
    // Remembering the item lets later output updates rebuild its row, and a completed item
    // replaces the started one. The projection then works on a stripped copy, so output text in
    // `item` stays out of the entries.
    remember_command_item(timeline, item);
    auto projected = project_command_item(timeline, command_item_without_output(item));
    auto entries =
        history::timeline::items::live::timeline_entries_from_app_server_live_item(turn_id, timestamp, projected, completed);
    history::timeline::items::thread_items::settled::pasted_files(
        entries, chat::presentation::content::files::path_resolver::SessionStorage::of_session(context.app.get(),
                                                                                               context.app_session_id));
    if (!entries.empty()) {
        co_await chat::send::live::live_events::emission::emit_live_activity_entries(
            context.app, context.app_session_id, context.run_id, context.target.thread_id,
            timeline.canonical_thread_id, context.target.project_directory, std::move(entries));
    }
    // The text was flushed above, so nothing unsent is dropped. Text after this item begins a new
    // segment instead of repeating what was shown before it.
    reset_live_segment(timeline);
    // With the id of a started message in place, its first delta finds a match and skips flush and
    // reset. For other started items this stores nullopt.
    if (!completed) timeline.current_assistant_item_id = message_id;
    if (completed && (live_item_has_type(item, "collabAgentToolCall") || live_item_has_type(item, "subAgentActivity"))) {
        if (context.app) chat::send::live::live_events::agent_threads::emit_agent_threads_changed(*context.app,
                                                                                                   context.app_session_id);
    }
}

// Unlike emit_item, this neither flushes pending text nor resets the segment; the timeline is only
// read, for its canonical thread id.
Task<void> emit_file_change_patch_update(const LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context,
                                         std::string turn_id, std::string item_id,
                                         std::vector<nlohmann::json> changes) {
    if (changes.empty()) co_return;
    nlohmann::json item = {{"id", std::move(item_id)},
                           {"type", "fileChange"},
                           {"changes", nlohmann::json(std::move(changes))},
                           {"status", "inProgress"}};
    auto entries =
        history::timeline::items::live::timeline_entries_from_app_server_live_item(turn_id, live_wall_now_ms(), item, false);
    if (entries.empty()) co_return;
    co_await chat::send::live::live_events::emission::emit_live_activity_entries(
        context.app, context.app_session_id, context.run_id, context.target.thread_id, timeline.canonical_thread_id,
        context.target.project_directory, std::move(entries));
}

// Works on a copy, so the caller's item keeps its output and can still be stored from. The
// descriptor and the failure flag are erased too, because project_command_item sets them anew from
// command_outputs.
nlohmann::json command_item_without_output(const nlohmann::json& item) {
    nlohmann::json copy = item;
    if (!copy.is_object() || !live_item_has_type(copy, kCommandExecutionType)) return copy;
    for (const char* key : {"outputDescriptor", "outputStorageFailed", "aggregatedOutput", "formattedOutput", "stdout",
                            "stderr"}) {
        copy.erase(key);
    }
    return copy;
}

void remember_command_item(LiveAppServerTurnTimeline& timeline, const nlohmann::json& item) {
    if (!live_item_has_type(item, kCommandExecutionType)) return;
    const auto* id = live_item_string_id(item);
    if (!id) return;
    // The last item seen for an id wins, so rows built after completion show the completed fields
    // rather than the started ones.
    timeline.command_items.insert_or_assign(*id, command_item_without_output(item));
}

// Adds the failure flag or the descriptor, never both, by what is recorded for the id. Items
// without a string id or a recorded state pass unchanged; the type is not tested.
nlohmann::json project_command_item(const LiveAppServerTurnTimeline& timeline, nlohmann::json item) {
    const auto* id = live_item_string_id(item);
    if (!id) return item;
    auto it = timeline.command_outputs.find(*id);
    if (it == timeline.command_outputs.end()) return item;
    if (std::holds_alternative<CommandOutputUnavailable>(it->second)) {
        item["outputStorageFailed"] = true;
    } else {
        item["outputDescriptor"] = chat::contracts::to_json_value(std::get<CommandOutputArtifactDescriptor>(it->second));
    }
    return item;
}

// Expects the descriptor to be recorded already, as emit_command_output_descriptor does: with a
// failure still recorded, the row would carry the flag beside the descriptor.
nlohmann::json command_item_with_descriptor(const LiveAppServerTurnTimeline& timeline, std::string_view item_id,
                                            const CommandOutputArtifactDescriptor& descriptor) {
    auto item = project_command_item(timeline, live_command_base_item(timeline, item_id));
    item["outputDescriptor"] = chat::contracts::to_json_value(descriptor);
    return item;
}

// The flag comes from the recorded state alone, so the failure must be marked before this call.
nlohmann::json command_item_with_unavailable_output(const LiveAppServerTurnTimeline& timeline,
                                                    std::string_view item_id) {
    return project_command_item(timeline, live_command_base_item(timeline, item_id));
}

// Replaces a descriptor recorded earlier, since an id has one state at a time. Streaming for that
// id stops as a result, until a descriptor is recorded again.
void mark_command_output_unavailable(LiveAppServerTurnTimeline& timeline, std::string_view item_id) {
    timeline.command_outputs.insert_or_assign(std::string(item_id), CommandOutputUnavailable{});
}

bool command_output_is_unavailable(const LiveAppServerTurnTimeline& timeline, std::string_view item_id) {
    auto it = timeline.command_outputs.find(item_id);
    return it != timeline.command_outputs.end() && std::holds_alternative<CommandOutputUnavailable>(it->second);
}

Task<void> LiveAppServerTurnTimeline::emit_command_output_descriptor(CommandOutputArtifactDescriptor descriptor,
                                                                     std::string item_id,
                                                                     const LiveEmissionContext& context,
                                                                     std::string turn_id, bool force, bool completed) {
    // Recorded before the throttle test, so a descriptor whose row is held back still appears in
    // the next row built for this command.
    command_outputs.insert_or_assign(item_id, descriptor);
    const auto now = live_monotonic_now();
    if (!force) {
        auto last = descriptor_emitted_at.find(item_id);
        if (last != descriptor_emitted_at.end() && now - last->second < kLiveTimelineThrottle) co_return;
    }
    // Forced rows are stamped as well, so an unforced update shortly after one is held back. An id
    // without a stamp passes at once.
    descriptor_emitted_at.insert_or_assign(item_id, now);
    auto row = command_item_with_descriptor(*this, item_id, descriptor);
    co_await emit_live_command_row(*this, context, std::move(turn_id), std::move(row), completed);
}

Task<void> LiveAppServerTurnTimeline::emit_command_output_unavailable(std::string item_id,
                                                                      const LiveEmissionContext& context,
                                                                      std::string turn_id, bool completed) {
    // Must come before the row is built, which reads the flag from the map.
    mark_command_output_unavailable(*this, item_id);
    descriptor_emitted_at.insert_or_assign(item_id, live_monotonic_now());
    auto row = command_item_with_unavailable_output(*this, item_id);
    co_await emit_live_command_row(*this, context, std::move(turn_id), std::move(row), completed);
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline
