#include "commands/media/audio/native_recording/recorder_state.hpp"
#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"

#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::recorder_state {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

RecorderTimings fast(int attempts = 20, std::chrono::milliseconds pause = 1ms) {
    RecorderTimings timings;
    timings.join_bound = 500ms;
    timings.clear_attempts = attempts;
    timings.clear_pause = pause;
    return timings;
}

ActiveNativeRecordingHandle handle(std::uint64_t id, bool shutting_down) {
    ActiveNativeRecordingHandle h;
    h.recording_id = id;
    h.shutting_down = shutting_down;
    return h;
}

utils::threads::ThreadHandle worker(std::move_only_function<void()> body) {
    return *utils::threads::spawn_named_thread("test-worker", std::move(body));
}

// What the slot holds now: none, or the id and its shutting-down mark.
std::optional<std::pair<std::uint64_t, bool>> slot() {
    auto recorder = MUST(lock_native_audio_recorder());
    if (!recorder->active) return std::nullopt;
    return std::pair{recorder->active->recording_id, recorder->active->shutting_down};
}

void put(std::optional<ActiveNativeRecordingHandle> h) {
    auto recorder = MUST(lock_native_audio_recorder());
    recorder->active = std::move(h);
}

// The recorder is the process's own: every test of this program starts with a
// fresh one, whatever ran before it (one test poisons it for good on purpose).
// Its ids count from 1 again, so the audio an earlier test left stopped under
// those ids goes too (no test records more than a few).
class FreshRecorderForEachTest final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        reset_native_audio_recorder_for_tests();
        for (std::uint64_t id = 1; id <= 256; ++id) stopped_audio_cache::remove_stopped_native_audio(id);
    }
};

[[maybe_unused]] const bool kFreshRecorders = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRecorderForEachTest);
    return true;
}();

TEST(RecorderState, IdsCountFromOneAndAReservationOrRecordingRefusesAnother) {
    NativeAudioRecorder recorder;
    EXPECT_EQ(recorder.reserve_start(), 1u);
    EXPECT_EQ(recorder.reserve_start(), Result<std::uint64_t>(Err(AppError::conflict("An audio recording is already in progress."))));
    recorder.starting_id.reset();
    recorder.active = handle(1, true);
    EXPECT_FALSE(recorder.reserve_start());
    recorder.active.reset();
    EXPECT_EQ(recorder.reserve_start(), 2u);

    recorder.starting_id.reset();
    recorder.last_recording_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(recorder.reserve_start(), Result<std::uint64_t>(Err(AppError::internal_error("Audio recording id overflow."))));
    EXPECT_EQ(recorder.starting_id, std::nullopt);
}

TEST(RecorderState, RestoringFillsOnlyAnEmptySlot) {
    restore_active_recording_if_empty(handle(3, false));
    EXPECT_EQ(slot(), (std::pair<std::uint64_t, bool>{3, false}));
    restore_shutting_down_recording_if_empty(handle(4, false));
    EXPECT_EQ(slot(), (std::pair<std::uint64_t, bool>{3, false}));

    put(std::nullopt);
    auto marked = handle(5, false);
    marked.worker = worker([] {});
    restore_shutting_down_recording_if_empty(std::move(marked));
    auto recorder = MUST(lock_native_audio_recorder());
    ASSERT_TRUE(recorder->active);
    EXPECT_TRUE(recorder->active->shutting_down);
    EXPECT_FALSE(recorder->active->worker);
}

