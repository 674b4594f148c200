/*
 * Supplies the OpenAI and Gemini clients for transcription, aimed at the public APIs unless a test
 * has installed an origin for that provider. In the test build the override is one process-wide
 * record behind a mutex: the scoped object fills it on construction and resets it on destruction,
 * and both factory functions read it under the same lock. An OpenAI client already built keeps its
 * own origin.
 */
#include "commands/media/voice_transcription/providers/endpoints.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "platform/async/runtime.hpp"

#include <mutex>

namespace tovalo::commands::media::voice_transcription::providers {

#ifdef TOVALO_TEST_SEAMS
namespace {

struct TranscriptionTestOrigins {
    std::optional<std::string> openai;
    std::optional<std::string> gemini;
    std::chrono::milliseconds openai_limit = openai::kTranscriptionRequestLimit;
};

std::mutex& transcription_test_origins_mutex() {
    // A function-local static is built on first use, so a lock taken during static initialisation
    // elsewhere still finds a live mutex.
    static std::mutex mutex;
    return mutex;
}

TranscriptionTestOrigins& transcription_test_origins() {
    static TranscriptionTestOrigins origins;
    return origins;
}

platform::async::Task<void> transcription_test_no_pause() { co_return; }

} // namespace

ScopedTranscriptionOriginsForTests::ScopedTranscriptionOriginsForTests(std::optional<std::string> openai_origin,
                                                                       std::optional<std::string> gemini_origin,
                                                                       std::chrono::milliseconds openai_request_limit) {
    std::lock_guard lock(transcription_test_origins_mutex());
    transcription_test_origins() = {std::move(openai_origin), std::move(gemini_origin), openai_request_limit};
}

ScopedTranscriptionOriginsForTests::~ScopedTranscriptionOriginsForTests() {
    std::lock_guard lock(transcription_test_origins_mutex());
    // Goes back to the defaults, not to the values found at construction, so an inner scope would
    // also end the outer one's override.
    transcription_test_origins() = {};
}
#endif

openai::OpenAiTranscriptionClient openai_transcription_client() {
#ifdef TOVALO_TEST_SEAMS
    {
        std::lock_guard lock(transcription_test_origins_mutex());
        const auto& origins = transcription_test_origins();
        // Each provider is overridden on its own: with only a Gemini origin installed, OpenAI
        // still goes to the public API.
        if (origins.openai)
            return openai::OpenAiTranscriptionClient::create_with_origin_for_tests(*origins.openai, origins.openai_limit);
    }
#endif
    return openai::OpenAiTranscriptionClient::create();
}

Result<std::shared_ptr<api_clients::gemini_client::GeminiClient>> gemini_transcription_client() {
#ifdef TOVALO_TEST_SEAMS
    std::optional<std::string> origin;
    {
        std::lock_guard lock(transcription_test_origins_mutex());
        // Copied out so that the lock is released before the client is built.
        origin = transcription_test_origins().gemini;
    }
    if (origin)
        return api_clients::gemini_client::GeminiClient::create_with_origin_for_tests(*origin,
                                                                                     transcription_test_no_pause);
#endif
    return api_clients::gemini_client::GeminiClient::create();
}

} // namespace tovalo::commands::media::voice_transcription::providers
