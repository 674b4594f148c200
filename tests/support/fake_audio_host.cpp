/*
 * Plays scripted microphones back through the audio interfaces. The host hands out devices that
 * hold a copy of their script, a device builds streams from that copy, and a playing stream
 * delivers its blocks on its own thread. Changing the host's script therefore affects only devices
 * handed out afterwards. Host, devices and streams share one Counters object by shared pointer, so
 * a stream can still count after the host is gone. The host's mutex guards its script, while the
 * delivered count has a mutex of its own.
 */
#include "support/fake_audio_host.hpp"

#include <cmath>
#include <numbers>
#include <thread>

namespace tovalo::testing {

namespace {

using platform::audio::AudioResult;

class FakeStream final : public platform::audio::InputStream {
public:
    FakeStream(FakeDevice script, platform::audio::DataCallback data, platform::audio::ErrorCallback error,
               std::shared_ptr<FakeAudioHost::Counters> counters)
        : script_(std::move(script)), data_(std::move(data)), error_(std::move(error)), counters_(std::move(counters)) {
        ++counters_->live_streams;
        ++counters_->streams_built;
    }
    ~FakeStream() override {
        {
            // Set under the mutex so that deliver() cannot miss the notification between testing
            // stopped_ and going to sleep.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stop_cv_.notify_all();
        // The thread uses the callbacks and the script, so it must end before they are destroyed.
        // It is not joinable when play() was never called or failed. The live count drops only
        // after the join: once it reads zero, no callback is still running.
        if (thread_.joinable()) thread_.join();
        --counters_->live_streams;
    }

    AudioResult<void> play() override {
        // The waits come before the error, so a device can be both slow and failing.
        if (script_.play_delay.count() > 0) std::this_thread::sleep_for(script_.play_delay);
        if (script_.play_gate.valid()) script_.play_gate.wait_for(std::chrono::seconds(10));
        if (script_.play_error) return std::unexpected(*script_.play_error);
        // Play a stream only once: assigning over a thread that is still joinable ends the
        // program.
        thread_ = std::thread([this] { deliver(); });
        return {};
    }

private:
    void deliver() {
        for (const auto& block : script_.blocks) {
            {
                std::unique_lock lock(mutex_);
                // This one wait is both the pause before each block, the first included, and the
                // stop check. With an interval of 10 ms, three blocks come at about 10, 20 and 30
                // ms; with zero they follow one another at once. The lock is released before the
                // callback, so the destructor can set stopped_ while one runs.
                if (stop_cv_.wait_for(lock, script_.block_interval, [&] { return stopped_; })) return;
            }
            if (const auto* text = std::get_if<std::string>(&block.content)) {
                error_(*text);
            } else {
                std::visit(
                    [this](const auto& samples) {
                        using T = std::decay_t<decltype(samples)>;
                        // The visitor is compiled for the string alternative too, which is no
                        // sample format; errors were already handled above.
                        if constexpr (!std::is_same_v<T, std::string>)
                            data_(platform::audio::SampleBlock(std::span<const typename T::value_type>(samples)));
                    },
                    block.content);
            }
            {
                // Counted after the callback has returned, so whoever waits for n deliveries knows
                // that n callbacks are finished. Stream errors count as well.
                std::lock_guard lock(counters_->mutex);
                ++counters_->delivered;
            }
            counters_->delivered_cv.notify_all();
        }
    }

    FakeDevice script_;
    platform::audio::DataCallback data_;
    platform::audio::ErrorCallback error_;
    std::shared_ptr<FakeAudioHost::Counters> counters_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopped_ = false;
    std::thread thread_;
};

class ScriptedDevice final : public platform::audio::AudioDevice {
public:
    ScriptedDevice(FakeDevice script, std::shared_ptr<FakeAudioHost::Counters> counters)
        : script_(std::move(script)), counters_(std::move(counters)) {}

    bool supports_input() const override { return script_.input; }
    AudioResult<std::string> name() const override { return script_.name; }
    std::optional<std::string> id() const override { return script_.id; }
    AudioResult<platform::audio::StreamConfig> default_input_config() const override { return script_.config; }

