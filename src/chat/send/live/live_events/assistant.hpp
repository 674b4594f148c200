// The live agent-reply entry of one streamed assistant message segment. Until
// the segment emission is built, the placeholder emits nothing and says so at
// debug level.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_events::assistant {

struct AssistantSegment {
    std::string app_session_id;
    std::string run_id;
    std::optional<std::string> thread_id;  // the live target's routing data
    std::optional<std::string> project_directory;
    std::string assistant_item_id;
    std::string text;  // the whole segment so far; supersedes the earlier one
    std::optional<std::string> canonical_thread_id;

    bool operator==(const AssistantSegment&) const = default;
};

class AssistantSegmentEmission {
public:
    virtual ~AssistantSegmentEmission();
    virtual platform::async::Task<void> emit(std::shared_ptr<platform::shell::AppHandle> app,
                                             AssistantSegment segment) = 0;
};

// Never fails its caller.
platform::async::Task<void> emit_live_assistant_segment_block(std::shared_ptr<platform::shell::AppHandle> app,
                                                              AssistantSegment segment);

// Null puts the placeholder back; answers the emission replaced.
std::shared_ptr<AssistantSegmentEmission> install_assistant_segment_emission(
    std::shared_ptr<AssistantSegmentEmission> emission);

} // namespace tovalo::chat::send::live::live_events::assistant
