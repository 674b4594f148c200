/*
 * Turns each captured block into a display level, signed 16-bit samples and running statistics,
 * then queues the samples for the encoder. The typed capture methods compute the level from the
 * original samples and convert them, and accept does the rest in a fixed order. The queue's
 * overflow flag is the shared brake: once it is set, later blocks are ignored entirely. Stream
 * errors take a separate path, through a callback that logs them and offers them to a channel.
 */
#include "commands/media/audio/native_recording/recording/audio_stream.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tovalo::commands::media::audio::native_recording::recording {

namespace {

constexpr std::string_view kTarget = "app::commands::media::audio::native_recording::recording::audio_stream";

// Single precision, in sample order, as the level has always been computed.
template <class Sample, class Scale>
float level_of(std::span<const Sample> block, Scale scale) {
    // Without this the mean would divide by zero and yield a NaN.
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (Sample v : block) {
        const float s = scale(v);
        sum += s * s;
    }
    const float rms = std::sqrt(sum / static_cast<float>(block.size()));
    // The factor 4 makes quiet input visible: an RMS of 0.1 gives 0.4, and anything from 0.25 up
    // shows as full level.
    return std::clamp(rms * 4.0f, 0.0f, 1.0f);
}

} // namespace

float block_level(std::span<const std::int16_t> block) {
    // -32768 comes out slightly below -1; the clamp on the final level absorbs that.
    return level_of(block, [](std::int16_t v) { return static_cast<float>(v) / 32767.0f; });
}

float block_level(std::span<const std::uint16_t> block) {
    // Unsigned samples are centred on 32768, so that value counts as silence, while 65535 gives 1.
    return level_of(block, [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32767.0f; });
}

// Samples beyond full scale are limited before squaring, as in the PCM conversion: 2.0 counts as
// 1.0.
float block_level(std::span<const float> block) {
    // std::clamp keeps a NaN, so the level becomes NaN and the emitter drops it.
    return level_of(block, [](float v) { return std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f); });
}

std::vector<std::int16_t> to_pcm16(std::span<const std::uint16_t> block) {
    std::vector<std::int16_t> out(block.size());
    // Moves the midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767. The
    // subtraction is done in int, where no result can overflow.
    std::transform(block.begin(), block.end(), out.begin(),
                   [](std::uint16_t v) { return static_cast<std::int16_t>(static_cast<int>(v) - 32768); });
    return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> block) {
    std::vector<std::int16_t> out(block.size());
    std::transform(block.begin(), block.end(), out.begin(), [](float v) {
        // Converting a NaN or an out-of-range float to an integer is undefined, hence this test
        // and the clamp. 0.5 gives 16383.5 and is cut to 16383; -1.0 gives -32767, so -32768 never
        // arises here.
        if (std::isnan(v)) return std::int16_t{0};
        return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    });
    return out;
}

AudioCaptureSink::AudioCaptureSink(BoundedAudioSender encoder, devices::AudioLevelEmitter levels,
                                   std::shared_ptr<SharedCaptureStats> stats, std::uint16_t channels)
    : encoder_(std::move(encoder)), levels_(std::move(levels)), stats_(std::move(stats)),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

void AudioCaptureSink::accept(float level, std::vector<std::int16_t> converted) {
    levels_.emit_level(level);
    // The statistics must be taken before the send, which moves the samples away. They therefore
    // also count a block that the queue then refuses.
    observe_pcm16(*stats_, channels_, converted);
    // A refused block has set the overflow flag; the next block sees it.
    (void)encoder_.try_send(std::move(converted));
}

void AudioCaptureSink::capture_pcm16(std::span<const std::int16_t> block) {
    // After an overflow neither levels nor statistics advance any more, so the frame count ends
    // with the refused block.
    if (block.empty() || encoder_.overflowed()) return;
    accept(block_level(block), std::vector<std::int16_t>(block.begin(), block.end()));
}

void AudioCaptureSink::capture_u16(std::span<const std::uint16_t> block) {
    if (block.empty() || encoder_.overflowed()) return;
    accept(block_level(block), to_pcm16(block));
}

void AudioCaptureSink::capture_f32(std::span<const float> block) {
    if (block.empty() || encoder_.overflowed()) return;
    accept(block_level(block), to_pcm16(block));
}

void AudioCaptureSink::capture(const platform::audio::SampleBlock& block) {
    std::visit(
        [this](auto samples) {
            using Sample = typename decltype(samples)::value_type;
            // value_type drops the const of the span's elements, so plain sample types are
            // compared. The last branch takes whatever is neither of the first two, so a new
            // sample format needs a branch of its own.
            if constexpr (std::is_same_v<Sample, std::int16_t>) capture_pcm16(samples);
            else if constexpr (std::is_same_v<Sample, std::uint16_t>) capture_u16(samples);
            else capture_f32(samples);
        },
        block);
}

void AudioCaptureSink::observe_pcm16(SharedCaptureStats& stats, std::uint16_t channels,
                                     std::span<const std::int16_t> block) {
    std::lock_guard lock(stats.mutex);
    // Integer division drops an incomplete frame: 7 samples on 2 channels count as 3 frames. The
    // max keeps a channel count of 0 from dividing by zero, as this static method can be called
    // without a sink.
    const std::uint64_t frames = block.size() / std::max<std::uint16_t>(channels, 1);
    auto& s = stats.stats;
    // Compares with the room left instead of adding first, because the sum itself could wrap.
    s.frames = frames > std::numeric_limits<std::uint64_t>::max() - s.frames ? std::numeric_limits<std::uint64_t>::max()
                                                                            : s.frames + frames;
    for (std::int16_t v : block) {
        // Widened to int because the magnitude of -32768 does not fit a signed 16-bit value; 32768
        // does fit the unsigned peak.
        const auto magnitude = static_cast<std::uint16_t>(std::abs(static_cast<int>(v)));
        s.peak = std::max(s.peak, magnitude);
    }
}

platform::audio::DataCallback capture_callback(std::shared_ptr<AudioCaptureSink> sink) {
    // The lambda holds a share of the sink, which keeps it alive for as long as the callback
    // exists.
    return [sink = std::move(sink)](const platform::audio::SampleBlock& block) { sink->capture(block); };
}

platform::audio::ErrorCallback input_stream_error_handler(utils::threads::Sender<std::string> errors) {
    return [errors = std::move(errors)](std::string_view message) mutable {
        std::string text = fmt::format("Native audio input stream error: {}", message);
        // Logged before the text is moved into the channel. When the slot is already full, the log
        // is the only place this message reaches.
        LOG_WARN(kTarget, "{}", text);
        (void)errors.try_send(std::move(text));
    };
}

} // namespace tovalo::commands::media::audio::native_recording::recording
