#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace tovalo::platform::log {
namespace {

class LogFilterTest : public ::testing::Test {
protected:
    void TearDown() override { set_filter(kDefaultFilter); }
};

TEST_F(LogFilterTest, DefaultFilterShowsOnlyTheProgramsInfoLines) {
    set_filter(kDefaultFilter);
    struct Case {
        Level level;
        std::string_view target;
        bool shown;
    };
    const Case cases[] = {
        {Level::Info, "app::setup_handlers::shutdown", true},
        {Level::Info, "app", true},
        {Level::Info, "tovalo::platform::sql", true},
        {Level::Debug, "app::setup", false},
        {Level::Info, "apple::pie", false}, // a prefix counts only at a module boundary
        {Level::Info, "hyper::client", false},
        {Level::Warn, "hyper::client", true},
        {Level::Error, "anything", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enabled(c.level, c.target), c.shown) << c.target;
    }
}

TEST_F(LogFilterTest, LongestPrefixWins) {
    set_filter("info,app=warn,app::chat=trace,tovalo=off");
    EXPECT_FALSE(enabled(Level::Info, "app::setup"));
    EXPECT_TRUE(enabled(Level::Trace, "app::chat::outbox"));
    EXPECT_FALSE(enabled(Level::Error, "tovalo::x"));
    EXPECT_TRUE(enabled(Level::Info, "other"));
}

TEST_F(LogFilterTest, EnvironmentVariableReplacesTheFilter) {
    ::setenv("TOVALO_TEST_LOG", "debug", 1);
    init_from_env("TOVALO_TEST_LOG");
    EXPECT_TRUE(enabled(Level::Debug, "hyper::client"));
    ::setenv("TOVALO_TEST_LOG", "  ", 1);
    init_from_env("TOVALO_TEST_LOG");
    EXPECT_FALSE(enabled(Level::Debug, "hyper::client"));
    EXPECT_TRUE(enabled(Level::Info, "app::x"));
    ::unsetenv("TOVALO_TEST_LOG");
}

TEST_F(LogFilterTest, RecordsCarryTheirTarget) {
    set_filter(kDefaultFilter);
    capture_start();
    LOG_INFO("app::setup_handlers::shutdown", "stopping {} services", 2);
    LOG_INFO("hyper::client", "hidden");
    EXPECT_EQ(capture_take(), "INFO app::setup_handlers::shutdown: stopping 2 services\n");
}

// Draining the capture while another thread logs loses no record: taking what
// was captured and capturing on are one step.
TEST_F(LogFilterTest, DrainingTheCaptureWhileAnotherThreadLogsLosesNothing) {
    set_filter(kDefaultFilter);
    capture_start();
    constexpr int kRecords = 500;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRecords; ++i) LOG_INFO("app::setup_handlers::shutdown", "record {}", i);
        done = true;
    });
    std::string seen;
    while (!done) seen += capture_drain();
    writer.join();
    seen += capture_take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), kRecords);
    EXPECT_NE(seen.find("record 0\n"), std::string::npos);
    EXPECT_NE(seen.find("record 499\n"), std::string::npos);
}

} // namespace
} // namespace tovalo::platform::log
