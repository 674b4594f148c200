/*
 * Exercises the outbound event queue from admission to the written frame, mostly on one thread and
 * finally under contention. Admission checks a timeline event's lease, stamps it into the frame
 * and applies count and byte limits; taking a frame and turning it into JSON check the lease
 * again. Regular events and deltas own their slot, while a replaceable snapshot leaves only its
 * key in the slot list and its body in a map. Running out of room refuses a regular event or a
 * snapshot but closes the queue for a delta. The tests compare the tags that come out, in order,
 * and recount the queue's totals from its contents.
 */
#include "services/device_link_client/relay/outbound_events/queue.hpp"

#include "services/device_link_client/relay/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::services::device_link_client::relay::outbound_events {
namespace {

using namespace tovalo::testing::relay;
using Kind = OutboundEventError::Kind;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The lease fixture is a base class, so its registry is constructed before channel_, which is
// built from it. Every test starts with a lease for "s1" at generation 1; other sessions need
// their own grant before their timeline events are admitted.
class OutboundQueueTest : public ::testing::Test, protected LeaseFixture {
protected:
    OutboundQueueTest() : channel_(outbound_event_channel(registry)) { grant("s1"); }

    OutboundEventSender& sender() { return channel_.first; }
    OutboundEventReceiver& receiver() { return channel_.second; }
    // Hands out the state without taking the queue's mutex, which suits the single-threaded tests.
    // The threaded test locks it before looking.
    const OutboundEventState& state() const { return channel_.first.queue()->state; }
    bool open() const { return channel_.first.queue()->open.load(); }

    Admitted<void> admit(EventPayload event) { return sender().admit(std::move(event)); }
    // A failed ASSERT here returns from this helper only; the calling test carries on with its
    // next line. Success means the queue accepted the call, not that the event is waiting: a stale
    // snapshot is dropped and still reported as admitted.
    void admit_ok(EventPayload event) {
        const auto admitted = admit(std::move(event));
        ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
    }
    // Everything that would go out now, by tag.
    std::vector<std::string> drain() {
        std::vector<std::string> tags;
        while (auto frame = receiver().try_take_next()) {
            // A frame whose lease ended after it was taken yields no text. It has left the queue
            // all the same, so it is skipped rather than ending the loop.
            if (auto text = std::move(*frame).into_authorized_json()) tags.push_back(tag_of(*text));
        }
        return tags;
    }
    // The bookkeeping agrees with the slots.
    void expect_consistent() const {
        // Recounts everything from the slots and the map. A snapshot's slot carries no size, so
        // its bytes are added from the map afterwards. The oversized snapshot is part of
        // queued_bytes even though the budget for other events leaves it out.
        std::uint64_t bytes = 0;
        std::uint64_t regular = 0;
        std::size_t snapshot_slots = 0;
        for (const auto& slot : state().slots) {
            if (const auto* event = std::get_if<PendingEvent>(&slot)) {
                bytes += event->size();
                ++regular;
            } else {
                ++snapshot_slots;
                // A slot whose key is missing from the map would have nothing to send; the count
                // comparison below catches map entries without a slot.
                EXPECT_TRUE(state().timeline_snapshots.contains(std::get<TimelineSnapshotSlot>(slot).key));
            }
        }
        for (const auto& [key, event] : state().timeline_snapshots) bytes += event.size();
        EXPECT_EQ(state().queued_bytes, bytes);
        EXPECT_EQ(state().regular_count, regular);
        EXPECT_EQ(snapshot_slots, state().timeline_snapshots.size());
        if (state().oversized_snapshot_key) {
            EXPECT_TRUE(state().timeline_snapshots.contains(*state().oversized_snapshot_key));
        }
    }

