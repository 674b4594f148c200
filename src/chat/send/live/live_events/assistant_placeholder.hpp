// Stands in for the live assistant segment emission until it is built.
#pragma once

#include "chat/send/live/live_events/assistant.hpp"

namespace tovalo::chat::send::live::live_events::assistant {

class PlaceholderAssistantSegmentEmission final : public AssistantSegmentEmission {
public:
    platform::async::Task<void> emit(std::shared_ptr<platform::shell::AppHandle> app,
                                     AssistantSegment segment) override;
};

} // namespace tovalo::chat::send::live::live_events::assistant
