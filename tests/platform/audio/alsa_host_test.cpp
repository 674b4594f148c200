// The ALSA host against whatever this machine has. Without a sound card the
// list may hold only ALSA's "null" device, or nothing: both are fine.
#include "platform/audio/audio_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovalo::platform::audio {
namespace {

using namespace std::chrono_literals;

TEST(AlsaHost, ListsDevicesWithIdentifiersAndDescriptions) {
    auto host = default_host();
    ASSERT_TRUE(host);
    auto devices = host->devices();
    ASSERT_TRUE(devices) << devices.error();
    for (const auto& device : *devices) {
        auto id = device->id();
        ASSERT_TRUE(id);
        EXPECT_FALSE(id->empty());
        // A device without a name is accepted; a name that is given must fit on one line, although
        // ALSA's own descriptions may span several.
        if (auto name = device->name()) {
            EXPECT_EQ(name->find('\n'), std::string::npos) << *name;
        }
    }
    if (auto fallback = host->default_input_device()) {
        EXPECT_EQ(fallback->id(), "default");
        EXPECT_TRUE(fallback->supports_input());
    }
}

// Notes the end of the thread it belongs to: thread-local objects are
// destroyed as their thread exits, before a join of it returns.
struct EndOfThread {
    // Stays null until a callback sets it, so an object that was never given a flag reports
    // nothing.
    std::atomic<bool>* ended = nullptr;
    ~EndOfThread() {
        if (ended) *ended = true;
    }
};

TEST(AlsaHost, CapturesFromTheNullDeviceUntilTheStreamIsDropped) {
    auto devices = default_host()->devices();
    ASSERT_TRUE(devices) << devices.error();
    // Borrowed from `devices`, which owns the device and must stay alive while this pointer is
    // used.
    AudioDevice* null_device = nullptr;
    for (const auto& device : *devices)
        if (device->id() == "null" && device->supports_input()) null_device = device.get();
    if (!null_device) GTEST_SKIP() << "ALSA's null device is not configured here";

    auto config = null_device->default_input_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_GE(config->channels, 1);
    EXPECT_GT(config->sample_rate, 0u);
    ASSERT_TRUE(config->sample_format == SampleFormat::I16 || config->sample_format == SampleFormat::F32 ||
                config->sample_format == SampleFormat::U16)
        << sample_format_name(config->sample_format);

    // Atomic because the callbacks change these on the capture thread while the test reads them.
    // They are declared outside the stream's scope, so they outlive the callbacks that refer to
    // them.
    std::atomic<int> blocks{0};
    std::atomic<std::size_t> samples{0};
    std::atomic<int> errors{0};
    std::atomic<bool> capture_thread_ended{false};
    {
        auto stream = null_device->build_input_stream(
            *config,
            [&](const SampleBlock& block) {
                // Constructed at the first callback on the capture thread and destroyed when that
                // thread exits, so the flag can be set only if at least one block arrived.
                thread_local EndOfThread end_of_thread;
                end_of_thread.ended = &capture_thread_ended;
                ++blocks;
                // Every alternative of the block has a size(), so samples are counted the same way
                // whatever the format.
                std::visit([&](auto s) { samples += s.size(); }, block);
            },
            [&](std::string_view) { ++errors; });
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->play());
        // Polls for up to 1000 times 10 ms, about 10 s, and stops as soon as three blocks have
        // come.
        for (int i = 0; i < 1000 && blocks < 3; ++i) std::this_thread::sleep_for(10ms);
    }
    // No callback can come once the thread that runs them has ended.
    EXPECT_TRUE(capture_thread_ended.load()) << "the capture thread outlived its stream";
    EXPECT_GE(blocks.load(), 3);
    // Blocks must add up to whole frames: with 2 channels, a total of 5 samples would mean that a
    // frame was cut.
    EXPECT_EQ(samples % config->channels, 0u);
    EXPECT_EQ(errors.load(), 0);
}

TEST(AlsaHost, RefusesSampleFormatsOutsideTheThreeItCaptures) {
    auto devices = default_host()->devices();
    ASSERT_TRUE(devices);
    if (devices->empty()) GTEST_SKIP() << "no ALSA devices";
    // One channel at 48000 Hz is an ordinary request, which leaves the I32 format as the reason
    // for the refusal, and the error text must name it.
    auto stream = devices->front()->build_input_stream({1, 48000, SampleFormat::I32}, [](const SampleBlock&) {},
                                                       [](std::string_view) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "Sample format I32 is not supported");
}

TEST(SampleFormatName, ShortNames) {
    EXPECT_EQ(sample_format_name(SampleFormat::I16), "I16");
    EXPECT_EQ(sample_format_name(SampleFormat::U16), "U16");
    EXPECT_EQ(sample_format_name(SampleFormat::F32), "F32");
    EXPECT_EQ(sample_format_name(SampleFormat::I32), "I32");
    EXPECT_EQ(sample_format_name(SampleFormat::DsdU8), "DsdU8");
}

} // namespace
} // namespace tovalo::platform::audio
