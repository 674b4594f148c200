#include "commands/media/audio/native_recording/recording/audio_stream.hpp"

#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::recording {
namespace {

using namespace std::chrono_literals;

// A sink over a queue nobody drains, so that every chunk handed to the
// encoder can be read back.
struct SinkTest : ::testing::Test {
    testing::TempDir dir;
    std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>(dir.path());
    std::shared_ptr<SharedCaptureStats> stats = std::make_shared<SharedCaptureStats>();
    std::pair<BoundedAudioSender, utils::threads::Receiver<QueuedAudioSamples>> queue = bounded_audio_queue();

    AudioCaptureSink sink(std::uint16_t channels = 1) {
        return AudioCaptureSink(queue.first, devices::AudioLevelEmitter(app, 4), stats, channels);
    }
    std::vector<std::vector<std::int16_t>> chunks() {
        std::vector<std::vector<std::int16_t>> out;
        while (true) {
            auto [status, chunk] = queue.second.try_recv();
            if (!chunk) return out;
            out.emplace_back(chunk->samples().begin(), chunk->samples().end());
        }
    }
    std::vector<std::string> level_payloads() const {
        std::vector<std::string> out;
        for (const auto& e : app->emitted()) {
            if (e.event == devices::kAudioLevelEventName) out.push_back(e.payload_json);
        }
        return out;
    }
    std::size_t level_events() const {
        std::size_t n = 0;
        for (const auto& e : app->emitted()) n += e.event == devices::kAudioLevelEventName;
        return n;
    }
};

TEST(BlockLevel, FourTimesTheRootMeanSquareClampedToOne) {
    const std::vector<float> tenth(480, 0.1f), quarter(480, 0.25f), loud(480, 3.0f);
    EXPECT_NEAR(block_level(std::span<const float>(tenth)), 0.4f, 1e-6);
    EXPECT_FLOAT_EQ(block_level(std::span<const float>(quarter)), 1.0f);
    EXPECT_FLOAT_EQ(block_level(std::span<const float>(loud)), 1.0f);  // clamped to 1 per sample first

    const std::vector<std::int16_t> max(64, 32767), silence(64, 0);
    EXPECT_FLOAT_EQ(block_level(std::span<const std::int16_t>(max)), 1.0f);
    EXPECT_FLOAT_EQ(block_level(std::span<const std::int16_t>(silence)), 0.0f);
    const std::vector<std::uint16_t> centre(64, 32768);
    EXPECT_FLOAT_EQ(block_level(std::span<const std::uint16_t>(centre)), 0.0f);

    const std::vector<float> with_nan = {0.1f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_TRUE(std::isnan(block_level(std::span<const float>(with_nan))));
}

TEST(ToPcm16, FloatAndUnsignedConversions) {
    const std::vector<float> f = {1.5f, -1.5f, 0.5f, -1.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -0.00001f};
    EXPECT_EQ(to_pcm16(std::span<const float>(f)), (std::vector<std::int16_t>{32767, -32767, 16383, -32767, 32767, 0, 0}));
    const std::vector<std::uint16_t> u = {0, 32768, 65535};
    EXPECT_EQ(to_pcm16(std::span<const std::uint16_t>(u)), (std::vector<std::int16_t>{-32768, 0, 32767}));
}

TEST_F(SinkTest, BlocksOfEachFormatReachTheEncoderConvertedWithStatistics) {
    auto s = sink(2);
    const std::vector<std::int16_t> pcm = {-32768, 5, 7, 9, 11};
    s.capture(platform::audio::SampleBlock(std::span<const std::int16_t>(pcm)));
    const std::vector<std::uint16_t> u = {0, 32768, 65535};
    s.capture(platform::audio::SampleBlock(std::span<const std::uint16_t>(u)));
    const std::vector<float> f = {1.5f, -1.5f, 0.5f};
    s.capture(platform::audio::SampleBlock(std::span<const float>(f)));
    EXPECT_EQ(chunks(), (std::vector<std::vector<std::int16_t>>{pcm, {-32768, 0, 32767}, {32767, -32767, 16383}}));
    // 5 samples on 2 channels: 2 whole frames; then 1 and 1.
    EXPECT_EQ(stats->stats.frames, 4u);
    EXPECT_EQ(stats->stats.peak, 32768);
}

TEST_F(SinkTest, AnEmptyBlockChangesNothing) {
    auto s = sink();
    s.capture_f32({});
    s.capture_pcm16({});
    s.capture_u16({});
    EXPECT_TRUE(chunks().empty());
    EXPECT_EQ(stats->stats.frames, 0u);
    EXPECT_EQ(stats->stats.peak, 0);
    // A loud block after them sends the first level: had an empty block sent
    // one, it would be that one (the next would wait for the interval).
    const std::vector<std::int16_t> loud(10, 8192);
    s.capture_pcm16(loud);
    ASSERT_TRUE(testing::eventually([&] { return level_events() >= 1; }));
    EXPECT_EQ(level_payloads(), (std::vector<std::string>{R"({"recordingId":4,"level":1})"}));
    EXPECT_EQ(chunks(), (std::vector<std::vector<std::int16_t>>{loud}));
}

TEST_F(SinkTest, ANanBlockIsQueuedWithZeroesButSendsNoLevel) {
    auto s = sink();
    const std::vector<float> f = {std::numeric_limits<float>::quiet_NaN(), 0.5f};
    s.capture_f32(f);
    EXPECT_EQ(chunks(), (std::vector<std::vector<std::int16_t>>{{0, 16383}}));
    // The same for the block after it, whose level is the first sent.
    const std::vector<float> loud(10, 0.25f);
    s.capture_f32(loud);
    ASSERT_TRUE(testing::eventually([&] { return level_events() >= 1; }));
    EXPECT_EQ(level_payloads(), (std::vector<std::string>{R"({"recordingId":4,"level":1})"}));
}

TEST_F(SinkTest, AfterAnOverflowLoudBlocksAreIgnored) {
    // The level thread's clock is the test's, and the thread tells its end:
    // once it has ended, every level the sink offered it has been sent.
    // Read on the level thread, moved on by the test's.
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
    auto ended = std::make_shared<std::promise<void>>();
    auto level_thread_end = ended->get_future();
    const utils::threads::ThreadSpawner spawner = [ended](std::string name, std::move_only_function<void()> body) {
        return utils::threads::spawn_named_thread(std::move(name), [ended, body = std::move(body)]() mutable {
            body();
            ended->set_value();
        });
    };
    std::size_t events = 0;
    {
        AudioCaptureSink s(queue.first, devices::AudioLevelEmitter(app, 4, spawner, [now] { return now->load(); }), stats, 1);
        for (std::size_t i = 0; i < kQueuedChunkLimit; ++i) ASSERT_TRUE(queue.first.try_send({1}));
        const std::vector<std::int16_t> loud(100, 30000);
        s.capture_pcm16(loud);  // the 65th chunk: refused, the flag is set
        ASSERT_TRUE(queue.first.overflowed());
        // Its level is delivered, and the throttle's interval passes, so that
        // the next block's level would be due if the block were taken.
        ASSERT_TRUE(testing::eventually([&] { return level_events() == 1; }));
        now->store(now->load() + devices::kLevelInterval + 10ms);
        const auto frames = stats->stats.frames;
        events = level_events();
        s.capture_pcm16(loud);
        EXPECT_EQ(stats->stats.frames, frames);
    }
    // The sink's end closes the level channel: the thread sends what it was
    // offered, and ends.
    ASSERT_EQ(level_thread_end.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(level_events(), events);
    EXPECT_EQ(chunks().size(), kQueuedChunkLimit);
}

TEST(ObservePcm16, FramesSaturate) {
    SharedCaptureStats stats;
    stats.stats.frames = std::numeric_limits<std::uint64_t>::max() - 1;
    const std::vector<std::int16_t> block(10, 1);
    AudioCaptureSink::observe_pcm16(stats, 1, block);
    EXPECT_EQ(stats.stats.frames, std::numeric_limits<std::uint64_t>::max());
}

TEST(InputStreamErrorHandler, KeepsTheFirstErrorAndLogsEveryOne) {
    auto [sender, receiver] = utils::threads::channel<std::string>(1);
    auto handler = input_stream_error_handler(std::move(sender));
    handler("device unplugged");
    handler("second");
    auto [status, first] = receiver.try_recv();
    ASSERT_EQ(status, utils::threads::RecvStatus::Received);
    EXPECT_EQ(*first, "Native audio input stream error: device unplugged");
    EXPECT_EQ(receiver.try_recv().first, utils::threads::RecvStatus::Empty);
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::recording
