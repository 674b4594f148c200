// The Markdown an agent receives from a video context extraction.
#pragma once

#include "api_clients/gemini_client/video_extraction.hpp"
#include "commands/media/video_analysis/extraction/sources.hpp"

#include <string>
#include <string_view>

namespace tovalo::commands::media::video_analysis::extraction::render {

// "# Video Context" with the source, the answer's intent, the goal and the
// title, then the relevance, the findings (with their quote, visible text and
// owner lines where present) and the gaps; every value trimmed.
std::string render_video_extraction_context(const VideoExtractionSource& source, std::string_view goal,
                                            const api_clients::gemini_client::GeminiVideoExtraction& extraction);

} // namespace tovalo::commands::media::video_analysis::extraction::render
