/*
 * Checks when a stored migration guard still counts as held: it must parse, be less than 120
 * seconds old and, if it names a process, that process must be running. The age cases hand in the
 * current time as a number, so they do not depend on the real clock. The process cases use the
 * test's own id and that of a child that has already been reaped.
 */
#include "migration_fixture.hpp"

#include "db_utils/migration_system/guards.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tovalo::db_utils::migration_system::guards {
namespace {

using db_utils::testing::gone_pid;

TEST(MigrationGuard, WrittenCompactWithTimestampFirst) {
    EXPECT_EQ(to_json_text({5, 7u}), R"({"timestamp":5,"pid":7})");
    // Without a process the key is left out, not written as null.
    EXPECT_EQ(to_json_text({-3, std::nullopt}), R"({"timestamp":-3})");
    auto back = read_guard_value(R"({"pid": 7, "timestamp": 5, "host": "x"})");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (MigrationGuardValue{5, 7u}));
}

TEST(MigrationGuard, ActivityByAgeProcessAndForm) {
    constexpr std::int64_t now = 1'000'000;
    const std::string own = std::to_string(::getpid());
    const std::string gone = std::to_string(gone_pid());
    auto obj = [](std::int64_t ts, const std::string& pid_json) {
        return "{\"timestamp\":" + std::to_string(ts) + (pid_json.empty() ? "" : ",\"pid\":" + pid_json) + "}";
    };
    // Age and process are not enough, the form counts too: 1e6 equals now yet is refused, and so
    // is an object with two timestamps although both are about ten seconds old. Process id
    // 4294967296 does not fit 32 bits, while 4294967295 does but matches no single process.
    struct Case {
        std::string stored;
        bool active;
    } cases[] = {
        {"", false},
        {" \n\t", false},
        // A bare number is a timestamp without a process: age alone decides.
        {std::to_string(now - 10), true},
        {" \n" + std::to_string(now - 10) + "\t", true},
        {"+" + std::to_string(now - 10), true},
        {std::to_string(now - 119), true},
        {std::to_string(now - 120), false},
        {std::to_string(now + 5000), true},
        {"-5", false},
        {"99999999999999999999", false},
        {"1e6", false},
        {"abc", false},
        {"{}", false},
        {"[]", false},
        {"null", false},
        {obj(now - 119, ""), true},
        {obj(now - 120, ""), false},
        {obj(now - 30, own), true},
        {obj(now - 30, gone), false},
        {obj(now - 200, own), false},
        // A guard from the future is recent, so its process decides.
        {obj(now + 500, own), true},
        {obj(now + 500, gone), false},
        {obj(now - 30, "null"), true},
        {obj(now - 30, "0"), false},
        {obj(now - 30, "4294967295"), false},
        {obj(now - 30, "2147483647"), false},
        {obj(now - 30, "-1"), false},
        {obj(now - 30, "4294967296"), false},
        {R"({"timestamp":999990,"timestamp":999991})", false},
        {R"({"timestamp":"999990"})", false},
        {R"({"timestamp":999990} x)", false},
        {R"({"timestamp":999990,"note":"other keys are ignored"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(migration_guard_is_active(c.stored, now), c.active) << c.stored;
    }
}

TEST(MigrationGuard, AgeSaturatesAtTheIntegerLimits) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The age does not fit 64 bits here. Wrapped around, max minus min would come out as -1, which
    // reads as a guard from the future and so as active.
    EXPECT_FALSE(migration_guard_is_active("-9223372036854775808", max));
    EXPECT_TRUE(migration_guard_is_active("9223372036854775807", std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(migration_guard_is_active(R"({"timestamp":-9223372036854775808})", max));
}

TEST(MigrationGuard, ProcessProbeTakesOnlySingleProcessIds) {
    EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_is_alive(gone_pid()));
    // A signal sent to id 0 goes to the caller's own process group, so a probe that passed it on
    // would find something alive.
    EXPECT_FALSE(process_is_alive(0));
    EXPECT_FALSE(process_is_alive(std::numeric_limits<std::uint32_t>::max())); // -1 as pid_t: every process
}

TEST(MigrationGuard, ClockReadsWholeSecondsSinceTheEpoch) {
    auto now = current_unix_timestamp_secs();
    // Asserted, not expected, because the next line dereferences the value.
    ASSERT_TRUE(now);
    EXPECT_GT(*now, 1'700'000'000);
}

} // namespace
} // namespace tovalo::db_utils::migration_system::guards
