// Text to speech with Gemini: every part of the text one request (at most
// three at once, each tried up to three times), the audio joined in text order
// with 180 ms of silence between parts; the speech tool's WAV file under the
// application's cache directory.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/text_to_speech/chunking.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::api_clients::gemini_client {
class GeminiClient;
}

namespace tovalo::services::agent_tools::text_to_speech::synthesis {

inline constexpr std::string_view kSpeechModel = "gemini-3.1-flash-tts-preview";
inline constexpr std::size_t kPartsInFlight = 3;
inline constexpr int kAttemptsPerPart = 3;
// 180 ms of 16-bit mono samples at 24000 Hz.
inline constexpr std::size_t kSilenceBytes = 8640;
inline constexpr std::string_view kOutputFolder = "agent-speech";

struct SpeechToolRequest {
    std::string text;   // trimmed, not empty
    std::string voice;  // a catalogue voice
    std::optional<std::string> title;         // trimmed, not empty when present
    std::optional<std::string> instructions;  // trimmed, not empty when present

    bool operator==(const SpeechToolRequest&) const = default;
};

struct SynthesizedSpeechChunk {
    std::vector<std::uint8_t> pcm;  // as Gemini returned it
    std::size_t index = 0;
};

// Where a tool call came from; only logged.
struct CallContext {
    std::string session_id;
    std::optional<std::string> run_id;
    std::optional<std::string> project_directory;
};

struct SynthesisResult {
    std::filesystem::path path;
    std::string title;
    std::size_t chunks = 0;
    std::uint64_t size_bytes = 0;  // header included
};

// `part_number` counts from 1.
std::string build_prompt(std::string_view text, const std::optional<std::string>& instructions,
                         std::size_t part_number, std::size_t parts);

// Sorted by index; the error of the first part to fail in completion order,
// after every part has run to its end.
platform::async::Task<Result<std::vector<SynthesizedSpeechChunk>>> synthesize_chunks(
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> client, std::string api_key, std::string voice,
    std::optional<std::string> instructions, std::vector<chunking::SpeechTextChunk> chunks);

// The chunks' audio in list order with kSilenceBytes of zeros between two.
std::vector<std::uint8_t> stitch_chunk_audio(const std::vector<SynthesizedSpeechChunk>& chunks);

std::string speech_title(const SpeechToolRequest& request);
// "{slug}-{8 hex digits}.wav".
std::string speech_output_file_name(std::string_view title);
// A new file's path in "agent-speech" of the cache directory, created when missing.
Result<std::filesystem::path> speech_output_path(std::string_view title);

// Loads the key, speaks the text, writes the WAV file.
platform::async::Task<Result<SynthesisResult>> synthesize_speech_file(SpeechToolRequest request, CallContext context);

// The client of one synthesis: the public API, or in the test build the
// origin a test installed.
Result<std::shared_ptr<api_clients::gemini_client::GeminiClient>> speech_gemini_client();

#ifdef TOVALO_TEST_SEAMS
// While alive, speech requests go to `origin`. Tests only; not nested.
class ScopedSpeechGeminiOriginForTests {
public:
    explicit ScopedSpeechGeminiOriginForTests(std::string origin);
    ~ScopedSpeechGeminiOriginForTests();
    ScopedSpeechGeminiOriginForTests(const ScopedSpeechGeminiOriginForTests&) = delete;
    ScopedSpeechGeminiOriginForTests& operator=(const ScopedSpeechGeminiOriginForTests&) = delete;
};
#endif

} // namespace tovalo::services::agent_tools::text_to_speech::synthesis
