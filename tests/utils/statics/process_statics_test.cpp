/*
 * Checks two process-wide cells: a set of flags that is filled once and then updated, and a lock
 * manager that may be set once. Their state outlives a single test, so each test resets its cell
 * before using it.
 */
#include "utils/statics/process_statics.hpp"

#include "utils/locking/manager.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::statics {
namespace {

TEST(BgPrefs, FilledOnceThenUpdatedInPlace) {
    reset_bg_prefs_for_tests();
    bg_prefs_update(BgPrefs{true, true, true, true, true});
    EXPECT_EQ(bg_prefs_get(), std::nullopt); // an update before the fill does nothing

    const BgPrefs loaded{true, false, false, true, true};
    EXPECT_TRUE(bg_prefs_init(loaded));
    // A second fill is refused and leaves the first value in place.
    EXPECT_FALSE(bg_prefs_init(BgPrefs{}));
    EXPECT_EQ(bg_prefs_get(), loaded);

    const BgPrefs changed{false, true, false, false, false};
    bg_prefs_update(changed);
    EXPECT_EQ(bg_prefs_get(), changed);
    reset_bg_prefs_for_tests();
}

TEST(FileLockManagerCell, SecondSetStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_file_lock_manager_for_tests();
    EXPECT_EQ(file_lock_manager(), nullptr);
    // Both calls run in a child process, so the parent's cell stays empty.
    EXPECT_DEATH(
        {
            set_file_lock_manager(utils::locking::FileLockManager::create());
            set_file_lock_manager(utils::locking::FileLockManager::create());
        },
        "Failed to set FILE_LOCK_MANAGER");
}

} // namespace
} // namespace tovalo::utils::statics
