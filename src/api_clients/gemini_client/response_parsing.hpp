// Reading Gemini interaction replies: their text, their token usage, and the
// typed answer of a video context extraction.
#pragma once

#include "api_clients/gemini_client/interaction_protocol.hpp"
#include "api_clients/gemini_client/usage.hpp"
#include "api_clients/gemini_client/video_extraction.hpp"
#include "error/app_error.hpp"

#include <string>

namespace tovalo::api_clients::gemini_client {

// "output_text" when present, even empty or blank; otherwise the "text" of
// every step content part that has one, in order, joined with line feeds
// (an empty text keeps its line feeds); otherwise empty. Untrimmed.
std::string extract_interaction_text_response(const GeminiInteractionResponse& response);

// "usage_metadata" when present, else "usage"; the "total_" counters win over
// the generateContent ones. Negative counts are stored as 0.
GeminiUsage interaction_usage(const GeminiInteractionResponse& response);

struct GeminiVideoExtractionResult {
    GeminiVideoExtraction extraction;
    GeminiUsage usage;

    bool operator==(const GeminiVideoExtractionResult&) const = default;
};

// The reply text, trimmed of Unicode white space, read as one JSON answer and
// nothing else (a Markdown fence is not removed). INVALID_RESPONSE_ERROR
// "Gemini returned an empty video extraction response" for a blank text, and
// "Gemini video extraction response did not match the expected schema: {}"
// with the reader's description for anything else that does not read.
Result<GeminiVideoExtractionResult> to_video_extraction_result(GeminiInteractionResponse response);

} // namespace tovalo::api_clients::gemini_client
