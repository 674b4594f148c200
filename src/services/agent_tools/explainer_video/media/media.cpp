/*
 * Produces the sound side of an explainer video and fits the scenes to it. Narration text is split
 * into chunks, spoken through Gemini and stitched into one PCM buffer per scene. retime then
 * derives each scene's length from its buffer and joins the buffers into one padded track, so
 * scene boundaries fall at the same moments in picture and sound. The encoder command comes from
 * the encoding module.
 */
#include "services/agent_tools/explainer_video/media/media.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"
#include "services/agent_tools/text_to_speech/chunking.hpp"
#include "services/agent_tools/text_to_speech/synthesis.hpp"

namespace tovalo::services::agent_tools::explainer_video::media {

namespace synthesis = text_to_speech::synthesis;

VideoMedia::~VideoMedia() = default;

platform::async::Task<TextResult<Audio>> DesktopMedia::narration(std::string text) {
    synthesis::SpeechToolRequest request{std::move(text), std::string(kNarrationVoice), std::nullopt,
                                         std::string(kNarrationInstructions)};
    auto chunks = text_to_speech::chunking::split_text_for_speech(request.text);
    auto client = synthesis::speech_gemini_client();
    if (!client) co_return std::unexpected(client.error().to_string());
    auto spoken = co_await synthesis::synthesize_chunks(*client, api_key_, std::move(request.voice),
                                                        std::move(request.instructions), std::move(chunks));
    if (!spoken) co_return std::unexpected(spoken.error().to_string());
    co_return std::make_shared<const std::vector<std::uint8_t>>(synthesis::stitch_chunk_audio(*spoken));
}

TextResult<platform::process::Command> DesktopMedia::encoder(const std::filesystem::path& audio,
                                                             const std::filesystem::path& output) {
    return encoding::ffmpeg(audio, output);
}

TextResult<std::vector<std::uint8_t>> retime(std::vector<scenes::Scene>& scenes, const std::vector<Audio>& audio) {
    if (audio.size() != scenes.size()) return std::unexpected("Each scene needs one narration.");
    std::vector<std::uint8_t> track;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        // A null narration counts as empty and is refused below.
        const std::uint64_t bytes = audio[i] ? audio[i]->size() : 0;
        if (bytes == 0) return std::unexpected(AppError::invalid_response("Gemini returned empty speech audio").to_string());
        // Samples are two bytes wide; an odd length would shift each later sample in the track by
        // one byte.
        if (bytes % 2 != 0)
            return std::unexpected(AppError::invalid_response("Gemini returned malformed PCM speech audio").to_string());
        // Rounds up to whole milliseconds. Sizes are even here, so adding 46 is enough: 48 bytes
        // give 1 ms, 50 bytes give 2.
        const std::uint64_t speech_ms = (bytes + kBytesPerMillisecond - 2) / kBytesPerMillisecond;
        // For 1234 ms of speech, 1834 is rounded up to 1900 ms.
        const std::uint64_t duration_ms = (speech_ms + kPauseAfterSpeechMs + 99) / 100 * 100;
        scenes[i].duration_ms = duration_ms;
        // The scene's full share of the track, 91200 bytes for 1900 ms. It exceeds the speech by
        // at least the pause, so the subtraction below cannot wrap around.
        const std::size_t share = static_cast<std::size_t>(duration_ms * kBytesPerMillisecond);
        track.insert(track.end(), audio[i]->begin(), audio[i]->end());
        // Zero samples are silence in signed PCM.
        track.resize(track.size() + (share - audio[i]->size()), 0);
    }
    return track;
}

} // namespace tovalo::services::agent_tools::explainer_video::media
