/*
 * Cuts a growing preview down to its tail behind a marker, in place.
 */
#include "agents/codex/turns/timeline/live_timeline/bounds.hpp"

namespace tovalo::agents::codex::turns::timeline::live_timeline::bounds {

void trim_live_assistant_preview(std::string& text) {
    if (text.size() <= kLiveAssistantPreviewLimit) return;
    // The marker counts toward the limit: at 98305 bytes keep is 98265 and cut 40, so 39 marker
    // bytes plus the tail make 98304.
    const std::size_t keep = kLiveAssistantPreviewLimit - kLiveAssistantPreviewMarker.size();
    std::size_t cut = text.size() - keep;
    // Never start the tail inside a character: move to the next lead byte.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) ++cut;
    std::string bounded;
    bounded.reserve(kLiveAssistantPreviewMarker.size() + (text.size() - cut));
    bounded.append(kLiveAssistantPreviewMarker);
    bounded.append(text, cut);
    text = std::move(bounded);
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::bounds
