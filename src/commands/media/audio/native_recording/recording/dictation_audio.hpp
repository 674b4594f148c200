// The streaming dictation encoder: the PCM of one recording becomes AAC in an
// M4A file while the recording runs. The capture thread hands chunks to a
// bounded queue that never waits (64 chunks, 4,194,304 samples in all); a
// feeder thread writes them into the standard input of an ffmpeg child. One
// late chunk fails the recording for good (the overflow flag). The child is
// always reaped and the output file always removed, whatever the path: after
// its input ends ffmpeg gets a bounded time to exit, then its process group
// is killed.
#pragma once

#include "error/app_error.hpp"
#include "utils/threads/channel.hpp"
#include "utils/threads/thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::commands::media::audio::native_recording::recording {

inline constexpr std::uint64_t kSampleBudget = 4'194'304;
inline constexpr std::size_t kQueuedChunkLimit = 64;
inline constexpr std::chrono::seconds kEncoderExitBound{10};
inline constexpr std::string_view kOverflowText =
    "Native audio recording stopped because FFmpeg could not keep up with capture.";

struct EncoderSettings {
    // Nothing: the application's own ffmpeg (utils::binaries).
    std::optional<std::filesystem::path> ffmpeg_program;
    // How long ffmpeg may take to exit once its input has ended.
    std::chrono::steady_clock::duration exit_bound = kEncoderExitBound;
    utils::threads::ThreadSpawner spawn_thread = utils::threads::default_thread_spawner();
};

// One chunk as captured (interleaved, all channels). Its samples stay counted
// in the shared counter until the chunk is released, however that happens.
class QueuedAudioSamples {
public:
    QueuedAudioSamples(std::vector<std::int16_t> samples, std::shared_ptr<std::atomic<std::uint64_t>> counter);
    QueuedAudioSamples(QueuedAudioSamples&& other) noexcept;
    QueuedAudioSamples& operator=(QueuedAudioSamples&&) = delete;
    QueuedAudioSamples(const QueuedAudioSamples&) = delete;
    QueuedAudioSamples& operator=(const QueuedAudioSamples&) = delete;
    ~QueuedAudioSamples();

    std::span<const std::int16_t> samples() const { return samples_; }

private:
    std::vector<std::int16_t> samples_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Cloneable; every clone shares the queue, the counter and the flag. The
// queue closes once every clone is gone.
class BoundedAudioSender {
public:
    // Never waits. The overflow text when the flag was set before, or is set
    // now because the chunk would pass the budget or finds the queue full or
    // closed.
    std::expected<void, std::string> try_send(std::vector<std::int16_t> samples);
    bool overflowed() const { return overflow_->load(); }
    // The samples queued or being written.
    std::uint64_t queued_samples() const { return counter_->load(); }

private:
    friend std::pair<BoundedAudioSender, utils::threads::Receiver<QueuedAudioSamples>>
    bounded_audio_queue(std::uint64_t budget, std::size_t chunk_limit);
    BoundedAudioSender(utils::threads::Sender<QueuedAudioSamples> queue, std::uint64_t budget);

    utils::threads::Sender<QueuedAudioSamples> queue_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
    std::shared_ptr<std::atomic<bool>> overflow_;
    std::uint64_t budget_;
};

std::pair<BoundedAudioSender, utils::threads::Receiver<QueuedAudioSamples>>
bounded_audio_queue(std::uint64_t budget = kSampleBudget, std::size_t chunk_limit = kQueuedChunkLimit);

// Two bytes per sample, little-endian, no header.
std::vector<std::uint8_t> pcm16_le_bytes(std::span<const std::int16_t> samples);

// The 23 arguments in front of the output path, then the path
// (utils::media::ffmpeg::dictation_arguments).
std::vector<std::string> dictation_ffmpeg_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                                    const std::filesystem::path& output);

class StreamingDictationEncoder {
public:
    // The output goes to the per-user private temp folder as
    // "tovalo-dictation-{id}-{uuid}.m4a". `channels` is at least 1.
    static Result<StreamingDictationEncoder> start(std::uint64_t recording_id, std::uint32_t sample_rate,
                                                   std::uint16_t channels, const EncoderSettings& settings = {});

    StreamingDictationEncoder(StreamingDictationEncoder&& other) noexcept;
    StreamingDictationEncoder& operator=(StreamingDictationEncoder&&) = delete;
    StreamingDictationEncoder(const StreamingDictationEncoder&) = delete;
    StreamingDictationEncoder& operator=(const StreamingDictationEncoder&) = delete;
    // Cancels an encoder neither finished nor cancelled.
    ~StreamingDictationEncoder();

    // A clone of the sending side (for the capture sink).
    BoundedAudioSender sender() const { return *sender_; }
    bool overflowed() const { return sender_ && sender_->overflowed(); }
    const std::filesystem::path& output_path() const { return output_; }

    // Drops the sending side, joins the feeder and returns the whole output
    // file. The file is removed on every outcome. Errors are internal errors.
    Result<std::vector<std::uint8_t>> finish();
    // Drops the sending side, joins the feeder (its outcome discarded) and
    // removes the output file.
    void cancel();

private:
    struct FeederOutcome;
    StreamingDictationEncoder(BoundedAudioSender sender, std::filesystem::path output, utils::threads::ThreadHandle feeder,
                              std::shared_ptr<FeederOutcome> outcome);
    Result<void> stop_feeder();

    std::optional<BoundedAudioSender> sender_;
    std::filesystem::path output_;
    utils::threads::ThreadHandle feeder_;
    std::shared_ptr<FeederOutcome> outcome_;
    bool done_ = false;
};

} // namespace tovalo::commands::media::audio::native_recording::recording
