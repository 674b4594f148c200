/*
 * Builds recording handles and finished audio by hand, passes them to build_stopped_audio_response
 * and checks which recordings are refused, how an accepted one is described in JSON and that its
 * bytes reach the stopped audio cache. The handle supplies the identity, device, start time and
 * device rate; the audio supplies the bytes, frame counts and peak. Elapsed time comes from the
 * real steady clock, so the checks allow for the time the call itself takes. The cache is reached
 * through free functions and outlives a test, so recording ids matter across tests.
 */
#include "commands/media/audio/native_recording/recording/stop_response.hpp"

#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tovalo::commands::media::audio::native_recording::recording {
namespace {

using namespace std::chrono_literals;
using recorder_state::ActiveNativeRecordingHandle;
using recorder_state::FinishedDictationAudio;

// The start is placed in the past, so the code under test measures at least the given elapsed time
// without the test having to wait.
ActiveNativeRecordingHandle handle(std::uint64_t id, std::chrono::milliseconds elapsed, std::uint32_t rate = 48000) {
    ActiveNativeRecordingHandle h;
    h.recording_id = id;
    h.device_id = "mic-1";
    h.device_name = "Desk Mic";
    h.started_at = std::chrono::steady_clock::now() - elapsed;
    h.sample_rate = rate;
    return h;
}

// Captured frames count at the device rate and encoded frames at 16 per millisecond: 1 s at 48000
// gives 48000 captured and 16000 encoded frames. The five bytes are arbitrary, since the response
// reports just their number.
FinishedDictationAudio audio(std::chrono::milliseconds captured, std::uint16_t peak = 1000, std::uint32_t rate = 48000) {
    FinishedDictationAudio a;
    a.bytes = {1, 2, 3, 4, 5};
    a.captured_frames = static_cast<std::uint64_t>(captured.count()) * rate / 1000;
    a.encoded_frames = static_cast<std::uint64_t>(captured.count()) * 16;
    a.peak = peak;
    return a;
}

constexpr std::string_view kSilent = "Validation error: No usable microphone signal was captured. Check the selected "
                                     "input, mute state, and system microphone permissions.";

TEST(StopResponse, ChecksOfLengthAndSignal) {
    struct Case {
        std::string label;
        std::chrono::milliseconds elapsed;
        std::chrono::milliseconds captured;
        std::uint16_t peak;
        std::uint32_t rate;
        std::string error_prefix;  // empty: passes
    };
    // The longer prefixes end at "over 20" and "over 100", ahead of the digits that vary with the
    // few milliseconds the call adds.
    const std::string shorter = "Validation error: Captured audio is shorter than the recording duration for recording ";
    // At 100 s, 86 % captured passes and 84 % fails, so the limit lies between them. A 5 s
    // recording with 1 ms passes because short recordings are exempt, and a device rate of 0 skips
    // the comparison, as frames cannot be turned into time. A peak of 32 still counts as silence.
    // The last case breaks both rules and shows that length is reported first.
    const Case cases[] = {
        {"20 s with 15 s captured", 20s, 15s, 1000, 48000, shorter + "1: captured 15000ms over 20"},
        {"20 s with 17.5 s captured", 20s, 17500ms, 1000, 48000, ""},
        {"100 s with 86 s captured", 100s, 86s, 1000, 48000, ""},
        {"100 s with 84 s captured", 100s, 84s, 1000, 48000, shorter + "1: captured 84000ms over 100"},
        {"5 s with nearly nothing captured", 5s, 1ms, 1000, 48000, ""},
        {"unknown device rate", 20s, 0ms, 1000, 0, ""},
        {"peak 32", 2s, 2s, 32, 48000, std::string(kSilent)},
        {"peak 33", 2s, 2s, 33, 48000, ""},
        {"too short and silent", 20s, 1s, 0, 48000, shorter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto response = build_stopped_audio_response(handle(1, c.elapsed, c.rate), audio(c.captured, c.peak, 48000));
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(response) << response.error().to_string();
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code(), "VALIDATION_ERROR");
        EXPECT_TRUE(response.error().to_string().starts_with(c.error_prefix)) << response.error().to_string();
    }
}

TEST(StopResponse, DescribesTheAudioInTheInterfacesOrderAndStoresIt) {
    // The duration is the time since the start: 1.5 s, and what this call took on top.
    const auto before = std::chrono::steady_clock::now();
    // One captured second out of 1.5 s is accepted because the recording is short. The clock was
    // read before handle() ran, so the time taken covers everything that can add to the duration.
    auto response = build_stopped_audio_response(handle(42, 1500ms), audio(1s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_GE(response->duration_ms, 1500);
    EXPECT_LE(response->duration_ms, 1500 + took.count() + 1);
    EXPECT_TRUE(std::regex_match(response->filename, std::regex(R"(dictation-\d{8}T\d{6}-42\.m4a)"))) << response->filename;
    // Duration and file name depend on the clock, so they are fixed here to let the whole JSON
    // text be compared, key order included.
    response->duration_ms = 1500;
    response->filename = "f.m4a";
    EXPECT_EQ(to_json_text(*response),
              R"({"recordingId":42,"audioByteLength":5,"durationMs":1500,"mimeType":"audio/mp4","filename":"f.m4a",)"
              R"("sampleRate":16000,"channels":1,"bitsPerSample":0,"frameCount":16000,"deviceId":"mic-1",)"
              R"("deviceName":"Desk Mic"})");
    EXPECT_EQ(stopped_audio_cache::load_stopped_native_audio(42), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

    // A refused recording is not stored.
    ASSERT_FALSE(build_stopped_audio_response(handle(43, 1s), audio(1s, 0)));
    // Id 43 is stored by no other test here, so finding nothing proves that the refusal came
    // before the store.
    EXPECT_FALSE(stopped_audio_cache::load_stopped_native_audio(43));
}

TEST(StopResponse, FileNamesCarryTheUtcSecond) {
    // The 700 ms are cut off, not rounded up: 09:30:15.7 becomes 093015.
    const auto at = std::chrono::sys_days{std::chrono::January / 7 / 2025} + 9h + 30min + 15s + 700ms;
    EXPECT_EQ(dictation_file_name(at, 4, "m4a"), "dictation-20250107T093015-4.m4a");
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::recording
