// The bound of a live assistant preview: 98304 bytes of UTF-8, the head
// replaced by one marker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::timeline::live_timeline::bounds {

inline constexpr std::size_t kLiveAssistantPreviewLimit = 98304;
inline constexpr std::string_view kLiveAssistantPreviewMarker = "... (earlier assistant output omitted)\n";

void trim_live_assistant_preview(std::string& text);

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::bounds
