#include "utils/dates/formatting.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tovalo::utils::dates {
namespace {

TEST(GetTimestamp, WholeMillisecondsOfTheSystemClock) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto stamp = get_timestamp();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_GT(stamp, 1'600'000'000'000); // milliseconds, not seconds
}

} // namespace
} // namespace tovalo::utils::dates
