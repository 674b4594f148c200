// The live agent-reply entry of one streamed assistant message segment. Tests
// install an emission of their own to watch what a turn streams.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_events::assistant {

struct AssistantSegment {
    std::string app_session_id{};
    std::string run_id;
    std::optional<std::string> thread_id{};  // the live target's routing data
    std::optional<std::string> project_directory{};
    std::string assistant_item_id;
    std::string text;  // the whole segment so far; supersedes the earlier one
    std::optional<std::string> canonical_thread_id{};

    bool operator==(const AssistantSegment&) const = default;
};

class AssistantSegmentEmission {
public:
    virtual ~AssistantSegmentEmission();
    virtual platform::async::Task<void> emit(std::shared_ptr<platform::shell::AppHandle> app,
                                             AssistantSegment segment) = 0;
};

// Emits the segment as one agent-reply entry through the live emission road.
class LiveAssistantSegmentEmission final : public AssistantSegmentEmission {
public:
    platform::async::Task<void> emit(std::shared_ptr<platform::shell::AppHandle> app,
                                     AssistantSegment segment) override;
};

// The entry of a segment: the message's id as row id, the next live order.
contracts::ChatTimelineEntry assistant_segment_entry(const AssistantSegment& segment, std::int64_t now_ms);

// Never fails its caller.
platform::async::Task<void> emit_live_assistant_segment_block(std::shared_ptr<platform::shell::AppHandle> app,
                                                              AssistantSegment segment);

// Null puts the live emission back; answers the emission replaced.
std::shared_ptr<AssistantSegmentEmission> install_assistant_segment_emission(
    std::shared_ptr<AssistantSegmentEmission> emission);

} // namespace tovalo::chat::send::live::live_events::assistant
