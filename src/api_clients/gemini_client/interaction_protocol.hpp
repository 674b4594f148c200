// The JSON records of the Gemini Interactions API, which Tovalo uses for one
// job: structured context extraction from a video. Requests are compact JSON
// with snake_case members, an absent optional member left out (never null).
// Replies are read leniently: every member may be missing or null and unknown
// members are skipped, but a repeated member or a wrong type fails.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::api_clients::gemini_client {

// ---- Request (written) ----

// One input part; members in wire order "type", "text", "uri", "mime_type",
// "data", "resolution", each but "type" only when set.
struct GeminiInteractionInput {
    std::string type;  // "text" or "video"
    std::optional<std::string> text;
    std::optional<std::string> uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> data;  // standard base64 with padding
    std::optional<std::string> resolution;

    static GeminiInteractionInput text_part(std::string text);
    // The bytes are sent in the body as base64; resolution "high".
    static GeminiInteractionInput inline_video(std::span<const std::uint8_t> bytes, std::string mime_type);
    // An uploaded file's URI or a web address; resolution "high".
    static GeminiInteractionInput video_uri(std::string uri, std::optional<std::string> mime_type);

    bool operator==(const GeminiInteractionInput&) const = default;
};

// "temperature" then "max_output_tokens", each only when set; {} with neither.
struct GeminiInteractionGenerationConfig {
    std::optional<float> temperature;
    std::optional<std::int32_t> max_output_tokens;

    bool operator==(const GeminiInteractionGenerationConfig&) const = default;
};

// All three members are always written. The schema is shared read-only once
// built; an unset schema is written as null.
struct GeminiResponseFormat {
    std::string type;
    std::string mime_type;
    std::shared_ptr<const nlohmann::json> schema;
};

struct GeminiInteractionRequest {
    std::string model;
    std::vector<GeminiInteractionInput> input;
    std::optional<std::string> system_instruction;
    std::optional<GeminiInteractionGenerationConfig> generation_config;
    GeminiResponseFormat response_format;
    std::optional<bool> store;
};

// The compact JSON body.
std::string to_json_text(const GeminiInteractionRequest& request);

// The whole request of a video extraction: the video part then the prompt,
// the system instruction (also when empty), the temperature with an output
// limit of 100000 tokens, a JSON answer following `video_extraction_schema`,
// and "store" false so the service keeps nothing.
GeminiInteractionRequest build_video_extraction_interaction_request(std::string model,
                                                                    GeminiInteractionInput video_part,
                                                                    std::string_view prompt,
                                                                    std::string_view system_instruction,
                                                                    float temperature);

// The JSON Schema the extraction answer must follow, built afresh on each call.
// Its objects keep their members in ascending byte order, as the generic JSON
// value does; arrays keep the order of the fields they list.
nlohmann::json video_extraction_schema();

// ---- Reply (read) ----

struct GeminiInteractionContentPart {
    std::optional<std::string> text;  // every other member of a part is ignored

    bool operator==(const GeminiInteractionContentPart&) const = default;
};

struct GeminiInteractionStep {
    std::vector<GeminiInteractionContentPart> content;  // missing: empty; null fails

    bool operator==(const GeminiInteractionStep&) const = default;
};

// Either the "total_" counters, the generateContent counters in snake_case, or
// a mix; `interaction_usage` decides which one counts.
struct GeminiInteractionUsageMetadata {
    std::optional<std::int32_t> total_input_tokens;
    std::optional<std::int32_t> total_output_tokens;
    std::optional<std::int32_t> total_cached_tokens;
    std::optional<std::int32_t> total_tokens;
    std::int32_t prompt_token_count = 0;  // missing: 0; null fails
    std::optional<std::int32_t> candidates_token_count;
    std::int32_t total_token_count = 0;  // missing: 0; null fails
    std::optional<std::int32_t> cached_content_token_count;

    bool operator==(const GeminiInteractionUsageMetadata&) const = default;
};

struct GeminiInteractionResponse {
    std::optional<std::string> output_text;
    std::optional<std::vector<GeminiInteractionStep>> steps;
    std::optional<GeminiInteractionUsageMetadata> usage_metadata;
    std::optional<GeminiInteractionUsageMetadata> usage;  // the same block under a second name

    bool operator==(const GeminiInteractionResponse&) const = default;
};

// A whole reply body; only white space may follow the JSON value.
Result<GeminiInteractionResponse> parse_interaction_response(std::string_view body);

} // namespace tovalo::api_clients::gemini_client