TEST(RecorderState, TheHelperClearsOnlyItsOwnShuttingDownRecording) {
    struct Case {
        std::string label;
        std::optional<std::pair<std::uint64_t, bool>> before;
        std::optional<std::pair<std::uint64_t, bool>> after;
    };
    const Case cases[] = {
        {"own, marked", std::pair<std::uint64_t, bool>{7, true}, std::nullopt},
        {"own, not marked", std::pair<std::uint64_t, bool>{7, false}, std::pair<std::uint64_t, bool>{7, false}},
        {"a newer recording", std::pair<std::uint64_t, bool>{8, true}, std::pair<std::uint64_t, bool>{8, true}},
        {"empty", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(c.before ? std::optional(handle(c.before->first, c.before->second)) : std::nullopt);
        // Its own handle is cleared at the first look, before any pause: with
        // pauses of an hour, returning at all shows it. Anything else is given
        // up only after all 20 attempts, 19 pauses apart.
        const bool cleared_at_once = c.label == "own, marked";
        const auto started = std::chrono::steady_clock::now();
        clear_shutting_down_recording_after_join(7, cleared_at_once ? fast(20, std::chrono::hours(1)) : fast(20, 20ms));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(slot(), c.after);
        if (!cleared_at_once) EXPECT_GE(took, 380ms);
    }
}

TEST(RecorderState, TheHelperWaitsForAHandlePutBackLate) {
    put(std::nullopt);
    std::thread late([] {
        std::this_thread::sleep_for(30ms);
        restore_shutting_down_recording_if_empty(handle(9, false));
    });
    // Attempts enough to outlast a late thread however loaded the machine (up
    // to the hang guard); the helper ends as soon as it has cleared the handle.
    clear_shutting_down_recording_after_join(9, fast(static_cast<int>(tovalo::testing::kHangGuard / 10ms), 10ms));
    late.join();
    EXPECT_EQ(slot(), std::nullopt);
}

TEST(RecorderState, JoiningAWorker) {
    const auto spawn = utils::threads::default_thread_spawner();
    EXPECT_EQ(join_recording_worker(1, std::nullopt, fast(), spawn), false);
    EXPECT_EQ(join_recording_worker(1, worker([] {}), fast(1), spawn), false);
    EXPECT_EQ(join_recording_worker(1, worker([] { throw std::runtime_error("broken"); }), fast(1), spawn),
              Result<bool>(Err(AppError::internal_error("Native audio recording worker panicked while shutting down."))));

    // Still running after the bound: reported as shutting down; the helper
    // frees the slot once the worker has ended.
    put(handle(2, true));
    auto timings = fast();
    timings.join_bound = 20ms;
    std::promise<void> release;
    auto released = release.get_future().share();
    EXPECT_EQ(join_recording_worker(2, worker([released] { released.wait_for(tovalo::testing::kHangGuard); }), timings, spawn), true);
    EXPECT_TRUE(slot());
    release.set_value();
    EXPECT_TRUE(eventually([] { return !slot(); }));
}

TEST(RecorderState, AJoinHelperThatCannotStartOrEndsWithoutAReport) {
    const utils::threads::ThreadSpawner refused = [](std::string name, std::move_only_function<void()>) {
        EXPECT_EQ(name, "nar-join");
        return std::expected<utils::threads::ThreadHandle, std::string>(std::unexpect, "no threads left");
    };
    EXPECT_EQ(join_recording_worker(1, worker([] {}), fast(), refused),
              Result<bool>(Err(AppError::internal_error("Failed to spawn native audio recording join helper: no threads left"))));

    const utils::threads::ThreadSpawner silent = [](std::string name, std::move_only_function<void()> body) {
        return utils::threads::spawn_named_thread(std::move(name), [body = std::move(body)]() mutable {
            auto dropped = std::move(body);
        });
    };
    EXPECT_EQ(join_recording_worker(1, worker([] {}), fast(), silent),
              Result<bool>(Err(AppError::internal_error("Native audio recording join helper exited without a result."))));
}

TEST(RecorderState, AHolderThatFailsPoisonsTheRecorderForGood) {
    std::thread failing([] {
        try {
            auto recorder = MUST(lock_native_audio_recorder());
            recorder->last_recording_id = 5;
            throw std::runtime_error("failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
    });
    failing.join();
    const auto poisoned = AppError::lock_poisoned("Failed to acquire native audio recorder state lock.");
    for (int i = 0; i < 2; ++i) {
        auto recorder = lock_native_audio_recorder();
        ASSERT_FALSE(recorder);
        EXPECT_EQ(recorder.error(), poisoned);
    }
    // The restore operations and the helper drop the error (and the handle).
    restore_active_recording_if_empty(handle(1, false));
    clear_shutting_down_recording_after_join(1, fast());
    EXPECT_FALSE(lock_native_audio_recorder());
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::recorder_state
