/*
 * Runs the sender task over a websocket to a fake relay and checks which frames arrive, in what
 * order, and what ends the task. SetUp opens the connection and the control, event and binary
 * queues; start_sender then moves the writer and the receiving ends into the task, so tests may
 * queue before starting it but can start it only once. Results are read from the relay's recorded
 * frames, the shared failure record and the captured log. The runtime uses the lease fixture's
 * manual clock, so event ticks come only when a test advances it.
 */
#include "services/device_link_client/relay/ws_sender.hpp"

#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/relay/outbound_events.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client::relay::ws_sender {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;
using tovalo::testing::RelayFrame;
using Message = DeviceLinkControlSender::Message;
namespace msg = core::types::message;

constexpr const char* kPingText = R"({"type":"ping"})";

// Encodes the same regular_event(tag) that the tests admit, so whole frames can be compared by
// equality.
std::string event_text(const std::string& tag) {
    return core::types::encode_message(msg::Event{regular_event(tag)}).value();
}

std::size_t count_kind(const std::vector<RelayFrame>& frames, RelayFrame::Kind kind) {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [kind](const RelayFrame& f) { return f.kind == kind; }));
}

class SenderTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::log::capture_drain();
        platform::net::WebSocketRequest request;
        request.url = server_.relay_url();
        auto connected = tovalo::testing::run(*runtime_, platform::net::connect_websocket(std::move(request)));
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        writer_.emplace(std::move(connected->writer));
        reader_.emplace(std::move(connected->reader));
        // The relay counts its own side of the connection, so each test starts with that side
        // known to be up.
        ASSERT_TRUE(relay().wait_for_connections(1));
        // The same failure_ goes to this channel and later to the task, so refused admissions and
        // failed writes end up in one record, where the first report stands.
        auto [control, control_receiver] = DeviceLinkControlSender::control_channel(failure_);
        control_.emplace(std::move(control));
        control_receiver_.emplace(std::move(control_receiver));
        // Events are checked against this registry, which is how leases_.grant and
        // leases_.withdraw affect events admitted through events_.
        auto [events, event_receiver] = outbound_events::outbound_event_channel(leases_.registry);
        events_.emplace(std::move(events));
        event_receiver_.emplace(std::move(event_receiver));
        auto [binary, binary_receiver] = platform::async::channel<std::vector<std::uint8_t>>(512);
        binary_.emplace(std::move(binary));
        binary_receiver_.emplace(std::move(binary_receiver));
    }
    void TearDown() override {
        // False when the test never started the sender or SetUp stopped early. Joining after the
        // abort lets the task finish before the members it depends on are destroyed.
        if (task_) {
            task_.abort();
            (void)tovalo::testing::run(*runtime_, task_.join());
        }
        (void)platform::log::capture_take();
    }

    // Leaves writer_ and the three receiver members moved-from, so a test must not use them
    // afterwards.
    void start_sender() {
        task_ = spawn_sender_task(*runtime_, std::move(*writer_), std::move(*control_receiver_), failure_,
                                  std::move(*binary_receiver_), std::move(*event_receiver_));
    }
    // A failed ASSERT here returns from this helper only: the test is marked failed but carries
    // on.
    void queue(Message message) { ASSERT_TRUE(control_->try_send(std::move(message)).has_value()); }
    bool ended() const {
        return tovalo::testing::eventually([this] { return task_.is_finished(); }, 10000ms);
    }
    // One event tick, once the sender waits for it. Not while a frame is being
    // written: the pause after a write is three times the write's length, so
    // ticks that fell inside it would push the next event many ticks away.
    void tick() { tovalo::testing::advance_when_due(*runtime_, *leases_.clock, 350ms); }
    // Waits until the full list of text frames equals the expected one. An extra, missing or
    // reordered text prevents a match, while binary and close frames are ignored. A surplus text
    // that arrives after the match shows up only in a later call.
    bool texts_are(const std::vector<std::string>& expected) {
        return relay().wait_for([&](const std::vector<RelayFrame>& frames) {
            std::vector<std::string> texts;
            for (const auto& f : frames)
                if (f.kind == RelayFrame::Kind::Text) texts.push_back(f.data);
            return texts == expected;
        });
    }
    tovalo::testing::FakeRelay& relay() { return server_.relay(); }
    std::string logs() const { return platform::log::capture_peek(); }

    tovalo::testing::FakeProductServer server_;
    LeaseFixture leases_;
    // Needs leases_.clock, so leases_ must be declared first. Members are destroyed in reverse
    // order: the task handle, queues and socket halves go before the runtime, and the server goes
    // last.
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(leases_.clock);
    std::shared_ptr<ControlTransportFailure> failure_ = std::make_shared<ControlTransportFailure>();
    std::optional<platform::net::WebSocketWriter> writer_;
    std::optional<platform::net::WebSocketReader> reader_;
    std::optional<DeviceLinkControlSender> control_;
    std::optional<ControlReceiver> control_receiver_;
    std::optional<outbound_events::OutboundEventSender> events_;
    std::optional<outbound_events::OutboundEventReceiver> event_receiver_;
    std::optional<platform::async::Sender<std::vector<std::uint8_t>>> binary_;
    std::optional<platform::async::Receiver<std::vector<std::uint8_t>>> binary_receiver_;
    platform::async::TaskHandle<> task_;
};

