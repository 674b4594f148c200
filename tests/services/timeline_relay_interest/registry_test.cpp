/*
 * Drives the lease registry with JSON updates as a server would send them and asks which sessions
 * hold a capability. Updates go in through apply, answers come out through lookup, and time moves
 * only when a test advances the fixture's clock, so expiry is exact to the nanosecond. The
 * sessions share one relay instance and one revision sequence, which is why an update for one
 * session can affect what another may do. The last test covers writing a capability into an
 * outgoing payload.
 */
#include "services/timeline_relay_interest/registry.hpp"

#include "platform/log/log.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::timeline_relay_interest::registry {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;

constexpr std::string_view kExpiredWarning =
    "Timeline relay interest lease is expired against the local wall clock; denying it";

class TimelineRelayInterestRegistryTest : public ::testing::Test, protected LeaseFixture {
protected:
    // Text logged earlier is dropped, so a count of warnings covers this test alone.
    void SetUp() override {
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    std::optional<TimelineRelayInterestCapability> lookup(std::string_view session) {
        return registry->current_session_capability(session);
    }
    validation::Checked<void> apply(const json& update) { return registry->apply_server_update(update); }
    static std::size_t count(const std::string& text, std::string_view needle) {
        std::size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST_F(TimelineRelayInterestRegistryTest, ALeaseLastsAtMostSixtySecondsHere) {
    // The server grants five minutes, but the registry caps the lease at sixty seconds from when
    // it is applied.
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 1, 7, 5min)).has_value());
    const auto capability = lookup("s1");
    ASSERT_TRUE(capability.has_value());
    EXPECT_EQ(capability->authorization_generation, 7u);
    EXPECT_EQ(utils::ids::format_uuid(capability->relay_instance_id), kRelayA);

    const auto granted_at = clock->monotonic_now();
    // The end is exclusive: the lease holds at 60s minus 1ns and is gone at exactly 60s.
    clock->advance(60s - 1ns);
    EXPECT_TRUE(lookup("s1").has_value());
    clock->advance(1ns);
    EXPECT_FALSE(lookup("s1").has_value());
    // 59s after the grant lay within the lease, but the lookup at 60s has already dropped it.
    EXPECT_FALSE(registry->current_session_capability_at("s1", granted_at + 59s).has_value())
        << "an expired lease is forgotten, not kept for earlier instants";

    // A shorter expiry is kept as the server gave it.
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 2, 7, 1500ms)).has_value());
    clock->advance(1499ms);
    EXPECT_TRUE(lookup("s1").has_value());
    clock->advance(1ms);
    EXPECT_FALSE(lookup("s1").has_value());
}

TEST_F(TimelineRelayInterestRegistryTest, AnExpiryNotAfterTheWallClockWithdrawsTheLease) {
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 5)).has_value());
    // An expiry equal to the current wall time counts as expired, just like one a second in the
    // past.
    for (const auto expires_in : {0ms, -1000ms}) {
        SCOPED_TRACE(expires_in.count());
        (void)platform::log::capture_drain();
        // Not newer than revision 5: warned about, but nothing changes.
        ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 5, 1, expires_in)).has_value());
        EXPECT_TRUE(lookup("s1").has_value());
        // The warning is logged even though the revision is too old to apply, once for each pass
        // because the log is drained first.
        EXPECT_EQ(count(platform::log::capture_peek(), kExpiredWarning), 1u);
    }
    // Revision 6 is newer, so the expired update now takes effect and ends the lease, although it
    // says active.
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 6, 1, 0ms)).has_value());
    EXPECT_FALSE(lookup("s1").has_value());
}

