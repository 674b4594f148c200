/*
 * Drives the relay client's connection state and event admission directly, with the test holding
 * the receiving ends of the transport's queues in place of a relay. A connection moves from
 * Connecting to Opening when its channels are made and to Ready when its own control sender is
 * presented, and each step is tied to a generation number. Events are admitted only on a ready
 * transport, and timeline events are queued only for sessions that hold a lease from an interest
 * update. A stop or a closed event queue detaches the transport and drops its leases. A manual
 * clock makes lease, staleness and disconnect ages exact to the nanosecond.
 */
#include "services/device_link_client/relay_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/device_link_client/relay/outbound_events.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::services::device_link_client {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;
using core::connection_state::ConnectionPhase;
using core::connection_state::ConnectionPhaseKind;

class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // Connecting, then Opening with fresh channels, then Ready.
    RelayDeviceLinkClient::OpenedChannelsForTests ready_transport() { return open_ready_transport(*client_); }
    // Each grant takes a higher revision, because an update with an older one from the same relay
    // instance changes nothing.
    void grant(const std::string& session, std::uint64_t generation = 1) {
        const auto applied =
            client_->apply_timeline_interest_update(interest_update(*clock_, session, true, ++revision_, generation));
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    }
    // With include_control true, a full event queue is also reported on the control sender's
    // failure record, which asks for a reconnection. With false, the caller only gets the error.
    Result<void> admit(std::string_view event, const json& payload, bool include_control = true) {
        return client_->admit_event_with_transport_recovery(event, payload, include_control);
    }
    // Flattens a result to "admitted" or to the code, a space and the detail, so a table of cases
    // can compare single strings.
    static std::string failure_of(const Result<void>& result) {
        return result ? "admitted" : std::string(result.error().code()) + " " + result.error().detail();
    }
    // The guard is a temporary: the phase is copied out and the lock is released when the
    // statement ends.
    ConnectionPhase phase() { return client_->lock_connection().state.phase; }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    // Built from app_ and clock_, and app_ from dir_, so the order of these declarations matters.
    std::shared_ptr<RelayDeviceLinkClient> client_ =
        std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app", clock_);
    std::uint64_t revision_ = 0;
};

TEST_F(RelayClientTest, AFreshClientRefusesEventsInOrder) {
    EXPECT_FALSE(client_->is_connected());
    EXPECT_FALSE(client_->transport_is_stale(0ms));
    EXPECT_FALSE(client_->current_ready_event_admission(true).has_value());
    EXPECT_EQ(phase(), ConnectionPhase::disconnected());

    // None of these cases has a connection, and some have a second flaw, so the message shows
    // which check runs first. The jobs:updated payload has the snake_case key a_b but is refused
    // for its type; the queue_id payload is refused for its key before the missing connection is
    // noticed.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"run.started", json{{"runId", "r"}}, "INVALID_ARGUMENT_ERROR Unsupported event type: run.started"},
        {"run:started", json::object(), "INVALID_ARGUMENT_ERROR Unsupported event type: run:started"},
        {"jobs:updated", json{{"a_b", 1}}, "INVALID_ARGUMENT_ERROR Unsupported event type: jobs:updated"},
        {"chat:outbox-updated", json{{"entries", json::array({json{{"queue_id", 1}}})}},
         "INVALID_ARGUMENT_ERROR Event payload contains snake_case key at entries[0].queue_id"},
        {"chat:outbox-updated", json{{"entries", json::array()}}, "NETWORK_ERROR Device link client not connected"},
    };
    for (const auto& [event, payload, expected] : cases) {
        SCOPED_TRACE(event);
        EXPECT_EQ(failure_of(admit(event, payload)), expected);
    }
}

