// The media an explainer video job needs: each scene's narration as speech and
// the encoder of the finished video; and the retiming that makes every scene
// as long as its narration plus a pause.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"
#include "services/agent_tools/explainer_video/scenes/scene.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::media {

using scenes::TextResult;

// Raw 16-bit mono PCM at 24000 Hz, shared between the job's narrations and
// the retiming without copies.
using Audio = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint64_t kBytesPerMillisecond = 48;
inline constexpr std::uint64_t kPauseAfterSpeechMs = 600;
inline constexpr std::string_view kNarrationVoice = "Kore";
inline constexpr std::string_view kNarrationInstructions =
    "Clear educational narration. Keep the same calm pace and voice for every scene.";

// Shared by the job's tool handlers and its production task; calls may overlap.
class VideoMedia {
public:
    virtual ~VideoMedia();
    // The speech of the whole text, or the failure's display text.
    virtual platform::async::Task<TextResult<Audio>> narration(std::string text) = 0;
    // The encoder that reads raw frames on standard input, takes the narration
    // from `audio` and writes the MP4 to `output`.
    virtual TextResult<platform::process::Command> encoder(const std::filesystem::path& audio,
                                                           const std::filesystem::path& output) = 0;
};

// Speaks through Gemini with the user's key; encodes with the application's ffmpeg.
class DesktopMedia final : public VideoMedia {
public:
    explicit DesktopMedia(std::string api_key) : api_key_(std::move(api_key)) {}

    platform::async::Task<TextResult<Audio>> narration(std::string text) override;
    TextResult<platform::process::Command> encoder(const std::filesystem::path& audio,
                                                   const std::filesystem::path& output) override;

private:
    std::string api_key_;
};

// Sets every scene's duration to its speech plus 600 ms, rounded up to a
// multiple of 100 ms, and answers the narration track: each scene's speech
// followed by silence to the scene's end. "Each scene needs one narration."
// when the counts differ (scenes unchanged); the invalid-response display
// text for empty or odd audio (scenes before it already retimed).
TextResult<std::vector<std::uint8_t>> retime(std::vector<scenes::Scene>& scenes, const std::vector<Audio>& audio);

} // namespace tovalo::services::agent_tools::explainer_video::media
