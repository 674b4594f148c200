/*
 * Exercises the cache that holds stopped recordings until they are fetched: eviction by count and
 * bytes, expiry by age, and the background reaper that removes expired entries. Time is a manual
 * clock, so an entry ages when a test advances it. The reaper runs on the runtime's own threads,
 * so tests wait with eventually() until the number of manual sleepers shows that it has reached
 * its sleep. Tests about expiry on access shut the runtime down first to keep the reaper out. The
 * last test covers the process-wide functions instead of an instance.
 */
#include "commands/media/audio/stopped_audio_cache/cache.hpp"

#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::audio::stopped_audio_cache {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The members are initialized in the order declared: the runtime needs the clock and the cache
// needs the runtime, so they must not be reordered.
struct CacheTest : ::testing::Test {
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime = testing::make_runtime(clock);
    std::shared_ptr<StoppedNativeAudioCache> cache = StoppedNativeAudioCache::create({}, *runtime);

    // The reaper ends with its cache: let it end while the runtime still runs,
    // instead of leaving it asleep in a runtime that stops.
    void TearDown() override {
        cache.reset();
        EXPECT_TRUE(eventually([&] { return runtime->manual_sleepers() == 0; }));
    }

    static std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t fill = 1) {
        return std::vector<std::uint8_t>(size, fill);
    }
    // A failed ASSERT here returns from this helper alone; the calling test runs on.
    void store(std::uint64_t id, std::size_t size, std::uint8_t fill = 1) {
        ASSERT_TRUE(cache->store(id, bytes(size, fill)));
        // Distinct stored instants, as separate stops have.
        clock->advance(1ms);
    }
    static AppError gone() {
        return AppError::validation_error("Recorded audio is no longer available. Please dictate again.");
    }
};

TEST_F(CacheTest, EvictionKeepsTheNewestWithinEntryAndByteLimits) {
    struct Case {
        std::string label;
        std::vector<std::size_t> sizes;  // stored under ids 1, 2, ...
        std::vector<std::uint64_t> kept;
    };
    // The default limits show in the results: nine entries leave eight, and two of 40 MiB exceed
    // 64 MiB, so the older goes. The newest entry stays even when it is too large by itself, as
    // the 100 MiB case shows, but it is evicted once something newer arrives. A total of exactly
    // 64 MiB is still allowed.
    const Case cases[] = {
        {"nine small", std::vector<std::size_t>(9, 10), {2, 3, 4, 5, 6, 7, 8, 9}},
        {"two of 40 MiB", {40 * kMiB, 40 * kMiB}, {2}},
        {"one of 100 MiB", {100 * kMiB}, {1}},
        {"one of 100 MiB, then a small one", {100 * kMiB, 10}, {2}},
        {"exactly 64 MiB in two", {32 * kMiB, 32 * kMiB}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new cache for each case keeps entries of the previous one from counting against the
        // limits.
        cache = StoppedNativeAudioCache::create({}, *runtime);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) store(i + 1, c.sizes[i]);
        EXPECT_EQ(cache->ids(), c.kept);
    }
}

TEST_F(CacheTest, EqualStoredTimesEvictTheSmallerIdFirst) {
    const StoppedAudioCacheLimits two{2, 64 * kMiB, 600s};
    cache = StoppedNativeAudioCache::create(two, *runtime);
    // Stores directly, because the fixture's store() advances the clock and the times would then
    // differ. Ids 9 and 4 fill the two places; 7 makes three of equal age, and 4 goes as the
    // smallest id although 9 was stored first.
    for (std::uint64_t id : {9, 4, 7}) ASSERT_TRUE(cache->store(id, bytes(1)));
    EXPECT_EQ(cache->ids(), (std::vector<std::uint64_t>{7, 9}));
}

