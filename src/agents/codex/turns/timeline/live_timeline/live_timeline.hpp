// The live projection of one Codex turn (or watched thread): streamed
// assistant text accumulated into one pending segment per message, items
// projected into live entries in order with that text, and what is known of
// each command's stored output, so that command rows carry a descriptor or a
// storage-failed flag and never the output text. Owned by the one task that
// reads the turn; no lock.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::timeline::live_timeline {

using chat::contracts::CommandOutputArtifactDescriptor;
using LiveMonoTime = std::chrono::steady_clock::time_point;

// Routing data of the live target, passed through unchanged.
struct LiveTarget {
    std::optional<std::string> thread_id;
    std::optional<std::string> project_directory;
};

// What the live emission needs besides the timeline.
struct LiveEmissionContext {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string app_session_id;
    std::string run_id;
    LiveTarget target;
};

// Storing the command's output failed.
struct CommandOutputUnavailable {
    bool operator==(const CommandOutputUnavailable&) const = default;
};
using CommandOutputProjection = std::variant<CommandOutputArtifactDescriptor, CommandOutputUnavailable>;

struct LiveAppServerTurnTimeline {
    std::string pending_assistant_text;
    std::optional<std::string> canonical_thread_id;
    std::optional<std::string> current_assistant_item_id;
    std::optional<LiveMonoTime> last_segment_emitted_at;
    std::map<std::string, nlohmann::json, std::less<>> command_items;
    std::map<std::string, CommandOutputProjection, std::less<>> command_outputs;
    std::map<std::string, LiveMonoTime, std::less<>> descriptor_emitted_at;
    bool segment_pending = false;

    static LiveAppServerTurnTimeline with_canonical_thread(std::optional<std::string> canonical_thread_id);

    // Records the descriptor and re-sends the command row, at most every
    // 100 ms per item unless forced.
    platform::async::Task<void> emit_command_output_descriptor(CommandOutputArtifactDescriptor descriptor,
                                                               std::string item_id, const LiveEmissionContext& context,
                                                               std::string turn_id, bool force, bool completed);
    // Records the failure and re-sends the row with "outputStorageFailed"; never throttled.
    platform::async::Task<void> emit_command_output_unavailable(std::string item_id, const LiveEmissionContext& context,
                                                                std::string turn_id, bool completed);
};

// As if newly made for the thread.
void reset_for_watched_thread(LiveAppServerTurnTimeline& timeline, std::optional<std::string> thread_id);

// Assistant text.
platform::async::Task<void> append_assistant_delta(LiveAppServerTurnTimeline& timeline,
                                                   const LiveEmissionContext& context, std::string item_id,
                                                   std::string delta);
platform::async::Task<void> flush_pending_assistant_segment(LiveAppServerTurnTimeline& timeline,
                                                            const LiveEmissionContext& context);
// Ends the current message's segment, as after every item: a pending one is
// dropped with its state; a buffer of white space only is kept.
void reset_live_segment(LiveAppServerTurnTimeline& timeline);
platform::async::Task<void> emit_current_assistant_segment(LiveAppServerTurnTimeline& timeline,
                                                           const LiveEmissionContext& context, LiveMonoTime now);

// Items. `completed` is false for "item/started".
platform::async::Task<void> emit_item(LiveAppServerTurnTimeline& timeline, const LiveEmissionContext& context,
                                      std::string turn_id, nlohmann::json item, bool completed,
                                      std::optional<std::int64_t> timestamp_ms);
std::optional<std::string> agent_message_item_id(const nlohmann::json& item);
// A patch update shown as the file change's started item, so the row follows
// the edits before the item completes; an empty change list emits nothing.
platform::async::Task<void> emit_file_change_patch_update(const LiveAppServerTurnTimeline& timeline,
                                                          const LiveEmissionContext& context, std::string turn_id,
                                                          std::string item_id, std::vector<nlohmann::json> changes);

// Command items.
nlohmann::json command_item_without_output(const nlohmann::json& item);
void remember_command_item(LiveAppServerTurnTimeline& timeline, const nlohmann::json& item);
nlohmann::json project_command_item(const LiveAppServerTurnTimeline& timeline, nlohmann::json item);
nlohmann::json command_item_with_descriptor(const LiveAppServerTurnTimeline& timeline, std::string_view item_id,
                                            const CommandOutputArtifactDescriptor& descriptor);
nlohmann::json command_item_with_unavailable_output(const LiveAppServerTurnTimeline& timeline,
                                                    std::string_view item_id);
void mark_command_output_unavailable(LiveAppServerTurnTimeline& timeline, std::string_view item_id);
bool command_output_is_unavailable(const LiveAppServerTurnTimeline& timeline, std::string_view item_id);

// The live clock: the global runtime's, so that tests move it by hand.
LiveMonoTime live_monotonic_now();
std::int64_t live_wall_now_ms();

} // namespace tovalo::agents::codex::turns::timeline::live_timeline
