// Video analysis through generateContent: the request builder shared by the
// analysis of one video file and the chunked screen-recording analysis.
#pragma once

#include "api_clients/gemini_client/generate_content_protocol.hpp"

#include <optional>
#include <string_view>

namespace tovalo::api_clients::gemini_client {

// One "user" content holding the caller's video part (inline data or an
// uploaded file, with its video metadata) followed by the prompt; the system
// instruction only when given; and a generation config of exactly the
// temperature and an output limit of 100000 tokens.
GeminiGenerateContentRequest build_video_generation_request(GeminiPart video_part, std::string_view prompt,
                                                            std::optional<std::string_view> system_instruction,
                                                            float temperature);

} // namespace tovalo::api_clients::gemini_client
