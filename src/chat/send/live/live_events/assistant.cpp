#include "chat/send/live/live_events/assistant.hpp"

#include "chat/send/live/live_events/assistant_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::chat::send::live::live_events::assistant {

AssistantSegmentEmission::~AssistantSegmentEmission() = default;

namespace {

utils::seams::ProcessSlot<AssistantSegmentEmission, PlaceholderAssistantSegmentEmission>& assistant_segment_slot() {
    static utils::seams::ProcessSlot<AssistantSegmentEmission, PlaceholderAssistantSegmentEmission> slot;
    return slot;
}

} // namespace

platform::async::Task<void> PlaceholderAssistantSegmentEmission::emit(std::shared_ptr<platform::shell::AppHandle>,
                                                                      AssistantSegment segment) {
    LOG_DEBUG("app::chat::send::live::live_events::assistant",
              "Live assistant segment emission is not available yet; segment of '{}' in run '{}' not shown",
              segment.assistant_item_id, segment.run_id);
    co_return;
}

platform::async::Task<void> emit_live_assistant_segment_block(std::shared_ptr<platform::shell::AppHandle> app,
                                                              AssistantSegment segment) {
    auto emission = assistant_segment_slot().current();
    co_await emission->emit(std::move(app), std::move(segment));
}

std::shared_ptr<AssistantSegmentEmission> install_assistant_segment_emission(
    std::shared_ptr<AssistantSegmentEmission> emission) {
    return assistant_segment_slot().install(std::move(emission));
}

} // namespace tovalo::chat::send::live::live_events::assistant
