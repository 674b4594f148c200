/*
 * Sends audio to Gemini, either to get a transcript or to learn whether a key and model work. Both
 * coroutines take a client from endpoints.cpp, build a generate-content request, await the one
 * call and pass a client error on unchanged. They differ in what they do with the answer:
 * transcription extracts its text, while the probe drops it and reports only that the call
 * succeeded.
 */
#include "commands/media/voice_transcription/providers/gemini.hpp"

#include "api_clients/gemini_client/audio_speech.hpp"
#include "api_clients/gemini_client/gemini_client.hpp"
#include "commands/media/voice_transcription/providers/endpoints.hpp"
#include "commands/media/voice_transcription/providers/probe_wav.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"

namespace tovalo::commands::media::voice_transcription::providers::gemini {

using api_clients::gemini_client::GeminiClient;

platform::async::Task<Result<std::string>> transcribe_with_gemini(std::string api_key, std::string model,
                                                                   std::vector<std::uint8_t> audio,
                                                                   std::string mime_type, std::string prompt,
                                                                   std::optional<float> temperature) {
    auto client = gemini_transcription_client();
    if (!client) co_return Err(std::move(client).error());
    auto request = api_clients::gemini_client::build_audio_transcription_request(audio, mime_type, prompt, temperature);
    // The client must outlive the call it makes.
    const std::shared_ptr<GeminiClient> gemini = std::move(*client);
    auto response =
        co_await gemini->execute_generate_content(std::move(api_key), GeminiClient::clean_model(model), std::move(request));
    if (!response) co_return Err(std::move(response).error());
    // The message is handed over for an answer that holds no text, so silence is reported as an
    // error and not as an empty transcript.
    auto text = GeminiClient::extract_text_response(std::move(*response), kEmptyTranscriptionMessage);
    if (!text) co_return Err(std::move(text).error());
    // Only the first member of the extracted pair is the transcript; the rest is dropped.
    co_return std::move(text->first);
}

platform::async::Task<Result<void>> probe_gemini_transcription_provider(std::string api_key, std::string model) {
    auto client = gemini_transcription_client();
    if (!client) co_return Err(std::move(client).error());
    const auto probe = provider_probe::build_transcription_probe_wav();

    api_clients::gemini_client::GeminiPart audio_part;
    // The recording travels inside the JSON request, which cannot carry raw bytes, hence base64:
    // the 22,444 probe bytes grow to about 29,900 characters.
    audio_part.inline_data = api_clients::gemini_client::GeminiBlob{std::string(provider_probe::kProbeMimeType),
                                                                    platform::encoding::base64_encode(probe)};
    api_clients::gemini_client::GeminiGenerateContentRequest request;
    // Audio and instruction are two parts of one user message; unlike a transcription, the probe
    // sets no system instruction.
    request.contents.push_back(api_clients::gemini_client::GeminiContent{
        "user", {std::move(audio_part), api_clients::gemini_client::GeminiPart::from_text(std::string(kProbeInstruction))}});
    api_clients::gemini_client::GeminiGenerationConfig generation;
    generation.temperature = 0.0f;
    // The answer is never read here, so a few tokens are enough and a reply cut off at the cap
    // still counts as success.
    generation.max_output_tokens = 16;
    request.generation_config = std::move(generation);

    const std::shared_ptr<GeminiClient> gemini = std::move(*client);
    auto response =
        co_await gemini->execute_generate_content(std::move(api_key), GeminiClient::clean_model(model), std::move(request));
    if (!response) co_return Err(std::move(response).error());
    co_return Result<void>{};
}

} // namespace tovalo::commands::media::voice_transcription::providers::gemini
