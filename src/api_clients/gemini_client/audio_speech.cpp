/*
 * Builds the generateContent request for a transcription by filling the protocol records in
 * memory; nothing is sent here.
 */
#include "api_clients/gemini_client/audio_speech.hpp"

#include "platform/encoding/base64.hpp"

#include <string>
#include <utility>

namespace tovalo::api_clients::gemini_client {

GeminiGenerateContentRequest build_audio_transcription_request(std::span<const std::uint8_t> audio,
                                                               std::string_view mime_type,
                                                               std::string_view system_instruction,
                                                               std::optional<float> temperature) {
    GeminiPart audio_part;
    // Base64 turns each 3 bytes into 4 characters, so 3,000 bytes of audio add 4,000 characters to
    // the body.
    audio_part.inline_data = GeminiBlob{.mime_type = std::string(mime_type), .data = platform::encoding::base64_encode(audio)};
    GeminiContent content{.role = "user", .parts = {}};
    content.parts.push_back(std::move(audio_part));
    content.parts.push_back(GeminiPart::from_text(std::string(kAudioTranscriptionInstruction)));

    GeminiGenerateContentRequest request;
    request.contents.push_back(std::move(content));
    request.system_instruction = GeminiSystemInstruction{.parts = {GeminiPart::from_text(std::string(system_instruction))}};
    // The config has to exist before the next line can write through it. Assigning an empty
    // temperature leaves that member unset, and the config is then written as {}.
    request.generation_config.emplace();
    request.generation_config->temperature = temperature;
    return request;
}

} // namespace tovalo::api_clients::gemini_client