TEST_F(SenderTaskTest, ControlMessagesGoFirstAndEventsOneATickOnTheirTicks) {
    // Admitted before the pings and before the task starts, so the pings can arrive first only
    // because the sender prefers control messages, not because of queueing order.
    for (const auto* tag : {"e1", "e2", "e3"}) ASSERT_TRUE(events_->admit(regular_event(tag)).has_value());
    queue(msg::Ping{});
    queue(msg::Ping{});
    start_sender();
    // Queued control messages go at once; the events wait for the first tick.
    ASSERT_TRUE(texts_are({kPingText, kPingText}));

    tick();
    ASSERT_TRUE(texts_are({kPingText, kPingText, event_text("e1")}));
    // A control message queued while events wait does not wait for a tick.
    queue(msg::Pong{});
    ASSERT_TRUE(texts_are({kPingText, kPingText, event_text("e1"), R"({"type":"pong"})"}));

    // Never more than one event a tick (a tick that came during a write may
    // also fall in the pause after it, so some carry none).
    std::size_t ticks = 1;
    // Counts text frames that contain the event type; pings and pongs do not match.
    const auto events_written = [this] {
        std::size_t n = 0;
        for (const auto& text : relay().texts()) n += text.find(R"("type":"event")") != std::string::npos;
        return n;
    };
    // ticks starts at 1 for the tick that wrote e1, so after the next one at most 2 events may
    // have been written. The limit of 40 keeps a stalled sender from looping forever; the
    // comparison after the loop then fails.
    while (events_written() < 3 && ticks < 40) {
        tick();
        ++ticks;
        EXPECT_LE(events_written(), ticks);
    }
    ASSERT_TRUE(texts_are({kPingText, kPingText, event_text("e1"), R"({"type":"pong"})", event_text("e2"),
                           event_text("e3")}));

    // Ticks over an empty queue write nothing; a later event goes on a later tick.
    tick();
    tick();
    ASSERT_TRUE(events_->admit(regular_event("e4")).has_value());
    // One tick may carry nothing, as above, so e4 gets up to ten.
    for (int i = 0; i < 10 && events_written() < 4; ++i) tick();
    EXPECT_TRUE(texts_are({kPingText, kPingText, event_text("e1"), R"({"type":"pong"})", event_text("e2"),
                           event_text("e3"), event_text("e4")}));
    EXPECT_FALSE(task_.is_finished());
}

