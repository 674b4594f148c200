// The ALSA host: devices are the PCM name hints (NAME is the identifier, DESC
// the description, IOID tells playback-only devices apart), the default
// device is the hint named "default" when the configuration defines one.
// Each stream captures on its own thread in non-blocking mode, waking at
// least every 50 ms so that dropping the stream ends it promptly.
#include "platform/audio/audio_host.hpp"

#include "platform/log/log.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace tovalo::platform::audio {

namespace {

// Turns ALSA's PCM hints into devices and captures from them. default_host() shares one AlsaHost,
// whose devices() makes AlsaDevice objects that hold only two strings and a flag; the PCM itself
// is opened anew for each configuration query and each stream. build_input_stream() negotiates the
// hardware parameters and moves the open Pcm into an AlsaStream. Its play() starts the PCM and
// then a thread that waits, reads and hands blocks to the data callback until the destructor sets
// the stop flag and joins it. Failures before capture come back as texts in AudioResult; later
// ones go to the error callback.
constexpr std::string_view kTarget = "app::platform::audio::alsa";
constexpr int kWaitMillis = 50;
constexpr unsigned kPeriodMicros = 20'000;
// Ten periods fit in the buffer, so a slow data callback can hold up the thread for a while before
// samples are overrun. At 48,000 Hz the two times ask for periods of 960 frames and a buffer of
// 9,600. ALSA treats both as wishes and may choose other sizes.
constexpr unsigned kBufferMicros = 200'000;

// alsa-lib writes its diagnostics to standard error unless told otherwise;
// they belong in our log, at debug level (a missing card is not news).
void quiet_alsa_errors(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    // Longer messages are cut to 511 characters and the terminating null.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // alsa-lib is C and calls this from inside its own functions, so no exception from formatting
    // or logging may leave it.
    try {
        LOG_DEBUG(kTarget, "{}:{} ({}) {}{}{}", file ? file : "", line, function ? function : "", text,
                  err ? ": " : "", err ? snd_strerror(err) : "");
    } catch (...) {
    }
}

std::string alsa_text(int err) { return snd_strerror(err); }

// Owns one string from snd_device_name_get_hint, which the caller must release with free(). The
// pointer is null when the hint lacks the field, and free() accepts that.
struct HintText {
    explicit HintText(char* p) : ptr(p) {}
    ~HintText() { std::free(ptr); }
    HintText(const HintText&) = delete;
    HintText& operator=(const HintText&) = delete;
    char* ptr;
};

// Sole owner of an open capture handle. Moving empties the source, so the handle is closed once
// even though it travels from open() through the AudioResult into the stream.
class Pcm {
public:
    static AudioResult<Pcm> open(const std::string& name) {
        snd_pcm_t* pcm = nullptr;
        // SND_PCM_NONBLOCK applies to the open as well as to the reads: a device in use by another
        // program gives an error at once instead of waiting for its release.
        int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (err < 0) return std::unexpected(fmt::format("Could not open ALSA device '{}' for capture: {}", name, alsa_text(err)));
        return Pcm(pcm);
    }
    Pcm(Pcm&& other) noexcept : pcm_(std::exchange(other.pcm_, nullptr)) {}
    Pcm& operator=(Pcm&&) = delete;
    ~Pcm() {
        if (pcm_) snd_pcm_close(pcm_);
    }
    snd_pcm_t* get() const { return pcm_; }

private:
    explicit Pcm(snd_pcm_t* pcm) : pcm_(pcm) {}
    snd_pcm_t* pcm_;
};

struct HwParams {
    HwParams() { snd_pcm_hw_params_malloc(&ptr); }
    ~HwParams() { snd_pcm_hw_params_free(ptr); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
    snd_pcm_hw_params_t* ptr = nullptr;
};

// Maps only the formats SampleBlock can carry; the rest become UNKNOWN, which build_input_stream
// refuses. The ALSA names without LE or BE mean the machine's own byte order, so samples can be
// read straight into C++ integers and floats. A format added here also needs a case in
// capture_loop and an alternative in SampleBlock.
snd_pcm_format_t alsa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    default: return SND_PCM_FORMAT_UNKNOWN;
    }
}

