/*
 * Turns a stopped recording into its answer. The finished audio is checked first for missing
 * length and then for a usable signal, and either failure returns an error before anything is
 * cached. What passes is described field by field, and its bytes are then moved into the
 * stopped-audio cache. The identity and the start time come from the handle, while the answer's
 * rate, channels and frame count come from the finished audio.
 */
#include "commands/media/audio/native_recording/recording/stop_response.hpp"

#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"
#include "platform/json/json.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovalo::commands::media::audio::native_recording::recording {

namespace {

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
// A recording shorter than this is not checked for missing audio.
constexpr std::int64_t kDurationCheckFromMs = 10'000;
constexpr std::int64_t kMinimumAllowanceMs = 3'000;
// The highest peak that still counts as silence: 32 is refused, 33 passes.
constexpr std::uint16_t kSilentPeak = 32;

// Measured on the steady clock, so a change of the system time during a recording does not alter
// its duration.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started_at) {
    const auto elapsed = std::chrono::steady_clock::now() - started_at;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::clamp<std::int64_t>(ms, 0, kI64Max);
}

// The product is taken in 128 bits because frames times 1000 can exceed 64 bits, and the quotient
// is capped at the largest signed 64-bit value. The rate must not be 0; the caller tests that
// first. 480,000 frames at 48,000 Hz give 10,000 ms.
std::int64_t captured_ms(std::uint64_t frames, std::uint32_t sample_rate) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(frames) * 1000u / sample_rate;
    return ms > static_cast<unsigned __int128>(kI64Max) ? kI64Max : static_cast<std::int64_t>(ms);
}

} // namespace

std::string to_json_text(const NativeAudioRecordingStopResponse& response) {
    platform::json::OrderedJson out = platform::json::OrderedJson::object();
    out["recordingId"] = response.recording_id;
    out["audioByteLength"] = response.audio_byte_length;
    out["durationMs"] = response.duration_ms;
    out["mimeType"] = response.mime_type;
    out["filename"] = response.filename;
    out["sampleRate"] = response.sample_rate;
    out["channels"] = response.channels;
    out["bitsPerSample"] = response.bits_per_sample;
    out["frameCount"] = response.frame_count;
    out["deviceId"] = response.device_id;
    out["deviceName"] = response.device_name;
    return platform::json::dump(out);
}

std::string dictation_file_name(std::chrono::system_clock::time_point now, std::uint64_t recording_id,
                                std::string_view extension) {
    // Without the cut to whole seconds, %S would also print the clock's fraction into the file
    // name.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    return fmt::format("dictation-{:%Y%m%dT%H%M%S}-{}.{}", seconds, recording_id, extension);
}

Result<NativeAudioRecordingStopResponse> build_stopped_audio_response(recorder_state::ActiveNativeRecordingHandle handle,
                                                                      recorder_state::FinishedDictationAudio audio) {
    const std::int64_t duration = elapsed_ms(handle.started_at);
    if (duration >= kDurationCheckFromMs && handle.sample_rate != 0) {
        const std::int64_t captured = captured_ms(audio.captured_frames, handle.sample_rate);
        const std::int64_t missing = duration - captured;
        // Up to 20,000 ms the fixed 3,000 ms is the larger allowance, beyond that the 15 percent
        // is. At 60,000 ms, 9,000 ms may be missing and 9,001 ms is an error. More captured than
        // elapsed time makes the difference negative and passes.
        const auto allowance = std::max<std::int64_t>(kMinimumAllowanceMs, std::llround(static_cast<double>(duration) * 0.15));
        if (missing > allowance)
            return Err(AppError::validation_error(fmt::format(
                "Captured audio is shorter than the recording duration for recording {}: captured {}ms over {}ms. "
                "Please try dictation again.",
                handle.recording_id, captured, duration)));
    }
    if (audio.peak <= kSilentPeak)
        return Err(AppError::validation_error("No usable microphone signal was captured. Check the selected input, "
                                              "mute state, and system microphone permissions."));

    NativeAudioRecordingStopResponse response;
    response.recording_id = handle.recording_id;
    response.audio_byte_length = audio.bytes.size();
    response.duration_ms = duration;
    response.mime_type = audio.mime_type;
    response.filename = dictation_file_name(std::chrono::system_clock::now(), handle.recording_id, audio.extension);
    response.sample_rate = audio.sample_rate;
    response.channels = audio.channels;
    response.bits_per_sample = audio.bits_per_sample;
    response.frame_count = audio.encoded_frames;
    response.device_id = std::move(handle.device_id);
    response.device_name = std::move(handle.device_name);
    // Must stay below the reading of the byte length, since the move takes the bytes away. A
    // failed store is returned instead of the description, so an answer is not given for audio
    // that was not cached.
    TRY(stopped_audio_cache::store_stopped_native_audio(handle.recording_id, std::move(audio.bytes)));
    return response;
}

} // namespace tovalo::commands::media::audio::native_recording::recording
