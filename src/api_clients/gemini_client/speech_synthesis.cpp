/*
 * Gets spoken audio for a prompt by sending one generateContent request that asks for audio output
 * in the given voice. The prompt is the only content, and `execute_generate_content` does the
 * sending and parsing before `extract_speech_response` takes the audio out. An error from either
 * step is returned unchanged.
 */
#include "api_clients/gemini_client/gemini_client.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::api_clients::gemini_client {

platform::async::Task<Result<std::vector<std::uint8_t>>> GeminiClient::synthesize_speech(std::string api_key,
                                                                                         std::string_view model,
                                                                                         std::string prompt,
                                                                                         std::string voice) const {
    GeminiGenerateContentRequest request;
    request.contents.push_back(GeminiContent{"user", {GeminiPart::from_text(std::move(prompt))}});
    GeminiGenerationConfig config;
    config.response_modalities = std::vector<std::string>{"AUDIO"};
    config.speech_config = GeminiSpeechConfig{GeminiVoiceConfig{GeminiPrebuiltVoiceConfig{std::move(voice)}}};
    request.generation_config = std::move(config);
    // The model name ends up in the URL path, so any prefix up to its last slash is removed first.
    auto response = co_await execute_generate_content(std::move(api_key), clean_model(model), std::move(request));
    if (!response) co_return Err(std::move(response.error()));
    auto audio = extract_speech_response(std::move(*response));
    if (!audio) co_return Err(std::move(audio.error()));
    // Only the bytes are passed on; the other half of the pair is dropped here.
    co_return std::move(audio->first);
}

} // namespace tovalo::api_clients::gemini_client