// In order of preference; the first the device takes is its default.
constexpr std::pair<snd_pcm_format_t, SampleFormat> kFormats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::I16}, {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_U16, SampleFormat::U16}, {SND_PCM_FORMAT_S32, SampleFormat::I32},
    {SND_PCM_FORMAT_S24, SampleFormat::I24}, {SND_PCM_FORMAT_U32, SampleFormat::U32},
    {SND_PCM_FORMAT_U24, SampleFormat::U24}, {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},   {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
    {SND_PCM_FORMAT_DSD_U8, SampleFormat::DsdU8}, {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::DsdU16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::DsdU32},
};

constexpr unsigned kPreferredRates[] = {48'000, 44'100, 16'000};

class AlsaStream final : public InputStream {
public:
    AlsaStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, DataCallback data, ErrorCallback error)
        : pcm_(std::move(pcm)), config_(config), period_(period), data_(std::move(data)), error_(std::move(error)) {}

    ~AlsaStream() override {
        // The order matters: the thread must have ended before the PCM is dropped here and closed
        // with pcm_, because the loop uses the handle without a lock. The join waits for a running
        // callback to return, so a stream must not be destroyed from its own callbacks, where the
        // thread would join itself.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        snd_pcm_drop(pcm_.get());
    }

    AudioResult<void> play() override {
        // A second play() succeeds without doing anything. The thread stays joinable after its
        // loop has ended on an error, so a stream captures once and a new one has to be built to
        // resume.
        if (thread_.joinable()) return {};
        int err = snd_pcm_start(pcm_.get());
        if (err < 0) return std::unexpected(fmt::format("Could not start ALSA capture: {}", alsa_text(err)));
        try {
            thread_ = std::thread([this] { capture_loop(); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("Could not start the ALSA capture thread: {}", e.code().message()));
        }
        return {};
    }

private:
    template <class Sample>
    void capture_with() {
        // Room for one period: 960 frames of stereo need 1,920 samples. A channel count of 0 is
        // taken as 1, as build_input_stream does when it sets up the device; the two must agree,
        // or a read could overrun the buffer.
        std::vector<Sample> buffer(static_cast<std::size_t>(period_) * std::max<std::uint16_t>(config_.channels, 1));
        const std::size_t channels = std::max<std::uint16_t>(config_.channels, 1);
        while (!stop_.load()) {
            int ready = snd_pcm_wait(pcm_.get(), kWaitMillis);
            if (ready == 0) continue;
            // snd_pcm_wait reports overruns and suspends as negative codes too, so its error takes
            // the place of a read result and both go through the same recovery.
            snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(pcm_.get(), buffer.data(), period_);
            // The PCM is non-blocking, so a wake-up without data to read is no failure.
            if (n == -EAGAIN) continue;
            if (n < 0) {
                if (!recover(static_cast<int>(n))) return;
                continue;
            }
            // A read may return fewer frames than asked for, and only those are passed on: 480
            // stereo frames give a span of 960 samples. The span points into the buffer that the
            // next read overwrites, so a callback that keeps samples must copy them.
            deliver(SampleBlock(std::span<const Sample>(buffer.data(), static_cast<std::size_t>(n) * channels)));
        }
    }

    // Overruns and suspends are recovered and capture goes on; anything else
    // (the device unplugged) is reported once and ends the capture thread.
    bool recover(int err) {
        if (err == -EPIPE) LOG_WARN(kTarget, "ALSA capture overrun; samples were lost");
        // The last argument keeps snd_pcm_recover from printing messages of its own.
        int recovered = snd_pcm_recover(pcm_.get(), err, 1);
        if (recovered >= 0) {
            // Recovery from an overrun leaves the PCM prepared but not running. The loop waits
            // before it reads, so without this start no data would arrive to end the wait.
            snd_pcm_start(pcm_.get());
            return true;
        }
        report(fmt::format("ALSA capture failed: {}", alsa_text(err)));
        return false;
    }

    void deliver(const SampleBlock& block) {
        // An exception that left the thread function would terminate the program. One failed block
        // is logged and capture goes on with the next.
        try {
            data_(block);
        } catch (const std::exception& e) {
            LOG_ERROR(kTarget, "Audio data callback failed: {}", e.what());
        } catch (...) {
            LOG_ERROR(kTarget, "Audio data callback failed");
        }
    }

    void report(const std::string& text) {
        try {
            error_(text);
        } catch (...) {
            LOG_ERROR(kTarget, "Audio error callback failed");
        }
    }

    void capture_loop() {
        // Linux limits thread names to 15 characters; a longer one is refused and not shortened.
        pthread_setname_np(pthread_self(), "alsa-capture");
        switch (config_.sample_format) {
        case SampleFormat::I16: capture_with<std::int16_t>(); break;
        case SampleFormat::U16: capture_with<std::uint16_t>(); break;
        case SampleFormat::F32: capture_with<float>(); break;
        default: break;
        }
    }

    Pcm pcm_;
    StreamConfig config_;
    snd_pcm_uframes_t period_;
    DataCallback data_;
    ErrorCallback error_;
    // Set by the destructor and polled by the capture thread between waits, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AlsaDevice final : public AudioDevice {
public:
    AlsaDevice(std::string name, std::optional<std::string> description, bool input)
        : name_(std::move(name)), description_(std::move(description)), input_(input) {}

    bool supports_input() const override { return input_; }

    AudioResult<std::string> name() const override {
        // The identifier is not used in place of a missing description; the caller decides what to
        // show.
        if (!description_) return std::unexpected(fmt::format("ALSA device '{}' has no description", name_));
        return *description_;
    }

    std::optional<std::string> id() const override { return name_; }

    AudioResult<StreamConfig> default_input_config() const override {
        // This handle is closed on return, so build_input_stream can later open even a device that
        // admits one user at a time.
        auto pcm = Pcm::open(name_);
        if (!pcm) return std::unexpected(pcm.error());
        HwParams params;
        int err = snd_pcm_hw_params_any(pcm->get(), params.ptr);
        if (err < 0) return std::unexpected(fmt::format("Could not read the ALSA configuration space: {}", alsa_text(err)));
        StreamConfig config;
        bool found = false;
        // Testing does not narrow params, so the channel and rate queries below still see the
        // device's whole range. The result may be a format such as I32 that build_input_stream
        // refuses, so a caller has to check it before building a stream.
        for (auto [alsa, ours] : kFormats) {
            if (snd_pcm_hw_params_test_format(pcm->get(), params.ptr, alsa) == 0) {
                config.sample_format = ours;
                found = true;
                break;
            }
        }
        if (!found) return std::unexpected(std::string("The ALSA device offers no known sample format"));
        unsigned channels_min = 0;
        snd_pcm_hw_params_get_channels_min(params.ptr, &channels_min);
        // Takes the fewest channels the device offers: a range of 2 to 8 gives 2.
        config.channels = static_cast<std::uint16_t>(std::max(channels_min, 1u));
        unsigned rate = 0;
        for (unsigned candidate : kPreferredRates) {
            if (snd_pcm_hw_params_test_rate(pcm->get(), params.ptr, candidate, 0) == 0) {
                rate = candidate;
                break;
            }
        }
        // None of the preferred rates fits, so the device's lowest is taken: one that runs only at
        // 96,000 Hz gives 96,000.
        if (rate == 0) {
            int dir = 0;
            err = snd_pcm_hw_params_get_rate_min(params.ptr, &rate, &dir);
            if (err < 0) return std::unexpected(fmt::format("Could not read the ALSA sample rate: {}", alsa_text(err)));
        }
        config.sample_rate = rate;
        return config;
    }

    AudioResult<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                 ErrorCallback error) override {
        snd_pcm_format_t format = alsa_format(config.sample_format);
        if (format == SND_PCM_FORMAT_UNKNOWN)
            return std::unexpected(fmt::format("Sample format {} is not supported", sample_format_name(config.sample_format)));
        auto pcm = Pcm::open(name_);
        if (!pcm) return std::unexpected(pcm.error());
        HwParams params;
        snd_pcm_t* p = pcm->get();
        auto fail = [](std::string_view what, int err) {
            return std::unexpected(fmt::format("Could not set the ALSA {}: {}", what, alsa_text(err)));
        };
        // Starts from everything the device can do; each call below narrows that space, so a later
        // setting can fail because of an earlier one.
        int err = snd_pcm_hw_params_any(p, params.ptr);
        if (err < 0) return fail("configuration space", err);
        if ((err = snd_pcm_hw_params_set_access(p, params.ptr, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return fail("access", err);
        if ((err = snd_pcm_hw_params_set_format(p, params.ptr, format)) < 0) return fail("sample format", err);
        if ((err = snd_pcm_hw_params_set_channels(p, params.ptr, std::max<unsigned>(config.channels, 1))) < 0)
            return fail("channel count", err);
        // Asks for exactly this rate. An unsupported one is an error, not a silent change to a
        // nearby rate that would make the caller's sample_rate wrong.
        if ((err = snd_pcm_hw_params_set_rate(p, params.ptr, config.sample_rate, 0)) < 0) return fail("sample rate", err);
        unsigned period_us = kPeriodMicros;
        unsigned buffer_us = kBufferMicros;
        int dir = 0;
        // The results are ignored because the timing is only a preference; whatever ALSA settles
        // on is read back below.
        snd_pcm_hw_params_set_period_time_near(p, params.ptr, &period_us, &dir);
        snd_pcm_hw_params_set_buffer_time_near(p, params.ptr, &buffer_us, &dir);
        // Installs the configuration and also prepares the PCM, which is what lets play() start it
        // directly.
        if ((err = snd_pcm_hw_params(p, params.ptr)) < 0) return fail("hardware parameters", err);
        snd_pcm_uframes_t period = 0;
        snd_pcm_hw_params_get_period_size(params.ptr, &period, &dir);
        // Falls back to a fiftieth of a second, the same 20 ms as kPeriodMicros: 48,000 / 50 = 960
        // frames. The lower bound of 1 keeps the read buffer from being empty at rates below 50.
        if (period == 0) period = std::max<snd_pcm_uframes_t>(config.sample_rate / 50, 1);
        return std::unique_ptr<InputStream>(
            std::make_unique<AlsaStream>(std::move(*pcm), config, period, std::move(data), std::move(error)));
    }

private:
    std::string name_;
    std::optional<std::string> description_;
    bool input_;
};

class AlsaHost final : public AudioHost {
public:
    std::unique_ptr<AudioDevice> default_input_device() override {
        auto all = devices();
        // A failed listing and a missing default look the same to the caller; only devices() tells
        // the reason.
        if (!all) return nullptr;
        for (auto& device : *all)
            if (device->id() == "default" && device->supports_input()) return std::move(device);
        return nullptr;
    }

    AudioResult<std::vector<std::unique_ptr<AudioDevice>>> devices() override {
        void** hints = nullptr;
        // Card -1 asks for the hints of all cards. The array ends with a null entry and is
        // released as a whole after the loop.
        int err = snd_device_name_hint(-1, "pcm", &hints);
        if (err < 0) return std::unexpected(fmt::format("Could not list ALSA devices: {}", alsa_text(err)));
        std::vector<std::unique_ptr<AudioDevice>> found;
        for (void** hint = hints; *hint; ++hint) {
            HintText name(snd_device_name_get_hint(*hint, "NAME"));
            if (!name.ptr) continue;
            HintText desc(snd_device_name_get_hint(*hint, "DESC"));
            HintText ioid(snd_device_name_get_hint(*hint, "IOID"));
            std::optional<std::string> description;
            if (desc.ptr) {
                // Descriptions come in two lines (card, then use); one line reads better.
                description = desc.ptr;
                // "Card\nUse" becomes "Card, Use". The replacement holds no line break, so the
                // search comes to an end.
                for (std::size_t at; (at = description->find('\n')) != std::string::npos;)
                    description->replace(at, 1, ", ");
            }
            // ALSA leaves IOID out when a PCM works in both directions, so a missing value counts
            // as input; "Output" does not.
            const bool input = !ioid.ptr || std::string_view(ioid.ptr) == "Input";
            found.push_back(std::make_unique<AlsaDevice>(name.ptr, std::move(description), input));
        }
        snd_device_name_free_hint(hints);
        return found;
    }
};

} // namespace

std::shared_ptr<AudioHost> default_host() {
    static std::once_flag quiet;
    // The handler is set for the whole process, before the host makes its first ALSA call.
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });
    static const std::shared_ptr<AudioHost> host = std::make_shared<AlsaHost>();
    return host;
}

} // namespace tovalo::platform::audio