TEST_F(RelayClientTest, GenerationsOnlyGrowAndSaturate) {
    EXPECT_EQ(client_->begin_connection(), 1u);
    EXPECT_EQ(client_->begin_connection(), 2u);
    EXPECT_EQ(phase(), ConnectionPhase::connecting(2));
    {
        // The block releases the lock before begin_connection works on the same state again.
        auto guard = client_->lock_connection();
        core::connection_state::disconnect_connection(guard.state);
        // Disconnecting keeps the counter at 2, so the next connection gets 3 and a number is not
        // reused.
        EXPECT_EQ(guard.state.generation_counter, 2u);
    }
    EXPECT_EQ(client_->begin_connection(), 3u);
    client_->lock_connection().state.generation_counter = std::numeric_limits<std::uint64_t>::max();
    // At the maximum the counter stays put. Wrapping to 0 would hand out numbers that earlier
    // connections already had.
    EXPECT_EQ(client_->begin_connection(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(client_->begin_connection(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RelayClientTest, OnlyTheTransportsOwnSenderMakesItReadyOncePerGeneration) {
    const auto generation = client_->begin_connection();
    // A working sender, but of a channel this client did not open, so it must not be able to vouch
    // for the transport.
    auto [other, other_receiver] =
        DeviceLinkControlSender::control_channel(std::make_shared<relay::ws_sender::ControlTransportFailure>());
    EXPECT_FALSE(client_->mark_connection_ready(generation, other)) << "still Connecting";
    // Channels can be opened only for the generation that is currently connecting.
    EXPECT_FALSE(client_->open_channels_for_tests(generation + 1).has_value());

    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(phase(), ConnectionPhase::opening(generation));
    EXPECT_FALSE(client_->is_connected());
    EXPECT_FALSE(client_->mark_connection_ready(generation, other)) << "another transport's sender";
    EXPECT_FALSE(client_->mark_connection_ready(generation + 1, opened->control_sender)) << "another generation";
    // A copy compares equal to the original sender, so whoever holds one can report readiness.
    auto copy = opened->control_sender;
    // Succeeds after the two refusals above, which shows that a refused attempt leaves the phase
    // at Opening.
    EXPECT_TRUE(client_->mark_connection_ready(generation, copy));
    EXPECT_TRUE(client_->is_connected());
    EXPECT_TRUE(client_->connection_is_ready(generation));
    EXPECT_FALSE(client_->connection_is_ready(generation + 1));
    EXPECT_FALSE(client_->mark_connection_ready(generation, copy)) << "once per generation";

    // A new connection replaces it: the old generation has no say any more.
    const auto next = client_->begin_connection();
    EXPECT_FALSE(client_->is_connected());
    EXPECT_FALSE(client_->connection_is_ready(generation));
    EXPECT_FALSE(client_->mark_connection_ready(generation, copy));
    EXPECT_EQ(phase(), ConnectionPhase::connecting(next));
    // begin_connection alone drops the replaced transport's event queue; no separate stop is
    // needed.
    EXPECT_FALSE(client_->lock_connection().state.event_sender.has_value());
}

TEST_F(RelayClientTest, StalenessCountsOnlyStrictlyLongerIdleTimes) {
    const auto generation = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    clock_->advance(10min);
    EXPECT_FALSE(client_->transport_is_stale(45s)) << "Opening is never stale for the supervisor";
    // The check by generation covers a transport that is still Opening, unlike the one above, so a
    // connection stuck before Ready can be noticed too.
    EXPECT_TRUE(client_->transport_generation_is_stale(generation, 45s));
    EXPECT_FALSE(client_->transport_generation_is_stale(generation + 1, 45s));

    ASSERT_TRUE(client_->mark_connection_ready(generation, opened->control_sender));
    // Restarts the idle time after the ten minutes above. Exactly 45 seconds later the transport
    // is still fresh, and one nanosecond more makes it stale.
    client_->mark_transport_activity(generation);
    clock_->advance(45s);
    EXPECT_FALSE(client_->transport_is_stale(45s));
    EXPECT_FALSE(client_->transport_generation_is_stale(generation, 45s));
    clock_->advance(1ns);
    EXPECT_TRUE(client_->transport_is_stale(45s));
    EXPECT_TRUE(client_->transport_generation_is_stale(generation, 45s));

    // An older transport's tasks do not refresh the current one.
    client_->mark_transport_activity(generation - 1);
    EXPECT_TRUE(client_->transport_is_stale(45s));
    client_->mark_transport_activity(generation);
    EXPECT_FALSE(client_->transport_is_stale(45s));

    (void)client_->stop_and_detach_transport();
    clock_->advance(10min);
    // The bound is zero and ten minutes have passed, so an attached transport would be stale here.
    // False shows that a detached one is not judged at all.
    EXPECT_FALSE(client_->transport_is_stale(0ms));
    EXPECT_FALSE(client_->transport_generation_is_stale(generation, 0ms));
}

TEST_F(RelayClientTest, EachStopTellsTheLoopsOfEarlierStopGenerations) {
    // Taken for stop generation 0, so it is requested once the client's count moves past 0. The
    // one taken for 1 below stays quiet through the first stop and ends with the second.
    auto under_zero = client_->transport_stop(0);
    auto opened = ready_transport();
    grant("s1");

    const auto first = client_->stop_and_detach_transport();
    EXPECT_EQ(first.stop_generation, 1u);
    ASSERT_TRUE(first.control_sender.has_value());
    // The stop hands the detached transport's control sender to the caller, since the client
    // itself no longer keeps it.
    EXPECT_TRUE(*first.control_sender == opened.control_sender);
    EXPECT_EQ(phase(), ConnectionPhase::disconnected());
    EXPECT_FALSE(client_->current_session_capability_at("s1", clock_->monotonic_now()).has_value());
    EXPECT_TRUE(under_zero.is_requested());

    auto under_one = client_->transport_stop(1);
    EXPECT_FALSE(under_one.is_requested());
    auto runtime = tovalo::testing::make_runtime();
    auto waited = std::make_shared<std::atomic<bool>>(false);
    const auto parked_before = tovalo::testing::parked_on_watches_now();
    // The stop and the flag are passed as parameters because a coroutine copies those into its
    // frame. Captures would belong to the lambda object, a temporary that is gone when this
    // statement ends, while the task is still waiting.
    platform::async::spawn(*runtime, [](DeviceLinkTransportStop stop, std::shared_ptr<std::atomic<bool>> done)
                                         -> platform::async::Task<void> {
        co_await stop.wait();
        done->store(true);
    }(std::move(under_one), waited));
    // Parked on the stop signal, the wait cannot end before the signal changes.
    ASSERT_TRUE(tovalo::testing::parked_on_watches(parked_before));
    EXPECT_FALSE(waited->load());

    const auto second = client_->stop_and_detach_transport();
    // With no transport left to detach there is no sender to return, yet the stop still counts, so
    // loops of generation 1 are told.
    EXPECT_EQ(second.stop_generation, 2u);
    EXPECT_FALSE(second.control_sender.has_value());
    EXPECT_TRUE(tovalo::testing::eventually([&] { return waited->load(); }));

    // The end of the client ends every wait.
    {
        auto short_lived = std::make_shared<RelayDeviceLinkClient>(app_, "https://eu.api.tovalo.app", clock_);
        auto orphan = short_lived->transport_stop(0);
        short_lived.reset();
        // Destroying the client is not a stop request: is_requested() stays false, and only the
        // wait returns.
        EXPECT_FALSE(orphan.is_requested());
        tovalo::testing::run(*runtime, orphan.wait());
    }

    // The interface's disconnect is the same stop.
    EXPECT_EQ(tovalo::testing::run(*runtime, client_->disconnect_transport()), 3u);
    EXPECT_EQ(client_->stop_generation(), 3u);
}

TEST_F(RelayClientTest, RecentDisconnectsKeepTwoMinutes) {
    client_->record_disconnect();
    clock_->advance(20s);
    client_->record_disconnect();
    clock_->advance(20s);
    client_->record_disconnect();
    // The records were made at 0, 20 and 40 seconds. At 120 seconds the first is still kept, as
    // the limit is inclusive; a nanosecond later only the other two remain, and the new record
    // brings the count back to 3.
    EXPECT_EQ(client_->prune_recent_disconnects(), 3u);
    clock_->advance(80s);  // the first is exactly 120 seconds old
    EXPECT_EQ(client_->prune_recent_disconnects(), 3u);
    clock_->advance(1ns);
    EXPECT_EQ(client_->prune_recent_disconnects(), 2u);
    client_->record_disconnect();
    EXPECT_EQ(client_->prune_recent_disconnects(), 3u);
}

TEST_F(RelayClientTest, AReadyTransportQueuesEventsAndMapsQueueFailures) {
    auto opened = ready_transport();
    const auto visibility = relay::outbound_events::device_visibility_event(false);
    EXPECT_EQ(visibility.event_type, "device-visibility-updated");
    EXPECT_EQ(visibility.payload, json({{"visible", false}}));
    EXPECT_EQ(failure_of(admit(visibility.event_type, visibility.payload)), "admitted");
    // Taking the frame also empties the queue, which the check for empty slots below relies on.
    auto frame = opened.event_receiver.try_take_next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::move(*frame).into_authorized_json(),
              R"({"type":"event","payload":{"eventType":"device-visibility-updated","payload":{"visible":false}}})");

    // Nobody follows the timeline: success, nothing queued.
    EXPECT_EQ(failure_of(admit("chat:timeline-updated", json{{"appSessionId", "s1"}, {"event", "row"}})), "admitted");
    EXPECT_TRUE(client_->lock_connection().state.event_sender->queue()->state.slots.empty());

    struct Case {
        const char* name;
        std::string event;
        json payload;
        std::string expected;
    };
    // From here on s1 is followed, so its timeline events are no longer dropped silently like the
    // one above.
    grant("s1");
    // The oversized frame is one byte above the maximum and is refused for its size, not for the
    // queue's capacity, so the size check comes first. The last case fails on capacity although
    // the queue is empty.
    const std::vector<Case> cases = {
        {"timeline event without a session", "chat:timeline-updated", json{{"event", "row"}},
         "INVALID_ARGUMENT_ERROR timeline event is missing appSessionId"},
        {"invalid snapshot", "chat:timeline-updated",
         json{{"appSessionId", "s1"}, {"event", "blocks"}, {"liveOverlay", overlay(0, 0)}},
         "NETWORK_ERROR timeline snapshot has invalid liveOverlay.revision"},
        {"frame too large", "chat:outbox-updated", regular_event("big", 33'538'049).payload,
         "INVALID_ARGUMENT_ERROR event frame is 33538049 bytes; maximum is 33538048 bytes"},
        {"byte capacity", "chat:outbox-updated", json{{"data", std::string(4'194'304, 'x')}},
         "NETWORK_ERROR event byte capacity is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing false keeps these refusals off the failure record, which the check after the
        // loop confirms.
        EXPECT_EQ(failure_of(admit(c.event, c.payload, false)), c.expected);
    }
    EXPECT_EQ(opened.control_sender.failure()->failure(), std::nullopt) << "no recovery was asked for";

    // With recovery: a full queue ends the transport so that the next one reconciles.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(admit("chat:outbox-updated", json{{"n", i}}, false).has_value());
    // The loop filled the queue with events 0 to 63, so this is the 65th. That all 64 fitted also
    // shows that the refused cases above left nothing behind in the queue.
    EXPECT_EQ(failure_of(admit("chat:outbox-updated", json{{"n", 64}})), "NETWORK_ERROR event queue is full");
    EXPECT_EQ(opened.control_sender.failure()->failure(),
              "event admission failed; reconnecting for reconciliation: event queue is full");
    EXPECT_TRUE(client_->is_connected()) << "the sender task ends the transport, not the admission";
}

TEST_F(RelayClientTest, AClosedQueueDetachesOnlyItsOwnTransport) {
    auto first = ready_transport();
    // Copies the sender while the lock is held, so the test can present it later, after the client
    // has moved on to another transport.
    const auto first_queue = *client_->lock_connection().state.event_sender;
    { auto dropped = std::move(first.event_receiver); }
    // The receiver was destroyed in the block above. This admission is what discovers it, and it
    // detaches the transport before returning the error.
    EXPECT_EQ(failure_of(admit("chat:outbox-updated", json::object())),
              "NETWORK_ERROR Device link event transport closed");
    EXPECT_EQ(phase(), ConnectionPhase::disconnected());

    // An admission that took the old queue before a reconnection leaves the new transport alone.
    auto second = ready_transport();
    grant("s1");
    // The sender is compared with the current one. This is the first transport's, so the second
    // keeps both its connection and its lease.
    client_->clear_closed_event_sender(first_queue);
    EXPECT_TRUE(client_->is_connected());
    EXPECT_TRUE(client_->current_session_capability_at("s1", clock_->monotonic_now()).has_value());

    // The current one found closed: detached, and the leases go with it.
    const auto current = *client_->lock_connection().state.event_sender;
    // Being the current sender is enough here: second still holds the receiver, yet the transport
    // is detached.
    client_->clear_closed_event_sender(current);
    EXPECT_FALSE(client_->is_connected());
    EXPECT_FALSE(client_->current_session_capability_at("s1", clock_->monotonic_now()).has_value());
}

TEST_F(RelayClientTest, InterestUpdatesPurgeTheEventsTheyNoLongerCover) {
    // Each case: s1 and s2 hold leases (generation 1 of relay A), each has one
    // timeline event queued beside a regular one; then the update.
    struct Case {
        const char* name;
        // A function and not a ready value, so that the clock and ++revision_ are read after the
        // case's own grants. In the first case the grants use revisions 1 and 2 and the update 3;
        // built in advance, it would be older than the grants and be ignored.
        std::function<json()> update;
        bool refused;
        std::vector<std::string> left;
    };
    // Revision 1 appears twice with opposite results: from another relay instance it is accepted
    // and drops the events of both sessions, although it names only s1, while from the same
    // instance it is older than the grants and changes nothing. A refused update also costs both
    // sessions their events. Regular events survive in every case.
    const std::vector<Case> cases = {
        {"withdrawal", [&] { return interest_update(*clock_, "s1", false, ++revision_); }, false, {"s2", "r"}},
        {"expiry not after the wall clock", [&] { return interest_update(*clock_, "s1", true, ++revision_, 1, 0ms); },
         false, {"s2", "r"}},
        {"new authorization generation", [&] { return interest_update(*clock_, "s2", true, ++revision_, 2); }, false,
         {"s1", "r"}},
        {"same generation renewed", [&] { return interest_update(*clock_, "s2", true, ++revision_, 1); }, false,
         {"s1", "s2", "r"}},
        {"another relay instance", [&] { return interest_update(*clock_, "s1", true, 1, 1, 5min, kRelayB); }, false,
         {"r"}},
        {"older revision", [&] { return interest_update(*clock_, "s1", false, 1); }, false, {"s1", "s2", "r"}},
        {"refused update",
         [&] {
             // Starts from a valid update and spoils one field, so the refusal can only come from
             // relayInstanceId.
             auto bad = interest_update(*clock_, "s1", true, ++revision_);
             bad["relayInstanceId"] = "not-a-uuid";
             return bad;
         },
         true, {"r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens a new transport for each case, so every queue starts empty. opened must stay in
        // scope, since destroying its receiver would close the queue.
        auto opened = ready_transport();
        grant("s1");
        grant("s2");
        ASSERT_TRUE(admit("chat:timeline-updated", json{{"appSessionId", "s1"}, {"event", "row"}, {"tag", "s1"}}));
        ASSERT_TRUE(admit("chat:timeline-updated", json{{"appSessionId", "s2"}, {"event", "row"}, {"tag", "s2"}}));
        ASSERT_TRUE(admit("chat:outbox-updated", json{{"tag", "r"}}));
        // Kept so that the slots can be counted directly. Taking frames could itself skip events
        // whose lease has lapsed, which would hide an update that failed to purge them.
        const auto queue = client_->lock_connection().state.event_sender->queue();

        const auto applied = client_->apply_timeline_interest_update(c.update());
        EXPECT_EQ(applied.has_value(), !c.refused);
        if (c.refused) EXPECT_EQ(applied.error().field, "relayInstanceId");
        // Purged at once, before anything is taken.
        EXPECT_EQ(queue->state.slots.size(), c.left.size());
        std::vector<std::string> left;
        while (auto frame = opened.event_receiver.try_take_next()) {
            left.push_back(tag_of(*std::move(*frame).into_authorized_json()));
        }
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(RelayClientTest, ConflictingSnapshotsCloseTheTransportsQueue) {
    auto opened = ready_transport();
    grant("s1");
    // Both snapshots pass the same two numbers to overlay and differ only in the array given to
    // the second, so they claim the same position with different content.
    const json first{{"appSessionId", "s1"}, {"event", "blocks"}, {"liveOverlay", overlay(0, 1)}};
    const json other{{"appSessionId", "s1"},
                     {"event", "blocks"},
                     {"liveOverlay", overlay(0, 1, json::array({json{{"id", "b"}}}))}};
    ASSERT_TRUE(admit("chat:timeline-updated", first).has_value());
    // opened still holds the receiver, so it is the conflicting admission that closes the queue.
    // It returns the same error as a queue whose receiver is gone, and the transport is detached
    // as well.
    EXPECT_EQ(failure_of(admit("chat:timeline-updated", other)), "NETWORK_ERROR Device link event transport closed");
    EXPECT_FALSE(client_->is_connected());
}

TEST_F(RelayClientTest, TheFactoryMakesThisClientAndItsStartRunsTheConnectionLoop) {
    auto made = new_device_link_client(app_, "https://us.api.tovalo.app");
    ASSERT_NE(std::dynamic_pointer_cast<RelayDeviceLinkClient>(made), nullptr);
    EXPECT_EQ(made->server_url(), "https://us.api.tovalo.app");
    // The start function below is given only the app handle, so the client has to be registered
    // there first. The changed server URL after the start shows that it found this one.
    ASSERT_TRUE(app_->manage<DeviceLinkClient>(made));

    auto runtime = tovalo::testing::make_runtime();
    const auto started = tovalo::testing::run(*runtime, start_device_link_client("https://eu.api.tovalo.app", app_, 0));
    // Without a token the loop ends at once, without contacting the server.
    EXPECT_TRUE(started.has_value());
    EXPECT_EQ(made->server_url(), "https://eu.api.tovalo.app");

    const auto revoked = tovalo::testing::run(*runtime, made->revoke_remote_access_and_shutdown());
    // Revoking needs a ready transport to carry the message. Without one the caller gets an error
    // and so learns that nothing was sent.
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().to_string(),
              "Network error: Device link transport is not ready; remote-access revocation was not sent");
    tovalo::testing::run(*runtime, made->shutdown());
    // Counts every stop since the client was made, so a stop added to or lost from this path
    // changes the number.
    EXPECT_EQ(std::dynamic_pointer_cast<RelayDeviceLinkClient>(made)->stop_generation(), 2u);

    // The server URL changes only when it differs, logged once.
    (void)platform::log::capture_drain();
    // The start call already set this URL, so this call logs nothing and only the next one does.
    // The drain just before matters because that start changed the URL too, and its log line could
    // match the first search.
    made->set_server_url("https://eu.api.tovalo.app");
    made->set_server_url("https://us.api.tovalo.app");
    const auto logs = platform::log::capture_peek();
    EXPECT_EQ(logs.find("Updating DeviceLinkClient server URL to https://eu"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Updating DeviceLinkClient server URL to https://us.api.tovalo.app"), std::string::npos) << logs;
}

} // namespace
} // namespace tovalo::services::device_link_client
