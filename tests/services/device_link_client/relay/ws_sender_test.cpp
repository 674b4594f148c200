#include "services/device_link_client/relay/ws_sender.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::device_link_client::relay::ws_sender {
namespace {

using namespace std::chrono_literals;
using core::types::message::Ping;

TEST(ControlTransportFailure, TheFirstReportWinsAndWakesTheWaiter) {
    auto runtime = tovalo::testing::make_runtime();
    auto failure = std::make_shared<ControlTransportFailure>();
    auto waiting = tovalo::testing::start(*runtime, failure->wait());
    std::this_thread::sleep_for(10ms);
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

} // namespace
} // namespace tovalo::services::device_link_client::relay::ws_sender
