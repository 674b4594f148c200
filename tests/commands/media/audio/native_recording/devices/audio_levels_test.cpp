/*
 * Checks how microphone levels reach the windows as events: clamped, spaced out in time and sent
 * from a thread of the emitter's own. A level is offered through a channel that holds one, and an
 * offer that comes too early or finds it full is dropped, so the caller does not wait. Most tests
 * move a clock by hand, and wait for one event before offering the next level so that a busy
 * thread cannot swallow it.
 */
#include "commands/media/audio/native_recording/devices/audio_levels.hpp"

#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::devices {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LevelsTest : ::testing::Test {
    testing::TempDir dir;
    std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>(dir.path());

    // Keeps only level events without a label, in the order they were emitted.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& e : app->emitted())
            if (e.event == kAudioLevelEventName && e.label.empty()) out.push_back(e.payload_json);
        return out;
    }
    // Waits (bounded) until `count` level events were emitted.
    bool wait_for_events(std::size_t count) const {
        // 2000 looks 5 ms apart give the thread at least 10 s, then the caller's ASSERT reports
        // the missing event.
        for (int i = 0; i < 2000; ++i) {
            if (payloads().size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST(AudioLevelEvent, MembersInOrderWithTheShortestFloatText) {
    // The texts are exact: the id keeps all digits up to the largest 64-bit value, and 0.4f is
    // written as a float, since widening it to double would bring in extra digits. A whole level
    // loses its decimal part.
    EXPECT_EQ(to_json_text({3, 0.25f}), R"({"recordingId":3,"level":0.25})");
    EXPECT_EQ(to_json_text({18446744073709551615ull, 0.4f}), R"({"recordingId":18446744073709551615,"level":0.4})");
    EXPECT_EQ(to_json_text({1, 1.0f}), R"({"recordingId":1,"level":1})");
}

TEST_F(LevelsTest, FirstLevelPassesClampedAndLaterOnesOnlyAfterTheInterval) {
    Clock::time_point now = Clock::now();
    {
        // The clock returns the test's own variable, so time stands still until a line below moves
        // it.
        AudioLevelEmitter emitter(app, 7, utils::threads::default_thread_spawner(), [&] { return now; });
        emitter.emit_level(1.7f);
        ASSERT_TRUE(wait_for_events(1));
        now += 10ms;
        emitter.emit_level(0.3f);  // too early
        now += 39ms;
        emitter.emit_level(0.3f);  // 49 ms after the pass: still too early
        // Brings the time since the first pass to 10 + 39 + 1 = 50 ms. The interval runs from the
        // last level that passed, not from refused ones, and its end is included. The level of
        // -0.5 then goes out as 0.
        now += 1ms;
        emitter.emit_level(-0.5f);
        ASSERT_TRUE(wait_for_events(2));
        now += 100ms;
        emitter.emit_level(std::numeric_limits<float>::quiet_NaN());
        // Values that are not finite are dropped, whereas 1.7 above was clamped to 1: an infinite
        // level gives no event at all.
        emitter.emit_level(std::numeric_limits<float>::infinity());
        now += 50ms;  // neither of those counted as a pass
        emitter.emit_level(0.5f);
        ASSERT_TRUE(wait_for_events(3));
    }
    EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"recordingId":7,"level":1})", R"({"recordingId":7,"level":0})",
                                                    R"({"recordingId":7,"level":0.5})"}));
}

TEST_F(LevelsTest, BlocksEveryTenMillisecondsGiveAtMostOneEventPerInterval) {
    const auto started = Clock::now();
    {
        AudioLevelEmitter emitter(app, 1);
        for (int i = 0; i < 30; ++i) {
            emitter.emit_level(0.5f);
            std::this_thread::sleep_for(10ms);
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_TRUE(wait_for_events(1));
    const auto events = payloads().size();
    // The time really taken is used because sleeps may overrun. Thirty sleeps of 10 ms last at
    // least 300 ms, which at 50 ms each allows 6 events, plus one for the first level, which
    // passes at once.
    EXPECT_LE(events, static_cast<std::size_t>(elapsed / kLevelInterval) + 1);
    EXPECT_GE(events, 2u);
}

TEST_F(LevelsTest, FailedEmissionsAreIgnoredAndTheThreadGoesOn) {
    app->fail_event(std::string(kAudioLevelEventName));
    const auto refused = [&] { return app->refused().size(); };
    Clock::time_point now = Clock::now();
    AudioLevelEmitter emitter(app, 2, utils::threads::default_thread_spawner(), [&] { return now; });
    // Each level is offered once the thread has taken the one before: the
    // channel holds one, and a full one drops the offer.
    emitter.emit_level(0.1f);
    ASSERT_TRUE(testing::eventually([&] { return refused() == 1; }));
    // Longer than the interval, so only the refusal by the windows can keep the next level from
    // arriving.
    now += 60ms;
    emitter.emit_level(0.2f);
    ASSERT_TRUE(testing::eventually([&] { return refused() == 2; }));
    EXPECT_TRUE(payloads().empty());
    // Once the windows take the event again, the next level reaches them.
    app->stop_failing();
    now += 60ms;
    emitter.emit_level(0.3f);
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"recordingId":2,"level":0.3})"}));
    // Still two: the third level was delivered, and the refused ones were not tried again.
    EXPECT_EQ(refused(), 2u);
}

TEST_F(LevelsTest, WithoutItsThreadTheEmitterWarnsAndDropsLevelsWithoutWaiting) {
    // Capturing starts before the emitter is built so that the warning about its thread cannot be
    // missed.
    platform::log::capture_start();
    utils::threads::ThreadSpawner refuse = [](std::string, std::move_only_function<void()>) {
        return std::expected<utils::threads::ThreadHandle, std::string>(std::unexpect, "Resource temporarily unavailable");
    };
    Clock::time_point now = Clock::now();
    AudioLevelEmitter emitter(app, 9, refuse, [&] { return now; });
    // Steps of 60 ms let all five levels past the interval check. No thread takes them, so an
    // offer that waited for room in the channel would hang the test here.
    for (int i = 0; i < 5; ++i) {
        emitter.emit_level(0.5f);
        now += 60ms;
    }
    const std::string log = platform::log::capture_take();
    EXPECT_NE(log.find("Failed to spawn native audio level event thread for recording 9: Resource temporarily unavailable"),
              std::string::npos)
        << log;
    EXPECT_TRUE(payloads().empty());
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::devices
