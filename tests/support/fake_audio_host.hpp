// A scripted audio host for tests: devices with chosen identifiers, names,
// default configurations and failures, and input streams that deliver
// scripted blocks (or stream errors) on a capture thread of their own, as the
// real layer does. Counts the streams alive so that tests can check that
// nothing outlives a recording.
#pragma once

#include "platform/audio/audio_host.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::testing {

// One delivery: a block in the stream's format, or a stream error.
struct FakeBlock {
    std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>, std::string> content;
};

// Generators of common blocks.
FakeBlock sine_i16_block(std::size_t frames, std::uint16_t channels, std::uint32_t rate, double frequency,
                         double amplitude = 0.5);
FakeBlock silence_i16_block(std::size_t samples);
FakeBlock f32_block(std::vector<float> samples);
FakeBlock u16_block(std::vector<std::uint16_t> samples);
FakeBlock error_block(std::string message);

struct FakeDevice {
    std::optional<std::string> id;  // nothing: no identifier of its own
    platform::audio::AudioResult<std::string> name = std::string("Fake Microphone");
    bool input = true;
    platform::audio::AudioResult<platform::audio::StreamConfig> config =
        platform::audio::StreamConfig{1, 48000, platform::audio::SampleFormat::I16};
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    // play() returns only after this long (a slow device).
    std::chrono::milliseconds play_delay{0};
    // When set, play() returns only once it is ready (at most ten seconds):
    // a device that stays slow until the test has done what it meant to do.
    std::shared_future<void> play_gate;
    std::vector<FakeBlock> blocks;
    std::chrono::milliseconds block_interval{0};
};

class FakeAudioHost : public platform::audio::AudioHost {
public:
    FakeAudioHost() = default;
    explicit FakeAudioHost(std::vector<FakeDevice> devices, std::optional<FakeDevice> default_device = std::nullopt);

    void set_devices(std::vector<FakeDevice> devices);
    void set_default_device(std::optional<FakeDevice> device);
    void fail_listing(std::optional<std::string> error);
    // After `listings` more listings, the host lists `devices` instead (a
    // device unplugged between two looks).
    void set_devices_after(std::size_t listings, std::vector<FakeDevice> devices);

    std::unique_ptr<platform::audio::AudioDevice> default_input_device() override;
    platform::audio::AudioResult<std::vector<std::unique_ptr<platform::audio::AudioDevice>>> devices() override;

    // Streams built and not yet destroyed.
    int live_streams() const { return counters_->live_streams.load(); }
    int streams_built() const { return counters_->streams_built.load(); }
    // Waits at most `bound` until `count` blocks have been delivered in all.
    bool wait_delivered(std::size_t count, std::chrono::milliseconds bound) const;

    struct Counters {
        std::atomic<int> live_streams{0};
        std::atomic<int> streams_built{0};
        std::mutex mutex;
        std::condition_variable delivered_cv;
        std::size_t delivered = 0;
    };

private:
    mutable std::mutex mutex_;
    std::vector<FakeDevice> devices_;
    std::optional<FakeDevice> default_;
    std::optional<std::string> listing_error_;
    std::optional<std::pair<std::size_t, std::vector<FakeDevice>>> later_devices_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

} // namespace tovalo::testing
