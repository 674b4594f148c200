// The provider clients the transcription paths use: the public OpenAI and
// Gemini APIs, or, in the test build only, the origins a test installed.
#pragma once

#include "commands/media/voice_transcription/providers/openai.hpp"
#include "error/app_error.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::api_clients::gemini_client {
class GeminiClient;
}

namespace tovalo::commands::media::voice_transcription::providers {

openai::OpenAiTranscriptionClient openai_transcription_client();
// INTERNAL_ERROR "Failed to create HTTP client" when none can be built.
Result<std::shared_ptr<api_clients::gemini_client::GeminiClient>> gemini_transcription_client();

#ifdef TOVALO_TEST_SEAMS
// While alive, the transcription paths send to these origins (a request
// limit of `openai_request_limit` for OpenAI). Tests only; not nested.
class ScopedTranscriptionOriginsForTests {
public:
    ScopedTranscriptionOriginsForTests(std::optional<std::string> openai_origin,
                                       std::optional<std::string> gemini_origin,
                                       std::chrono::milliseconds openai_request_limit = openai::kTranscriptionRequestLimit);
    ~ScopedTranscriptionOriginsForTests();
    ScopedTranscriptionOriginsForTests(const ScopedTranscriptionOriginsForTests&) = delete;
    ScopedTranscriptionOriginsForTests& operator=(const ScopedTranscriptionOriginsForTests&) = delete;
};
#endif

} // namespace tovalo::commands::media::voice_transcription::providers
