// The capture side of a recording: the sink the capture thread calls with
// every block (level, conversion to signed 16-bit PCM, statistics, hand-over
// to the encoder's queue) and the stream error callback. The sink never
// waits; downmixing and resampling are the encoder's business.
#pragma once

#include "commands/media/audio/native_recording/devices/audio_levels.hpp"
#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"
#include "platform/audio/audio_host.hpp"
#include "utils/threads/channel.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tovalo::commands::media::audio::native_recording::recording {

struct CapturedAudioStats {
    std::uint64_t frames = 0;  // whole frames, saturating
    std::uint16_t peak = 0;    // largest absolute sample, 0 to 32,768
};

// Shared by the capture thread (while the stream lives) and the worker
// (after the stream is gone).
struct SharedCaptureStats {
    std::mutex mutex;
    CapturedAudioStats stats;
};

// The level of one block before throttling: 4 x RMS clamped to [0, 1]; NaN
// when an F32 block holds a NaN.
float block_level(std::span<const std::int16_t> block);
float block_level(std::span<const std::uint16_t> block);
float block_level(std::span<const float> block);

// Conversion to signed 16-bit: I16 as is, U16 with its top bit flipped, F32
// clamped to [-1, 1] and scaled by 32767, truncated (NaN becomes 0).
std::vector<std::int16_t> to_pcm16(std::span<const std::uint16_t> block);
std::vector<std::int16_t> to_pcm16(std::span<const float> block);

class AudioCaptureSink {
public:
    // `channels` is at least 1 (a reported 0 is raised by the worker).
    AudioCaptureSink(BoundedAudioSender encoder, devices::AudioLevelEmitter levels,
                     std::shared_ptr<SharedCaptureStats> stats, std::uint16_t channels);

    void capture_pcm16(std::span<const std::int16_t> block);
    void capture_u16(std::span<const std::uint16_t> block);
    void capture_f32(std::span<const float> block);
    // Calls the method of the block's format.
    void capture(const platform::audio::SampleBlock& block);

    static void observe_pcm16(SharedCaptureStats& stats, std::uint16_t channels, std::span<const std::int16_t> block);

private:
    void accept(float level, std::vector<std::int16_t> converted);

    BoundedAudioSender encoder_;
    devices::AudioLevelEmitter levels_;
    std::shared_ptr<SharedCaptureStats> stats_;
    std::uint16_t channels_;
};

// The data callback owning the sink: the sink dies with the stream.
platform::audio::DataCallback capture_callback(std::shared_ptr<AudioCaptureSink> sink);

// Logs "Native audio input stream error: {}" and offers it, without waiting,
// to the one-slot channel; the first error of a recording stays there.
platform::audio::ErrorCallback input_stream_error_handler(utils::threads::Sender<std::string> errors);

} // namespace tovalo::commands::media::audio::native_recording::recording