TEST_F(TimelineRelayInterestRegistryTest, RevisionsCountPerRelayInstance) {
    // Revision 5 for s1 sets the mark for s2 as well: 4 is ignored although s2 has no revision of
    // its own yet, and 6 is accepted.
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 5)).has_value());
    // Revision 4 for another session: older than 5, ignored.
    ASSERT_TRUE(apply(interest_update(*clock, "s2", true, 4)).has_value());
    EXPECT_FALSE(lookup("s2").has_value());
    ASSERT_TRUE(apply(interest_update(*clock, "s2", true, 6)).has_value());
    EXPECT_TRUE(lookup("s2").has_value());

    // Another relay instance starts over: its revision 1 counts, the old leases are gone.
    ASSERT_TRUE(apply(interest_update(*clock, "s3", true, 1, 1, 5min, kRelayB)).has_value());
    EXPECT_FALSE(lookup("s1").has_value());
    EXPECT_FALSE(lookup("s2").has_value());
    ASSERT_TRUE(lookup("s3").has_value());
    EXPECT_EQ(utils::ids::format_uuid(lookup("s3")->relay_instance_id), kRelayB);

    // A withdrawal with a newer revision ends the lease.
    ASSERT_TRUE(apply(interest_update(*clock, "s3", false, 2, 1, 5min, kRelayB)).has_value());
    EXPECT_FALSE(lookup("s3").has_value());
}

TEST_F(TimelineRelayInterestRegistryTest, AnInvalidUpdateClearsEveryLease) {
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 1)).has_value());
    ASSERT_TRUE(apply(interest_update(*clock, "s2", true, 2)).has_value());
    auto bad = interest_update(*clock, "s1", true, 3);
    // The zero generation fails validation. The update names s1 alone, yet s2 loses its lease too.
    bad["authorizationGeneration"] = 0;
    const auto applied = apply(bad);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().to_string(), "invalid server timeline-interest update field: authorizationGeneration");
    EXPECT_FALSE(lookup("s1").has_value());
    EXPECT_FALSE(lookup("s2").has_value());
    // The revision sequence starts over too.
    ASSERT_TRUE(apply(interest_update(*clock, "s1", true, 1)).has_value());
    EXPECT_TRUE(lookup("s1").has_value());
}

TEST_F(TimelineRelayInterestRegistryTest, ScopedSessionsFindTheirBaseSessionsLease) {
    // The id is trimmed and cut to its base when stored, and lookups do the same, so the scoped
    // forms meet under "base".
    ASSERT_TRUE(apply(interest_update(*clock, " base::skills-agent ", true, 1)).has_value());
    for (const char* id : {"base", " base ", "base::skills-agent", "base::skills-agent::worker"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(lookup(id).has_value());
    }
    // "base::skills-agentx" is not cut, since the marker must be followed by the end or by another
    // "::". Ids with an empty base find nothing.
    for (const char* id : {"", "   ", "::skills-agent", "base2", "base::skills-agentx"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(lookup(id).has_value());
    }
    registry->clear_all();
    EXPECT_FALSE(lookup("base").has_value());
}

TEST_F(TimelineRelayInterestRegistryTest, StampingOverwritesTheCapabilityMembers) {
    // The largest 64-bit value would lose digits if it passed through a double, so the dumped text
    // is compared digit by digit.
    const TimelineRelayInterestCapability capability{*utils::ids::parse_uuid(kRelayB), 18446744073709551615ull};
    json payload{{"appSessionId", "s1"}, {"timelineInterestRelayInstanceId", "old"}};
    ASSERT_TRUE(add_to_timeline_payload(capability, payload));
    EXPECT_EQ(payload["timelineInterestRelayInstanceId"], kRelayB);
    EXPECT_EQ(payload["timelineInterestAuthorizationGeneration"].dump(), "18446744073709551615");
    // A payload that is not an object is refused and left as it was.
    json not_an_object = json::array({1});
    EXPECT_FALSE(add_to_timeline_payload(capability, not_an_object));
    EXPECT_EQ(not_an_object, json::array({1}));
}

} // namespace
} // namespace tovalo::services::timeline_relay_interest::registry
