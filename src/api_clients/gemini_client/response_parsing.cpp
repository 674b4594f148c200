/*
 * Turns a parsed interaction reply into a typed video extraction with its token usage.
 * `to_video_extraction_result` drives the other two functions: it takes the usage, gathers the
 * text, trims it and hands it to the extraction parser. The functions keep no state, and a failed
 * extraction returns an error without the usage.
 */
#include "api_clients/gemini_client/response_parsing.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::api_clients::gemini_client {

std::string extract_interaction_text_response(const GeminiInteractionResponse& response) {
    if (response.output_text) return *response.output_text;
    std::string text;
    if (!response.steps) return text;
    // A flag, because testing `text` for emptiness would lose the line feed after an empty first
    // part: "" and "a" must give "\na".
    bool first = true;
    for (const auto& step : *response.steps) {
        for (const auto& part : step.content) {
            if (!part.text) continue;
            if (!first) text.push_back('\n');
            first = false;
            text += *part.text;
        }
    }
    return text;
}

GeminiUsage interaction_usage(const GeminiInteractionResponse& response) {
    // The blocks are never merged. A present but empty `usage_metadata` hides a filled `usage` and
    // yields zero counts.
    const auto& block = response.usage_metadata ? response.usage_metadata : response.usage;
    if (!block) return GeminiUsage{};
    GeminiUsage usage;
    usage.input_tokens = usage_count(block->total_input_tokens.value_or(block->prompt_token_count));
    usage.output_tokens = usage_count(block->total_output_tokens.value_or(block->candidates_token_count.value_or(0)));
    if (block->total_tokens) {
        usage.total_tokens = usage_count(*block->total_tokens);
    } else if (block->total_input_tokens && block->total_output_tokens) {
        // Two 32-bit counts can sum beyond 32 bits signed; added whole they fit the unsigned count.
        usage.total_tokens = usage_count(std::int64_t{*block->total_input_tokens} + *block->total_output_tokens);
    } else {
        usage.total_tokens = usage_count(block->total_token_count);
    }
    if (block->total_cached_tokens) {
        usage.cached_tokens = usage_count(*block->total_cached_tokens);
    } else if (block->cached_content_token_count) {
        usage.cached_tokens = usage_count(*block->cached_content_token_count);
    }
    return usage;
}

Result<GeminiVideoExtractionResult> to_video_extraction_result(GeminiInteractionResponse response) {
    const GeminiUsage usage = interaction_usage(response);
    const std::string text = extract_interaction_text_response(response);
    // `answer` is used as a view of `text`, so `text` has to live until parsing is done.
    const std::string_view answer = utils::text::trim(text);
    if (answer.empty()) return Err(AppError::invalid_response("Gemini returned an empty video extraction response"));
    auto extraction = parse_video_extraction(answer);
    if (!extraction) {
        return Err(AppError::invalid_response(fmt::format(
            "Gemini video extraction response did not match the expected schema: {}", extraction.error().detail())));
    }
    return GeminiVideoExtractionResult{.extraction = std::move(*extraction), .usage = usage};
}

} // namespace tovalo::api_clients::gemini_client