    // The requested configuration is ignored: blocks arrive in the format they were scripted in.
    // Each stream gets its own copy of the script and starts at its first block. A build error
    // returns before a stream exists, so no counter changes.
    AudioResult<std::unique_ptr<platform::audio::InputStream>> build_input_stream(const platform::audio::StreamConfig&,
                                                                                 platform::audio::DataCallback data,
                                                                                 platform::audio::ErrorCallback error) override {
        if (script_.build_error) return std::unexpected(*script_.build_error);
        return std::unique_ptr<platform::audio::InputStream>(
            std::make_unique<FakeStream>(script_, std::move(data), std::move(error), counters_));
    }

private:
    FakeDevice script_;
    std::shared_ptr<FakeAudioHost::Counters> counters_;
};

} // namespace

// Interleaved: every channel of a frame gets the same value. At rate 48000, frequency 12000 and
// amplitude 0.5, frame 1 is at a quarter period, so 0.5 * 32767 = 16383.5 is cut to 16383. Keep
// the amplitude within -1 to 1, or the value no longer fits 16 bits. The phase starts at zero in
// each block, so consecutive blocks join smoothly only when each holds whole periods.
FakeBlock sine_i16_block(std::size_t frames, std::uint16_t channels, std::uint32_t rate, double frequency,
                         double amplitude) {
    std::vector<std::int16_t> samples;
    samples.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
        for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(static_cast<std::int16_t>(v * 32767.0));
    }
    return {std::move(samples)};
}

// Counts samples over all channels, not frames: 10 ms of stereo at 48000 Hz takes 960.
FakeBlock silence_i16_block(std::size_t samples) { return {std::vector<std::int16_t>(samples, 0)}; }
FakeBlock f32_block(std::vector<float> samples) { return {std::move(samples)}; }
FakeBlock u16_block(std::vector<std::uint16_t> samples) { return {std::move(samples)}; }
FakeBlock error_block(std::string message) { return {std::move(message)}; }

FakeAudioHost::FakeAudioHost(std::vector<FakeDevice> devices, std::optional<FakeDevice> default_device)
    : devices_(std::move(devices)), default_(std::move(default_device)) {}

void FakeAudioHost::set_devices(std::vector<FakeDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioHost::set_default_device(std::optional<FakeDevice> device) {
    std::lock_guard lock(mutex_);
    default_ = std::move(device);
}

void FakeAudioHost::fail_listing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // Affects devices() only; the default device stays available. Passing nothing makes listing
    // work again.
    listing_error_ = std::move(error);
}

void FakeAudioHost::set_devices_after(std::size_t listings, std::vector<FakeDevice> devices) {
    std::lock_guard lock(mutex_);
    // Replaces a change that is still pending.
    later_devices_.emplace(listings, std::move(devices));
}

std::unique_ptr<platform::audio::AudioDevice> FakeAudioHost::default_input_device() {
    std::lock_guard lock(mutex_);
    if (!default_) return nullptr;
    return std::make_unique<ScriptedDevice>(*default_, counters_);
}

AudioResult<std::vector<std::unique_ptr<platform::audio::AudioDevice>>> FakeAudioHost::devices() {
    std::lock_guard lock(mutex_);
    // Tested before it is decremented: with 1, the next listing still shows the old devices and
    // the one after it the new. The reset ends the countdown before the unsigned count could wrap
    // around. A listing that then fails counts too, since this comes before the error check.
    if (later_devices_ && later_devices_->first-- == 0) {
        devices_ = std::move(later_devices_->second);
        later_devices_.reset();
    }
    if (listing_error_) return std::unexpected(*listing_error_);
    std::vector<std::unique_ptr<platform::audio::AudioDevice>> out;
    for (const auto& script : devices_) out.push_back(std::make_unique<ScriptedDevice>(script, counters_));
    return out;
}

bool FakeAudioHost::wait_delivered(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(counters_->mutex);
    // The count is the total over all streams since the host was made, not since this call. False
    // means the bound passed first.
    return counters_->delivered_cv.wait_for(lock, bound, [&] { return counters_->delivered >= count; });
}

} // namespace tovalo::testing