TEST_F(CacheTest, LoadCopiesAndAStoreUnderTheSameIdReplaces) {
    store(5, 3, 1);
    auto first = cache->load(5);
    // The second load shows that loading does not take the entry out.
    auto second = cache->load(5);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, bytes(3, 1));
    EXPECT_EQ(*first, *second);

    store(5, 2, 9);
    EXPECT_EQ(cache->ids(), (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(cache->load(5), bytes(2, 9));
    EXPECT_EQ(cache->load(6), Result<std::vector<std::uint8_t>>(Err(gone())));
}

TEST_F(CacheTest, AnEntryExactlyAtItsTimeToLiveLoadsAndAMomentLaterIsGone) {
    // Kept from pruning: the reaper must not be what removes it here.
    runtime->shutdown();
    ASSERT_TRUE(cache->store(1, bytes(4)));
    // An age of exactly 600 s still loads; one nanosecond more is too old. The limit is inclusive.
    clock->advance(600s);
    EXPECT_EQ(cache->load(1), bytes(4));
    clock->advance(1ns);
    EXPECT_EQ(cache->load(1), Result<std::vector<std::uint8_t>>(Err(gone())));
    EXPECT_TRUE(cache->ids().empty());
}

TEST_F(CacheTest, StoreAndNextExpirationPruneByTheOldestEntry) {
    runtime->shutdown();
    EXPECT_EQ(cache->next_expiration(), std::nullopt);
    const auto first = clock->monotonic_now();
    store(1, 1);
    clock->advance(100s);
    store(2, 1);
    EXPECT_EQ(cache->next_expiration(), first + 600s);
    // The first entry was stored at 0 s and the second at 100.001 s. The clock now reads 601.002
    // s, so the first is past its 600 s while the second is about 501 s old and stays.
    clock->advance(501s);
    // The store prunes the expired first entry before inserting.
    store(3, 1);
    EXPECT_EQ(cache->ids(), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(CacheTest, RemovingAnUnknownIdSucceedsAndWakesTheReaper) {
    ASSERT_TRUE(cache->store(1, bytes(1)));
    // The reaper now sleeps until the entry's expiry on the manual clock.
    ASSERT_TRUE(eventually([&] { return runtime->manual_sleepers() == 1; }));
    // The wait above matters: without it the removal could come before the reaper slept, and no
    // wake-up would be tested.
    cache->remove(42);
    EXPECT_EQ(cache->ids(), (std::vector<std::uint64_t>{1}));
    // Woken, it looked again and sleeps anew: still one sleeper, and removing
    // the entry leaves it waiting for changes only.
    cache->remove(1);
    EXPECT_TRUE(eventually([&] { return runtime->manual_sleepers() == 0; }));
    EXPECT_TRUE(cache->ids().empty());
}

TEST_F(CacheTest, TheReaperSleepsWhileEmptyAndRemovesAnExpiredEntryOnItsOwn) {
    // Nothing runs before the first store.
    EXPECT_EQ(runtime->manual_sleepers(), 0u);
    ASSERT_TRUE(cache->store(1, bytes(1)));
    ASSERT_TRUE(eventually([&] { return runtime->manual_sleepers() == 1; }));
    // At exactly 600 s the entry is still valid, so the reaper must not remove it yet; the next
    // millisecond takes it past the limit.
    clock->advance(600s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*runtime, 1ms));
    EXPECT_EQ(cache->ids(), (std::vector<std::uint64_t>{1}));
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return cache->ids().empty(); }));
    // Back to waiting for a store, not for a time.
    EXPECT_TRUE(eventually([&] { return runtime->manual_sleepers() == 0; }));

    // A second round proves that the reaper survives an empty cache and picks up later stores.
    ASSERT_TRUE(cache->store(2, bytes(1)));
    ASSERT_TRUE(eventually([&] { return runtime->manual_sleepers() == 1; }));
    clock->advance(601s);
    EXPECT_TRUE(eventually([&] { return cache->ids().empty(); }));
}

TEST_F(CacheTest, TheReaperEndsWithTheCache) {
    ASSERT_TRUE(cache->store(1, bytes(1)));
    ASSERT_TRUE(eventually([&] { return runtime->manual_sleepers() == 1; }));
    std::weak_ptr<StoppedNativeAudioCache> weak = cache;
    cache.reset();
    // The cache is destroyed at once, although the reaper is asleep: a sleeping reaper must hold
    // no owning reference, or the cache would live until its wake-up.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(eventually([&] { return runtime->manual_sleepers() == 0; }));
}

// These functions share one cache for the whole process, so the test uses its own id and removes
// it at the end. The second removal shows that removing an absent id is harmless.
TEST(ProcessCache, StoreLoadAndRemoveByRecordingId) {
    ASSERT_TRUE(store_stopped_native_audio(77, {1, 2, 3}));
    EXPECT_EQ(load_stopped_native_audio(77), (std::vector<std::uint8_t>{1, 2, 3}));
    remove_stopped_native_audio(77);
    remove_stopped_native_audio(77);
    EXPECT_FALSE(load_stopped_native_audio(77));
}

} // namespace
} // namespace tovalo::commands::media::audio::stopped_audio_cache