    std::pair<OutboundEventSender, OutboundEventReceiver> channel_;
};

// A waiting snapshot does not count towards the 64, but a delta for its key turns it into a
// regular event. With 62 queued, sealing plus the delta gives 62 + 1 + 1 = 64 and fits; with 63 it
// would be 65, so the delta cannot be queued and the transport closes.
TEST_F(OutboundQueueTest, SixtyFourRegularEventsFillTheQueue) {
    struct Case {
        const char* name;
        bool pending_snapshot;   // s1 has a snapshot waiting before the fill
        std::uint64_t regular;   // regular events queued before the probe
        std::function<EventPayload()> probe;
        std::string error;       // empty: admitted
        bool stays_open;
    };
    const std::vector<Case> cases = {
        {"another type at 63", false, 63, [] { return regular_event("probe"); }, "", true},
        {"another type at 64", false, 64, [] { return regular_event("probe"); }, "event queue is full", true},
        {"delta at 64", false, 64, [] { return delta_event("s1", "probe"); }, "event transport is closed", false},
        {"sealing delta at 62", true, 62, [] { return delta_event("s1", "probe"); }, "", true},
        {"sealing delta at 63", true, 63, [] { return delta_event("s1", "probe"); }, "event transport is closed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own channel, because a closed queue would spoil the following cases.
        // The registry is shared, so the "s1" lease holds for all of them.
        auto [sender, receiver] = outbound_event_channel(registry);
        if (c.pending_snapshot) ASSERT_TRUE(sender.admit(snapshot_event("s1", 0, 1)).has_value());
        for (std::uint64_t i = 0; i < c.regular; ++i) {
            ASSERT_TRUE(sender.admit(regular_event("r" + std::to_string(i))).has_value());
        }
        const auto admitted = sender.admit(c.probe());
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(admitted.has_value()) << admitted.error().to_string();
        } else {
            ASSERT_FALSE(admitted.has_value());
            EXPECT_EQ(admitted.error().to_string(), c.error);
        }
        EXPECT_EQ(sender.queue()->open.load(), c.stays_open);
        if (!c.stays_open) {
            // Cleared as well as closed; every later admission is refused.
            EXPECT_TRUE(sender.queue()->state.slots.empty());
            EXPECT_EQ(sender.queue()->state.queued_bytes, 0u);
            // The queue is empty at this point, so the refusal comes from the closed state and not
            // from a limit.
            EXPECT_EQ(sender.admit(regular_event("late")).error().kind, Kind::TransportClosed);
        }
    }
}

// The limit of 33'538'048 bytes is 32 MiB less 16 KiB and is inclusive. A snapshot of that size is
// admitted although it exceeds the byte budget, because one oversized snapshot may wait outside
// it. A regular event has no such exception.
TEST_F(OutboundQueueTest, FramesAreMeasuredAgainstTheLargestFrame) {
    struct Case {
        const char* name;
        bool snapshot;
        std::uint64_t bytes;
        std::optional<OutboundEventError> error;
    };
    const std::vector<Case> cases = {
        // Passes the size check; a regular event that large never fits the budget.
        {"regular at the limit", false, kMaxEventFrameBytes, OutboundEventError::byte_capacity_full()},
        {"regular past the limit", false, kMaxEventFrameBytes + 1,
         OutboundEventError::frame_too_large(33'538'049, 33'538'048)},
        {"snapshot at the limit", true, kMaxEventFrameBytes, std::nullopt},
        {"snapshot past the limit", true, kMaxEventFrameBytes + 1,
         OutboundEventError::snapshot_frame_too_large(33'538'049, 33'538'048)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = outbound_event_channel(registry);
        // The builder sizes timeline frames as if stamped with relay A and generation 1, which is
        // the lease the fixture granted. Another lease could change the stamped length, for
        // example by one byte for a two-digit generation, and the boundary cases would miss their
        // mark.
        const auto admitted =
            sender.admit(c.snapshot ? snapshot_event("s1", 0, 1, c.bytes) : regular_event("big", c.bytes));
        if (!c.error) {
            EXPECT_TRUE(admitted.has_value()) << admitted.error().to_string();
            EXPECT_EQ(sender.queue()->state.queued_bytes, c.bytes);
            continue;
        }
        ASSERT_FALSE(admitted.has_value());
        EXPECT_EQ(admitted.error(), *c.error);
        // An event refused for its size costs only itself; the transport stays usable.
        EXPECT_TRUE(sender.queue()->open.load());
    }
    EXPECT_EQ(OutboundEventError::frame_too_large(33'538'049, 33'538'048).to_string(),
              "event frame is 33538049 bytes; maximum is 33538048 bytes");
    EXPECT_EQ(OutboundEventError::snapshot_frame_too_large(33'538'049, 33'538'048).to_string(),
              "best-effort snapshot frame is 33538049 bytes; maximum is 33538048 bytes");
}

// The budget admits 4 MiB and not 5 in these steps, with the oversized s2 left out of the sum.
// Before r2 the sum is s1 + s3 + r1 = 3 MiB. r2 would make it 5, so s1, the oldest, goes and
// leaves 4.
TEST_F(OutboundQueueTest, RegularEventsEvictSnapshotsOldestFirstButNeverTheOversizedOne) {
    grant("s2");
    grant("s3");
    admit_ok(snapshot_event("s1", 0, 1, kMiB));
    admit_ok(snapshot_event("s2", 0, 1, 5 * kMiB));  // oversized
    admit_ok(snapshot_event("s3", 0, 1, kMiB));
    admit_ok(regular_event("r1", kMiB));
    ASSERT_EQ(state().oversized_snapshot_key->app_session_id, "s2");

    // 3 MiB besides the oversized snapshot: s1 must go, s3 may stay.
    admit_ok(regular_event("r2", 2 * kMiB));
    EXPECT_FALSE(state().timeline_snapshots.contains(TimelineEventKey{"s1", std::nullopt}));
    EXPECT_TRUE(state().timeline_snapshots.contains(TimelineEventKey{"s3", std::nullopt}));
    expect_consistent();

    // Only regular events and the oversized snapshot left: nothing more can make room.
    admit_ok(regular_event("r3", kMiB));
    // r3 would again bring the sum to 5 MiB, so s3 is evicted too. What remains is r1 + r2 + r3 =
    // 1 + 2 + 1 = 4 MiB.
    EXPECT_FALSE(state().timeline_snapshots.contains(TimelineEventKey{"s3", std::nullopt}));
    // Regular events are not evicted for one another, so r4 is refused while everything already
    // queued stays.
    const auto refused = admit(regular_event("r4", kMiB));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "event byte capacity is full");
    EXPECT_TRUE(open());
    expect_consistent();
    // s2 comes first because eviction removes the slot along with the body, and the survivors keep
    // their admission order.
    EXPECT_EQ(drain(), (std::vector<std::string>{"s2@0.1", "r1", "r2", "r3"}));
    expect_consistent();
}

// The epoch is compared before the revision: (1, 1) replaces (0, 5), and (0, 9) loses to (1, 1).
// Equal versions must carry equal overlays; a differing one is a contradiction that closes the
// queue.
TEST_F(OutboundQueueTest, SnapshotsOfOneKeyAreOrderedByVersion) {
    // Each case: a snapshot of s1 at (epoch, revision), a regular event behind
    // it, then the probe.
    struct Case {
        const char* name;
        std::uint64_t epoch;
        std::uint64_t revision;
        EventPayload probe;
        std::string error;  // empty: admitted
        std::vector<std::string> out;
    };
    const json other_blocks = json::array({json{{"id", "b"}}});
    const std::vector<Case> cases = {
        {"higher revision replaces in place", 0, 1, snapshot_event("s1", 0, 2), "", {"s1@0.2", "r"}},
        {"higher epoch replaces in place", 0, 5, snapshot_event("s1", 1, 1), "", {"s1@1.1", "r"}},
        {"lower revision is dropped", 0, 2, snapshot_event("s1", 0, 1), "", {"s1@0.2", "r"}},
        {"lower epoch is dropped", 1, 1, snapshot_event("s1", 0, 9), "", {"s1@1.1", "r"}},
        {"same version, other overlay", 0, 1, snapshot_event("s1", 0, 1, 0, other_blocks),
         "event transport is closed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = outbound_event_channel(registry);
        ASSERT_TRUE(sender.admit(snapshot_event("s1", c.epoch, c.revision)).has_value());
        ASSERT_TRUE(sender.admit(regular_event("r")).has_value());
        const auto admitted = sender.admit(c.probe);
        if (c.error.empty()) {
            EXPECT_TRUE(admitted.has_value()) << admitted.error().to_string();
            // One slot for the snapshot and one for "r", whether the probe replaced the waiting
            // version or was dropped as older. Both outcomes count as admitted.
            EXPECT_EQ(sender.queue()->state.slots.size(), 2u);
        } else {
            ASSERT_FALSE(admitted.has_value());
            EXPECT_EQ(admitted.error().to_string(), c.error);
            EXPECT_FALSE(sender.queue()->open.load());
        }
        std::vector<std::string> out;
        while (auto frame = receiver.try_take_next()) out.push_back(tag_of(*std::move(*frame).into_authorized_json()));
        EXPECT_EQ(out, c.out);
    }
}

// Replacement swaps the body under the same key and leaves the slot alone, so the newer version
// still goes out ahead of "r". Only the difference is charged: 3000 - 1000 = 2000 bytes.
TEST_F(OutboundQueueTest, AReplacedSnapshotKeepsItsPlaceAndAccountsTheSizeDifference) {
    admit_ok(snapshot_event("s1", 0, 1, 1000));
    admit_ok(regular_event("r"));
    const auto bytes = state().queued_bytes;
    admit_ok(snapshot_event("s1", 0, 2, 3000));
    EXPECT_EQ(state().slots.size(), 2u);
    EXPECT_EQ(state().queued_bytes, bytes + 2000);
    expect_consistent();

    // The same version and digest again: discarded while the first copy waits,
    // queued again once it was sent.
    admit_ok(snapshot_event("s1", 0, 2, 3000));
    EXPECT_EQ(state().slots.size(), 2u);
    EXPECT_EQ(drain(), (std::vector<std::string>{"s1@0.2", "r"}));
    admit_ok(snapshot_event("s1", 0, 2, 3000));
    EXPECT_EQ(drain(), (std::vector<std::string>{"s1@0.2"}));
    // Its authority outlived the sending: an older version is still dropped.
    admit_ok(snapshot_event("s1", 0, 1));
    // Revision 1 is refused a place even though nothing waits, since the version record for the
    // key still says revision 2.
    EXPECT_TRUE(drain().empty());
}

TEST_F(OutboundQueueTest, ADeltaSealsThePendingSnapshotWhereItStands) {
    admit_ok(snapshot_event("s1", 0, 1));
    admit_ok(regular_event("r"));
    admit_ok(delta_event("s1", "d"));
    // The sealed snapshot, "r" and the delta make three. Sealing moves the body from the map into
    // its existing slot, which fixes the state the delta builds on ahead of it in the stream.
    EXPECT_EQ(state().regular_count, 3u);
    EXPECT_TRUE(state().timeline_snapshots.empty());
    expect_consistent();
    // Sealed: a newer snapshot no longer replaces it, it queues behind.
    admit_ok(snapshot_event("s1", 0, 2));
    EXPECT_EQ(drain(), (std::vector<std::string>{"s1@0.1", "r", "d", "s1@0.2"}));
}

// There is room for just one oversized snapshot, whatever its key, so the one for s2 pushes out
// the one for s1. The second half covers sealing: a sealed snapshot must fit the regular budget,
// which 5 MiB does not, so the delta fails and closes the queue.
TEST_F(OutboundQueueTest, TheOversizedSnapshotIsReplacedByTheNextOneAndNeverEvictedForItsOwnDelta) {
    grant("s2");
    admit_ok(snapshot_event("s1", 0, 1, 5 * kMiB));
    ASSERT_TRUE(state().oversized_snapshot_key.has_value());
    admit_ok(snapshot_event("s2", 0, 1, 5 * kMiB));
    EXPECT_EQ(state().oversized_snapshot_key->app_session_id, "s2");
    EXPECT_FALSE(state().timeline_snapshots.contains(TimelineEventKey{"s1", std::nullopt}));
    // The full budget is left beside it.
    admit_ok(regular_event("r", kQueueByteBudget));
    expect_consistent();

    // These names hide the fixture's accessors, so the calls below go to a new queue with no other
    // events in it.
    auto [sender, receiver] = outbound_event_channel(registry);
    ASSERT_TRUE(sender.admit(snapshot_event("s1", 0, 1, 5 * kMiB)).has_value());
    const auto delta = sender.admit(delta_event("s1", "d"));
    ASSERT_FALSE(delta.has_value());
    EXPECT_EQ(delta.error().kind, Kind::TransportClosed);
    EXPECT_FALSE(sender.queue()->open.load());
    EXPECT_TRUE(sender.queue()->state.timeline_snapshots.empty());
}

TEST_F(OutboundQueueTest, ASnapshotThatCannotFitDropsItsOwnOlderVersion) {
    admit_ok(snapshot_event("s1", 0, 1, 1000));
    admit_ok(regular_event("r", 3 * kMiB));
    // Without the old version's 1000 bytes the sum would still be 3 + 2 = 5 MiB, over the budget,
    // and the regular event may not be evicted.
    const auto refused = admit(snapshot_event("s1", 0, 2, 2 * kMiB));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "best-effort snapshot capacity is full");
    EXPECT_TRUE(open());
    // The older version goes even though its successor was refused, so an outdated state is not
    // sent in its place. Unlike a failed delta, this leaves the queue open.
    EXPECT_TRUE(state().timeline_snapshots.empty());
    expect_consistent();
}

TEST_F(OutboundQueueTest, AtMostSixtyFourSnapshotsWaitAndTheOldestMakesRoom) {
    // The inclusive bound makes 65 snapshots, k0 to k64. They are small, so the count limit and
    // not the byte budget pushes out k0.
    for (int i = 0; i <= 64; ++i) {
        const auto session = "k" + std::to_string(i);
        grant(session);
        admit_ok(snapshot_event(session, 0, 1));
    }
    EXPECT_EQ(state().timeline_snapshots.size(), 64u);
    EXPECT_FALSE(state().timeline_snapshots.contains(TimelineEventKey{"k0", std::nullopt}));
    // The version records outlive their snapshots, so they need a bound of their own to keep them
    // from growing with every session seen.
    EXPECT_LE(state().snapshot_authorities.size(), 64u);
    expect_consistent();
}

// Validation comes before any change to the queue, so a malformed snapshot does not close it as a
// conflicting one would.
TEST_F(OutboundQueueTest, MalformedTimelineEventsAreRefusedAndTheQueueStaysOpen) {
    const auto with_overlay = [](json live_overlay) {
        return EventPayload{"chat:timeline-updated",
                            json{{"appSessionId", "s1"}, {"event", "blocks"}, {"liveOverlay", std::move(live_overlay)}}};
    };
    // The overlay must have exactly its three members; an extra one is refused even when the
    // others are valid.
    json four = overlay(0, 1);
    four["extra"] = true;
    json float_revision = overlay(0, 1);
    float_revision["revision"] = 1.5;
    json negative_epoch = overlay(0, 1);
    negative_epoch["settlementEpoch"] = -1;
    json blocks_object = overlay(0, 1);
    blocks_object["blocks"] = json::object();
    // The revision starts at 1, while epoch 0 is allowed. Both end at 2^53 - 1 =
    // 9'007'199'254'740'991, the top of the range in which a double represents every integer
    // exactly. "::skills-agent" fails because nothing precedes the separator, and "nobody" is well
    // formed but holds no lease.
    const std::vector<std::pair<EventPayload, std::string>> cases = {
        {with_overlay(four), "timeline snapshot has invalid liveOverlay"},
        {with_overlay(json::array()), "timeline snapshot has invalid liveOverlay"},
        {with_overlay(overlay(0, 0)), "timeline snapshot has invalid liveOverlay.revision"},
        {with_overlay(float_revision), "timeline snapshot has invalid liveOverlay.revision"},
        {with_overlay(overlay(9'007'199'254'740'992ULL, 1)), "timeline snapshot has invalid liveOverlay.settlementEpoch"},
        {with_overlay(negative_epoch), "timeline snapshot has invalid liveOverlay.settlementEpoch"},
        {with_overlay(blocks_object), "timeline snapshot has invalid liveOverlay.blocks"},
        {EventPayload{"chat:timeline-updated", json::array()}, "timeline event is missing appSessionId"},
        {EventPayload{"chat:timeline-updated", json{{"appSessionId", "   "}}}, "timeline event is missing appSessionId"},
        {EventPayload{"chat:timeline-updated", json{{"appSessionId", "::skills-agent"}}},
         "timeline event is missing appSessionId"},
        {EventPayload{"chat:timeline-updated", json{{"appSessionId", 7}}}, "timeline event is missing appSessionId"},
        {EventPayload{"chat:timeline-updated", json{{"appSessionId", "nobody"}}},
         "timeline interest is inactive or expired"},
    };
    for (const auto& [event, error] : cases) {
        SCOPED_TRACE(event.payload.dump());
        const auto admitted = admit(event);
        ASSERT_FALSE(admitted.has_value());
        EXPECT_EQ(admitted.error().to_string(), error);
        EXPECT_TRUE(open());
    }
    // The largest epoch and revision still pass.
    admit_ok(with_overlay(overlay(9'007'199'254'740'991ULL, 9'007'199'254'740'991ULL)));
}

TEST_F(OutboundQueueTest, ABlankThreadIdIsNoThreadId) {
    admit_ok(snapshot_event("s1::skills-agent", 0, 1, 0, json::array(), "  "));
    admit_ok(snapshot_event("s1", 0, 2));
    // Both events share one key: the child suffix is cut down to "s1" and the blank thread counts
    // as absent. Revision 2 therefore replaced revision 1.
    EXPECT_EQ(state().timeline_snapshots.size(), 1u);
    admit_ok(snapshot_event("s1", 0, 1, 0, json::array(), "t1"));
    // Versions are ordered per key. With thread "t1" the key is a different one, so revision 1 is
    // not stale beside the other key's revision 2.
    EXPECT_EQ(state().timeline_snapshots.size(), 2u);
    EXPECT_EQ(TimelineEventKey::from_payload(json{{"appSessionId", " s1 "}, {"threadId", " t1 "}})->thread_id, "t1");
}

TEST_F(OutboundQueueTest, ADroppedReceiverClosesAndClearsTheQueue) {
    admit_ok(regular_event("r"));
    // Holding the queue itself lets the test inspect it after the receiver is gone. The receiver
    // is moved into a local whose destructor, at the end of the block, does the closing.
    auto queue = sender().queue();
    { OutboundEventReceiver dropped = std::move(receiver()); }
    EXPECT_FALSE(queue->open.load());
    EXPECT_TRUE(queue->state.slots.empty());
    EXPECT_EQ(admit(regular_event("late")).error().to_string(), "event transport is closed");
}

TEST_F(OutboundQueueTest, TimelineEventsCarryTheirLeaseAndLeaveWithIt) {
    grant("s2");
    admit_ok(delta_event("s1::skills-agent::child", "d1"));
    admit_ok(snapshot_event("s2", 0, 1));
    admit_ok(regular_event("r"));
    // The delta's slot owns its event, so std::get finds a PendingEvent at the front. The
    // reference is used only before drain() removes that slot.
    const auto& first = std::get<PendingEvent>(state().slots.front());
    const auto frame = json::parse(first.frame_json);
    EXPECT_EQ(frame["payload"]["payload"]["timelineInterestRelayInstanceId"], kRelayA);
    EXPECT_EQ(frame["payload"]["payload"]["timelineInterestAuthorizationGeneration"], 1);
    // The scope records the root session the lease was granted to, not the child session named in
    // the event.
    EXPECT_EQ(first.scope->app_session_id, "s1");

    // Same relay instance and generation: only the deadline moves.
    grant("s1");
    // A new authorization generation for s2: what was captured under the old one goes.
    grant("s2", 2);
    // d1 survives because renewing s1 kept relay and generation. The s2 snapshot was stamped with
    // generation 1 and no longer matches generation 2, so it vanishes, while "r" depends on no
    // lease.
    EXPECT_EQ(drain(), (std::vector<std::string>{"d1", "r"}));

    // The stale authority no longer orders the key's snapshots.
    admit_ok(snapshot_event("s2", 0, 1));
    admit_ok(delta_event("s1", "d2"));
    withdraw("s1");
    // Withdrawing changes only the registry. The purge is what takes d2 out of the queue and its
    // bytes out of the total, leaving the s2 snapshot as the single slot.
    sender().purge_inactive_timeline_events();
    expect_consistent();
    EXPECT_EQ(state().slots.size(), 1u);

    // Taken while current, dropped when the lease ends before it is written.
    auto taken = receiver().try_take_next();
    ASSERT_TRUE(taken.has_value());
    withdraw("s2");
    // The lease is checked again when the frame is turned into text, which covers the gap between
    // taking and writing.
    EXPECT_EQ(std::move(*taken).into_authorized_json(), std::nullopt);

    // Leases end on the monotonic clock after at most 60 seconds.
    grant("s1");
    admit_ok(delta_event("s1", "d3"));
    // The grant names an expiry five minutes ahead, but the lease lasts 60 seconds at most, so
    // this advance reaches its end exactly.
    clock->advance(std::chrono::seconds(60));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(state().queued_bytes, 0u);
}

// Admissions of every kind race a consumer and lease changes; the queue's
// bookkeeping must hold whatever the interleaving.
TEST_F(OutboundQueueTest, AdmissionsRacingTakesAndPurgesKeepTheBookkeeping) {
    grant("s2");
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        // Each producer owns its generator, seeded with its index, so the random draws need no
        // locking and repeat from run to run; only the interleaving varies.
        producers.emplace_back([this, p] {
            std::mt19937 random(static_cast<unsigned>(p));
            for (int i = 0; i < 400; ++i) {
                const auto session = (random() % 2) ? std::string("s1") : std::string("s2");
                // Deltas are rare: one that cannot be queued closes the queue for good.
                const auto pick = random() % 20;
                // Of the 20 equally likely values, 0 to 8 give a regular event, 9 to 18 a snapshot
                // and 19 a delta, so about one admission in twenty can close the queue.
                if (pick < 9) {
                    (void)sender().admit(regular_event("r", 200 + random() % 50'000));
                } else if (pick < 19) {
                    (void)sender().admit(snapshot_event(session, 0, 1 + random() % 50, 200 + random() % 300'000));
                } else {
                    (void)sender().admit(delta_event(session, "d"));
                }
            }
        });
    }
    std::thread consumer([&] {
        while (!stop.load()) {
            if (auto frame = receiver().try_take_next()) {
                (void)std::move(*frame).into_authorized_json();
                // Counts frames taken, including those that yield no text because their lease
                // changed in the meantime.
                ++taken;
            }
        }
    });
    // During the race only this thread touches the fixture's plain revision counter. Withdrawals
    // alternate with generations 1 and 2: i = 0 withdraws, 1 grants generation 2, 2 grants
    // generation 1, 3 withdraws again. Frames captured under a former generation therefore keep
    // turning stale.
    std::thread leases([&] {
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            if (i % 3 == 0) withdraw("s2");
            else grant("s2", 1 + static_cast<std::uint64_t>(i % 2));
            sender().purge_inactive_timeline_events();
        }
    });
    for (auto& t : producers) t.join();
    leases.join();
    // Set only after the producers and the lease thread are done, so the consumer competes with
    // them until their last call. Without it the consumer's loop would not end.
    stop.store(true);
    consumer.join();
    EXPECT_GT(taken.load(), 0);
    // expect_consistent() takes no lock itself, so holding the mutex around it cannot deadlock.
    std::lock_guard lock(sender().queue()->mutex);
    expect_consistent();
}

} // namespace
} // namespace tovalo::services::device_link_client::relay::outbound_events
