/*
 * Captures the log around a fixed series of enable and disable calls and counts the lines they
 * leave, which is the only effect checked here.
 */
#include "services/mobile/availability_power.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::mobile {
namespace {

// Moves on by one character after a hit, so overlapping matches count too.
std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

TEST(MobileAvailabilityPower, EnableLogsEachTimeDisableIsSilent) {
    platform::log::set_filter("warn,app=info");
    platform::log::capture_start();
    MobileAvailabilityPower power;
    power.disable_for_remote_access();
    power.enable_for_remote_access();
    power.enable_for_remote_access();
    power.disable_for_remote_access();
    const std::string log = platform::log::capture_take();
    EXPECT_EQ(count(log, "Mobile availability power assertion enabled"), 2u);
    // Two hits for four calls: neither disable, with or without an enable before it, logs under
    // this target.
    EXPECT_EQ(count(log, "app::services::mobile::availability_power"), 2u);
    platform::log::set_filter(platform::log::kDefaultFilter);
}

} // namespace
} // namespace tovalo::services::mobile
