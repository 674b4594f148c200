// The audio capture layer: a host lists input devices; a device tells its
// name, its own identifier and its default input configuration, and builds
// an input stream that delivers interleaved sample blocks to a data callback
// on a capture thread of its own, and stream errors to an error callback.
// Errors are texts. The program's host speaks ALSA (alsa_host.hpp); tests
// script one (tests/support/fake_audio_host.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::audio {

template <class T>
using AudioResult = std::expected<T, std::string>;

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// The short name: "I16", "U16", "F32", "DsdU8", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::I16;
};

// One block of interleaved samples, frame after frame, in the stream's format.
using SampleBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
// Both run on the capture thread; neither may wait for long nor throw.
using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(std::string_view message)>;

// Capture runs from play() until the stream is destroyed; no callback runs
// once the destructor has returned.
class InputStream {
public:
    virtual ~InputStream();
    virtual AudioResult<void> play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice();
    // Whether the device can capture (playback-only devices cannot).
    virtual bool supports_input() const = 0;
    // The device's description (its display name).
    virtual AudioResult<std::string> name() const = 0;
    // The device's own identifier; nothing when it has none.
    virtual std::optional<std::string> id() const = 0;
    virtual AudioResult<StreamConfig> default_input_config() const = 0;
    // I16, U16 and F32 streams only; the buffer size is the layer's default.
    virtual AudioResult<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                         ErrorCallback error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost();
    // The system's default input device, when it names one.
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
    // Every device, in the host's order, capture-capable or not.
    virtual AudioResult<std::vector<std::unique_ptr<AudioDevice>>> devices() = 0;
};

// The program's host (ALSA), shared for the life of the process.
std::shared_ptr<AudioHost> default_host();

} // namespace tovalo::platform::audio