TEST_F(SenderTaskTest, TheStopMarkerWritesACloseFrameWithoutStatusAndEndsTheTask) {
    start_sender();
    queue(msg::Shutdown{});
    ASSERT_TRUE(ended());
    ASSERT_TRUE(relay().wait_for([](const auto& f) { return count_kind(f, RelayFrame::Kind::Close) == 1; }));
    for (const auto& f : relay().frames()) {
        EXPECT_NE(f.kind, RelayFrame::Kind::Text) << "the marker itself is never written";
        if (f.kind == RelayFrame::Kind::Close) EXPECT_FALSE(f.close_code.has_value());
    }
    // Must come before the refused offer below, because that refusal itself writes a reason into
    // the record. An orderly stop leaves it empty.
    EXPECT_FALSE(failure_->failed());

    // Its queues are closed behind it.
    const auto refused = control_->try_send(msg::Ping{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ControlAdmissionError::Closed);
    EXPECT_EQ(failure_->failure(), "control message admission failed: control channel is closed");
    EXPECT_EQ(events_->admit(regular_event("late")).error().kind, outbound_events::OutboundEventError::Kind::TransportClosed);
}

TEST_F(SenderTaskTest, ARevocationIsFollowedByACloseFrameAndEndsTheTaskWhileVisibilityGoesOn) {
    start_sender();
    const auto visible = msg::Event{outbound_events::device_visibility_event(true)};
    const auto hidden = msg::Event{outbound_events::device_visibility_event(false)};
    queue(visible);
    const auto visible_text = core::types::encode_message(visible).value();
    ASSERT_TRUE(texts_are({visible_text}));
    EXPECT_FALSE(task_.is_finished());

    queue(hidden);
    ASSERT_TRUE(ended());
    // Compared with a literal as well, so a change in the encoder cannot slip through by altering
    // both sides alike.
    const auto hidden_text = core::types::encode_message(hidden).value();
    EXPECT_EQ(hidden_text,
              R"({"type":"event","payload":{"eventType":"device-visibility-updated","payload":{"visible":false}}})");
    ASSERT_TRUE(relay().wait_for([](const auto& f) { return count_kind(f, RelayFrame::Kind::Close) == 1; }));
    const auto frames = relay().frames();
    // The visible event, the hidden event and the close frame make three. The check also keeps the
    // size() - 2 index below in range.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[frames.size() - 2].data, hidden_text);
    EXPECT_EQ(frames.back().kind, RelayFrame::Kind::Close);
    EXPECT_FALSE(failure_->failed());
}

TEST_F(SenderTaskTest, AFailureReportedWhileIdleEndsTheTaskWithTheFirstReason) {
    start_sender();
    // With nothing reported yet, reason() falls back to a general text.
    EXPECT_EQ(failure_->reason(), "control transport failed");
    // A sleeper on the manual clock shows that the task has started and is waiting, so the reports
    // reach an idle sender and not one still starting up.
    ASSERT_TRUE(tovalo::testing::eventually([this] { return runtime_->manual_sleepers() >= 1; }));
    failure_->report("first");
    failure_->report("second");
    ASSERT_TRUE(ended());
    EXPECT_EQ(failure_->reason(), "first");
    EXPECT_NE(logs().find("ERROR app::services::device_link_client::relay::ws_sender: Device link control transport "
                          "failed: first"),
              std::string::npos)
        << logs();
}

TEST_F(SenderTaskTest, AControlWriteThePeerNeverTakesTimesOutAndReportsTheFailure) {
    relay().go_silent();
    msg::RpcResponse big;
    big.payload.client_id = "c1";
    big.payload.id = "r1";
    // 24 MiB is meant to be more than the connection can buffer while the relay is silent, so the
    // write stays pending. The queue still accepts it because it is empty: an oversized message
    // may enter alone.
    big.payload.result = nlohmann::json(std::string(24 * 1024 * 1024, 'x'));
    queue(std::move(big));
    start_sender();
    // The write waits on its deadline alone.
    tovalo::testing::advance_when_asleep(*runtime_, *leases_.clock, 1, 10s);
    ASSERT_TRUE(ended());
    // The record holds the short reason, and the log line holds the detail about the timeout.
    EXPECT_EQ(failure_->failure(), "control frame send failed");
    EXPECT_NE(logs().find("WebSocket control send timed out after 10 seconds; reconnecting"), std::string::npos)
        << logs();
}

TEST_F(SenderTaskTest, AnEventWhoseLeaseLapsedIsSkippedAndBinaryFramesGoOut) {
    leases_.grant("s1");
    ASSERT_TRUE(events_->admit(delta_event("s1", "d1")).has_value());
    // The event was admitted under a valid lease and is already queued, so the lease has to be
    // checked again when the event's turn comes.
    leases_.withdraw("s1");
    start_sender();
    tick();
    tick();
    // Sent after the ticks on the same connection, so it also serves as a marker: a text written
    // during those ticks would have reached the relay before it, which makes the zero count below
    // meaningful.
    ASSERT_TRUE(binary_->try_send({7, 8}).has_value());
    ASSERT_TRUE(relay().wait_for([](const auto& f) { return count_kind(f, RelayFrame::Kind::Binary) == 1; }));
    EXPECT_EQ(count_kind(relay().frames(), RelayFrame::Kind::Text), 0u);

    // The binary queue losing its sender changes nothing.
    binary_.reset();
    queue(msg::Ping{});
    ASSERT_TRUE(texts_are({kPingText}));
    EXPECT_FALSE(task_.is_finished());
}

TEST_F(SenderTaskTest, TheTaskEndsOnceNothingCanFeedItAnyMore) {
    start_sender();
    // No stop marker is queued. Losing the binary sender alone does not end the task, as the test
    // above shows; here all three queues lose theirs.
    control_.reset();
    binary_.reset();
    events_.reset();
    EXPECT_TRUE(ended());
}

TEST(DeviceLinkControlSenderTest, AFullQueueRefusesAnOfferAndReportsIt) {
    auto failure = std::make_shared<ControlTransportFailure>();
    // The receiver is held but never read, so the queue fills up and the refusal is Full and not
    // Closed.
    auto [sender, receiver] = DeviceLinkControlSender::control_channel(failure);
    for (std::size_t i = 0; i < kControlQueueCapacity; ++i) ASSERT_TRUE(sender.try_send(msg::Ping{}).has_value());
    EXPECT_FALSE(failure->failed());
    const auto refused = sender.try_send(msg::Ping{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ControlAdmissionError::Full);
    EXPECT_EQ(failure->reason(), "control message admission failed: control channel is full");
}

} // namespace
} // namespace tovalo::services::device_link_client::relay::ws_sender
