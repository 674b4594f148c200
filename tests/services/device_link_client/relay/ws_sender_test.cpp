#include "services/device_link_client/relay/ws_sender.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace tovalo::services::device_link_client::relay::ws_sender {
namespace {

using namespace std::chrono_literals;
using core::types::message::Ping;

TEST(ControlTransportFailure, TheFirstReportWinsAndWakesTheWaiter) {
    auto runtime = tovalo::testing::make_runtime();
    auto failure = std::make_shared<ControlTransportFailure>();
    const auto parked_before = tovalo::testing::parked_on_watches_now();
    auto waiting = tovalo::testing::start(*runtime, failure->wait());
    // Parked on the report, the waiter cannot end before one comes.
    ASSERT_TRUE(tovalo::testing::parked_on_watches(parked_before));
    EXPECT_FALSE(waiting.done());
    failure->report("first");
    failure->report("second");
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.take(), "first");
    EXPECT_EQ(failure->failure(), "first");
    // A later waiter finds it at once.
    EXPECT_EQ(tovalo::testing::run(*runtime, failure->wait()), "first");
}

TEST(DeviceLinkControlSender, ACopyIsTheSameSenderAndFailuresAreReported) {
    auto runtime = tovalo::testing::make_runtime();
    auto failure = std::make_shared<ControlTransportFailure>();
    auto [sender, receiver] = DeviceLinkControlSender::control_channel(failure);
    auto copy = sender;
    auto [other, other_receiver] = DeviceLinkControlSender::control_channel(failure);
    EXPECT_TRUE(copy == sender);
    EXPECT_FALSE(other == sender);

    // Full: the bounded send gives up and says why.
    for (std::size_t i = 0; i < kControlQueueCapacity; ++i) {
        ASSERT_TRUE(tovalo::testing::run(*runtime, sender.send(Ping{})).has_value());
    }
    const auto full = tovalo::testing::run(*runtime, copy.send_timeout(Ping{}, 20ms));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(to_string(full.error()), "control channel admission timed out");
    EXPECT_EQ(failure->failure(), "control message admission failed: control channel admission timed out");
    ASSERT_TRUE(receiver.try_recv().has_value());
    EXPECT_TRUE(tovalo::testing::run(*runtime, copy.send_timeout(Ping{}, 20ms)).has_value());

    // Closed: reported on the transport's own record.
    auto own = std::make_shared<ControlTransportFailure>();
    auto [lonely, gone] = DeviceLinkControlSender::control_channel(own);
    { auto dropped = std::move(gone); }
    const auto closed = tovalo::testing::run(*runtime, lonely.send(Ping{}));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), ControlAdmissionError::Closed);
    EXPECT_EQ(own->failure(), "control channel is closed");
    EXPECT_EQ(tovalo::testing::run(*runtime, lonely.send_timeout(Ping{}, 20ms)).error(), ControlAdmissionError::Closed);
    EXPECT_EQ(to_string(ControlAdmissionError::Full), "control channel is full");
    EXPECT_EQ(to_string(ControlAdmissionError::TransportFailed), "control transport failed");
}

// An answer with a result of `bytes` characters.
core::types::DeviceLinkMessage answer_of(std::size_t bytes) {
    core::types::RpcResponsePayload payload;
    payload.client_id = "client";
    payload.id = "request";
    payload.result = nlohmann::json(std::string(bytes, 'x'));
    return core::types::message::RpcResponse{std::move(payload)};
}

TEST(DeviceLinkControlSender, TheQueueIsBoundedByItsBytesAsByItsCount) {
    constexpr std::size_t kMiB = 1024 * 1024;
    auto runtime = tovalo::testing::make_runtime();
    auto failure = std::make_shared<ControlTransportFailure>();
    auto [sender, receiver] = DeviceLinkControlSender::control_channel(failure);
    // Answers of 1 MiB while nothing is written: seven fit in the 8 MiB, the
    // eighth is refused as an offer to a full queue is.
    std::size_t queued = 0;
    while (queued < 32 && sender.try_send(answer_of(kMiB))) ++queued;
    EXPECT_EQ(queued, 7u);
    EXPECT_LE(sender.queued_bytes(), kControlQueueMaxBytes);
    EXPECT_GT(sender.queued_bytes(), 7 * kMiB);
    EXPECT_EQ(failure->reason(), "control message admission failed: control channel is full");

    // A message taken off the queue gives its bytes back.
    ASSERT_TRUE(receiver.try_recv().has_value());
    EXPECT_TRUE(sender.try_send(answer_of(kMiB)).has_value());
    // A bounded send waits for room by bytes too, and gives up at its bound.
    const auto waited = tovalo::testing::run(*runtime, sender.send_timeout(answer_of(kMiB), 20ms));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), ControlAdmissionError::TimedOut);

    // An answer larger than the whole bound goes alone into an empty queue,
    // and holds the room until it is taken off.
    while (receiver.try_recv()) {
    }
    EXPECT_EQ(sender.queued_bytes(), 0u);
    EXPECT_TRUE(sender.try_send(answer_of(9 * kMiB)).has_value());
    EXPECT_FALSE(sender.try_send(Ping{}).has_value());
    auto waiting = tovalo::testing::start(*runtime, sender.send(answer_of(kMiB)));
    {
        auto written = receiver.try_recv();
        ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(std::holds_alternative<core::types::message::RpcResponse>(written->message));
    }
    ASSERT_TRUE(waiting.wait());
    EXPECT_TRUE(waiting.take().has_value());
    EXPECT_GT(sender.queued_bytes(), kMiB);
    EXPECT_LT(sender.queued_bytes(), 2 * kMiB);
}

} // namespace
} // namespace tovalo::services::device_link_client::relay::ws_sender
