#include "api_clients/gemini_client/video.hpp"

#include <string>
#include <utility>

namespace tovalo::api_clients::gemini_client {

namespace {

// Room for a long, detailed analysis; deliberately not a power of two.
constexpr std::int32_t kVideoMaxOutputTokens = 100000;

} // namespace

GeminiGenerateContentRequest build_video_generation_request(GeminiPart video_part, std::string_view prompt,
                                                            std::optional<std::string_view> system_instruction,
                                                            float temperature) {
    GeminiGenerateContentRequest request;
    GeminiContent content{.role = "user", .parts = {}};
    content.parts.push_back(std::move(video_part));
    content.parts.push_back(GeminiPart::from_text(std::string(prompt)));
    request.contents.push_back(std::move(content));
    if (system_instruction) {
        request.system_instruction = GeminiSystemInstruction{.parts = {GeminiPart::from_text(std::string(*system_instruction))}};
    }
    GeminiGenerationConfig& config = request.generation_config.emplace();
    config.temperature = temperature;
    config.max_output_tokens = kVideoMaxOutputTokens;
    return request;
}

} // namespace tovalo::api_clients::gemini_client
