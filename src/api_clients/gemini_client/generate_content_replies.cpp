// Reading content-generation replies: answer text or speech audio, with the
// reply's token counts.
#include "api_clients/gemini_client/gemini_client.hpp"

#include "platform/encoding/base64.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::api_clients::gemini_client {

namespace {

// A reply without usage data gives a default GeminiUsage instead of an error, so missing counts
// never cost the caller the answer itself.
GeminiUsage generate_content_usage(const GeminiGenerateContentResponse& response) {
    if (!response.usage_metadata) return GeminiUsage{};
    const auto& meta = *response.usage_metadata;
    GeminiUsage usage;
    usage.input_tokens = usage_count(meta.prompt_token_count);
    usage.output_tokens = usage_count(meta.candidates_token_count.value_or(0));
    usage.total_tokens = usage_count(meta.total_token_count);
    // A missing cached count leaves the field at its default, whereas a missing candidates count
    // above is read as 0.
    if (meta.cached_content_token_count) usage.cached_tokens = usage_count(*meta.cached_content_token_count);
    return usage;
}

} // namespace

// The finish reason is checked before any text is gathered, so a cut-off answer ends as an error
// and its partial text is never returned. Only the first candidate is read.
Result<std::pair<std::string, GeminiUsage>> GeminiClient::extract_text_response(
    GeminiGenerateContentResponse response, std::string_view empty_message) {
    if (response.candidates.empty()) return Err(AppError::invalid_response(std::string(empty_message)));
    auto& candidate = response.candidates.front();
    if (!candidate.finish_reason)
        return Err(AppError::invalid_response(
            "Gemini response omitted its finish reason. The potentially partial response was discarded."));
    if (*candidate.finish_reason != "STOP") {
        // Stays empty when the finish message is missing or blank, so it can be appended to either
        // error unconditionally. A message of " too long " adds " Details: too long".
        std::string details;
        if (candidate.finish_message) {
            const auto trimmed = utils::text::trim(*candidate.finish_message);
            if (!trimmed.empty()) details = fmt::format(" Details: {}", trimmed);
        }
        if (*candidate.finish_reason == "MAX_TOKENS")
            return Err(AppError::token_limit_exceeded_error(fmt::format(
                "Gemini stopped before completing the response because its model output limit was reached. The "
                "partial response was discarded.{}",
                details)));
        return Err(AppError::invalid_response(fmt::format(
            "Gemini stopped before completing the response (finish reason: {}). The partial response was discarded.{}",
            *candidate.finish_reason, details)));
    }
    std::string joined;
    bool first = true;
    if (candidate.content.parts) {
        for (const auto& part : *candidate.content.parts) {
            // A part without text adds no separator, but a part with empty text does: "a", "", "b"
            // becomes "a\n\nb", while "a", no text, "b" becomes "a\nb".
            if (!part.text) continue;
            if (!first) joined.push_back('\n');
            first = false;
            joined += *part.text;
        }
    }
    std::string text(utils::text::trim(joined));
    // Tested after trimming, so an answer made only of white space gives the same error as a reply
    // without candidates.
    if (text.empty()) return Err(AppError::invalid_response(std::string(empty_message)));
    return std::pair{std::move(text), generate_content_usage(response)};
}

Result<std::pair<std::vector<std::uint8_t>, GeminiUsage>> GeminiClient::extract_speech_response(
    GeminiGenerateContentResponse response) {
    if (response.candidates.empty() || !response.candidates.front().content.parts)
        return Err(AppError::invalid_response("Gemini returned an empty speech synthesis response"));
    const auto& parts = *response.candidates.front().content.parts;
    // The first part with inline data decides the outcome. If its audio is invalid or empty the
    // call fails, and later parts are not tried.
    for (const auto& part : parts) {
        if (!part.inline_data) continue;
        auto audio = platform::encoding::base64_decode(utils::text::trim(part.inline_data->data));
        if (!audio)
            return Err(AppError::invalid_response(
                fmt::format("Gemini speech response contained invalid base64 audio: {}", audio.error().detail())));
        if (audio->empty()) return Err(AppError::invalid_response("Gemini returned empty speech audio"));
        return std::pair{std::move(*audio), generate_content_usage(response)};
    }
    // Reached only when no part held inline data, so a text part ahead of the audio does no harm:
    // [text, audio] returns the audio, [text] alone gives this error.
    for (const auto& part : parts)
        if (part.text)
            return Err(AppError::invalid_response(
                fmt::format("Gemini returned text instead of speech audio: {}", *part.text)));
    return Err(AppError::invalid_response("Gemini speech response omitted inline audio data"));
}

} // namespace tovalo::api_clients::gemini_client
