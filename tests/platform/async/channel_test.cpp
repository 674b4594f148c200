/*
 * Drives one-shot, bounded and broadcast channels through delivery, full and closed states, and
 * cancelled waits. Tests of a waiting coroutine share a pattern: note how many waits are parked,
 * spawn the coroutine, wait until it is parked too, check that its future is not ready, then act
 * from the test thread and expect the future to become ready. The promise it reports through lives
 * on the test's stack. Cancelled waits run on a manual clock, so a timeout of 60 seconds costs no
 * real minute.
 */
#include "platform/async/channel.hpp"

#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::advance_when_asleep;
using testing::eventually;
using testing::make_runtime;
using testing::parked_on_channels;
using testing::parked_on_channels_now;
using testing::run;

using OneshotText = std::expected<std::string, Closed>;
using OneshotInt = std::expected<int, Closed>;
using BroadcastInt = std::expected<int, BroadcastError>;

// ---- one-shot ---------------------------------------------------------------

TEST(Oneshot, DeliversOneValue) {
    auto rt = make_runtime();
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(rx.try_receive().has_value());
    EXPECT_TRUE(tx.send("hello"));
    // The second send is refused although nobody has received the first value yet, and it must not
    // replace that value. Once the value is taken, a further receive reports Closed instead of
    // waiting.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(run(*rt, rx.receive()), OneshotText("hello"));
    EXPECT_EQ(run(*rt, rx.receive()), OneshotText(std::unexpected(Closed{})));
}

TEST(Oneshot, DroppedSenderClosesTheWaitingReceiver) {
    auto rt = make_runtime();
    auto [tx, rx] = oneshot<int>();
    std::promise<std::expected<int, Closed>> got;
    auto result = got.get_future();
    // Read before the spawn, since the later check compares against this number. Read afterwards,
    // it could already include the new waiter.
    const auto parked_before = parked_on_channels_now();
    // The lambda captures nothing and gets its state as arguments, which are kept in the
    // coroutine's frame. Captures would belong to the lambda object, which is gone at the end of
    // this statement while the coroutine still waits.
    spawn(*rt, [](OneshotReceiver<int>& r, auto& p) -> Task<void> { p.set_value(co_await r.receive()); }(rx, got));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    { auto dropped = std::move(tx); }
    // The block above moved the sender into a local that was destroyed at its closing brace. That
    // alone has to wake the parked receiver.
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), OneshotInt(std::unexpected(Closed{})));
}

TEST(Oneshot, SendToADroppedReceiverFails) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

// ---- bounded channel ----------------------------------------------------------

TEST(Channel, KeepsSendOrderAndItsBound) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(run(*rt, tx.send(2)).has_value());
    // The bound of 2 counts values from try_send and from the awaited send alike, so the third
    // value is refused and not queued.
    EXPECT_EQ(tx.try_send(3), std::unexpected(Sender<int>::TrySendError::Full));

    // A send into a full channel waits until the receiver makes room.
    std::promise<bool> sent;
    auto sent_result = sent.get_future();
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, [](Sender<int>& s, std::promise<bool>& p) -> Task<void> {
        p.set_value((co_await s.send(3)).has_value());
    }(tx, sent));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(sent_result.wait_for(0s), std::future_status::timeout);
    // Taking 1 frees a slot for the parked send. Its value 3 lines up behind 2, so the order stays
    // 1, 2, 3.
    EXPECT_EQ(rx.try_recv(), 1);
    ASSERT_EQ(sent_result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(sent_result.get());
    EXPECT_EQ(run(*rt, rx.recv()), 2);
    EXPECT_EQ(run(*rt, rx.recv()), 3);
    // The sender still exists, so nullopt means only that nothing is there right now. From the
    // awaited recv it means that the channel has ended.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ReceiverDrainsThenSeesTheEndWhenEverySenderIsGone) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(4);
    {
        // The channel now has two senders: this copy, and the original, which is moved into
        // another local below. Both end with the block, and the outer variable is left moved-from,
        // so no sender remains.
        auto tx2 = tx;
        EXPECT_TRUE(tx2.try_send(1).has_value());
        auto moved = std::move(tx);
        EXPECT_TRUE(moved.try_send(2).has_value());
    }
    // Values sent before the senders left are still handed out in order; only the receive after
    // them reports the end.
    EXPECT_EQ(run(*rt, rx.recv()), 1);
    EXPECT_EQ(run(*rt, rx.recv()), 2);
    EXPECT_EQ(run(*rt, rx.recv()), std::nullopt);

    // A receiver already waiting is woken by the last sender leaving.
    auto [tx3, rx3] = channel<int>(1);
    std::promise<std::optional<int>> got;
    auto result = got.get_future();
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, [](Receiver<int>& r, auto& p) -> Task<void> { p.set_value(co_await r.recv()); }(rx3, got));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    { auto dropped = std::move(tx3); }
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
}

TEST(Channel, SendersSeeClosedOnceTheReceiverIsGoneOrClosed) {
    auto rt = make_runtime();
    {
        auto [tx, rx] = channel<int>(1);
        // Fills the only slot, so that the send in the coroutine has to wait.
        EXPECT_TRUE(tx.try_send(1).has_value());
        std::promise<bool> closed;
        auto result = closed.get_future();
        const auto parked_before = parked_on_channels_now();
        spawn(*rt, [](Sender<int>& s, std::promise<bool>& p) -> Task<void> {
            p.set_value(co_await s.send(2) == std::unexpected(Closed{}));
        }(tx, closed));
        ASSERT_TRUE(parked_on_channels(parked_before));
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
        { auto dropped = std::move(rx); }
        ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
        EXPECT_TRUE(result.get());
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(3), std::unexpected(Sender<int>::TrySendError::Closed));
    }
    {
        auto [tx, rx] = channel<int>(2);
        EXPECT_TRUE(tx.try_send(1).has_value());
        // Closing ends sending but keeps the receiver usable. One of the two slots is still free,
        // yet the next send gets Closed.
        rx.close();
        EXPECT_EQ(run(*rt, tx.send(2)), std::unexpected(Closed{}));
        EXPECT_EQ(run(*rt, rx.recv()), 1); // buffered values stay readable
        EXPECT_EQ(run(*rt, rx.recv()), std::nullopt);
    }
}

TEST(Channel, CancelledWaitsTakeAndDeliverNothing) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    auto [tx, rx] = channel<int>(1);

    // A receive that times out leaves no claim on later values.
    std::promise<bool> recv_timed_out;
    auto recv_result = recv_timed_out.get_future();
    // The timeout wraps the result of the receive and holds no value when time runs out, so the
    // negation makes true mean timed out.
    spawn(*rt, [](Receiver<int>& r, std::promise<bool>& p) -> Task<void> {
        p.set_value(!(co_await timeout(60s, r.recv())).has_value());
    }(rx, recv_timed_out));
    // The clock may move only after the coroutine sleeps on it. Moved earlier, the 60 seconds
    // would be counted from the later time and would not run out.
    advance_when_asleep(*rt, *clock, 1, 60s);
    ASSERT_EQ(recv_result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(recv_result.get());
    // If the abandoned receive still had a claim, this value would go to it and the try_recv below
    // would find nothing.
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(rx.try_recv(), 1);

    // A send that times out while the channel is full never delivers its value.
    EXPECT_TRUE(tx.try_send(2).has_value());
    std::promise<bool> send_timed_out;
    auto send_result = send_timed_out.get_future();
    spawn(*rt, [](Sender<int>& s, std::promise<bool>& p) -> Task<void> {
        p.set_value(!(co_await timeout(60s, s.send(3))).has_value());
    }(tx, send_timed_out));
    advance_when_asleep(*rt, *clock, 1, 60s);
    ASSERT_EQ(send_result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(send_result.get());
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // The channel holds one value, so a slot still claimed by the cancelled send would make this
    // report Full.
    EXPECT_TRUE(tx.try_send(4).has_value());
    EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Channel, ManyProducersLoseNothing) {
    auto rt = make_runtime(nullptr, 3);
    // Room for 2 values against 200 to send makes the four producers wait for the reader again and
    // again, which is where a value could get lost.
    auto [tx, rx] = channel<int>(2);
    for (int p = 0; p < 4; ++p) {
        // The sender is taken by value, so each coroutine owns a copy that keeps the channel open
        // until its 50 values are sent.
        spawn(*rt, [](Sender<int> s, int base) -> Task<void> {
            for (int i = 0; i < 50; ++i) (void)co_await s.send(base + i);
        }(tx, p * 100));
    }
    { auto dropped = std::move(tx); }
    // The loop stops at nullopt, which comes only when the four copies are gone as well as the
    // test's own sender. Had that one not been dropped above, this run would never end.
    auto seen = run(*rt, [](Receiver<int>& r) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.recv()) out.push_back(*v);
        co_return out;
    }(rx));
    ASSERT_EQ(seen.size(), 200u);
    // Each producer's values arrive in its own order.
    for (int p = 0; p < 4; ++p) {
        int last = -1;
        for (int v : seen) {
            // Dividing by 100 gives the producer: number 2 sends 200 to 249, and 237 / 100 is 2.
            // Only the order within one producer is fixed; values of different producers may mix
            // freely.
            if (v / 100 != p) continue;
            EXPECT_GT(v, last);
            last = v;
        }
    }
}

// ---- broadcast ---------------------------------------------------------------

TEST(Broadcast, EveryReceiverSeesEveryValue) {
    auto rt = make_runtime();
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(0), 0u); // nobody listens: dropped
    // Receivers start at the moment they subscribe: the 0 sent before is not kept for them, and
    // the first value both see is 1.
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);

    std::promise<std::expected<int, BroadcastError>> got;
    auto result = got.get_future();
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, [](BroadcastReceiver<int>& r, auto& p) -> Task<void> { p.set_value(co_await r.recv()); }(a, got));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    // The result counts both receivers, the parked one and the one that has not asked for anything
    // yet.
    EXPECT_EQ(tx.send(1), 2u);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    // The result has two layers: the outer optional is empty when nothing is there to read, and
    // the inner expected holds either the value or the reason why there is none.
    EXPECT_EQ(b.try_recv(), std::optional<BroadcastInt>(1));
    EXPECT_FALSE(b.try_recv().has_value());
    { auto gone = std::move(b); }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedThenResumesAtTheOldestKept) {
    auto rt = make_runtime();
    BroadcastSender<int> tx(2);
    auto slow = tx.subscribe();
    // A buffer of 2 keeps only 4 and 5 out of these five values. The receiver has missed 1, 2 and
    // 3, so it is told 3 once and then goes on with 4.
    for (int v = 1; v <= 5; ++v) tx.send(v);
    using R = std::expected<int, BroadcastError>;
    EXPECT_EQ(run(*rt, slow.recv()), R(std::unexpected(BroadcastError(Lagged{3}))));
    EXPECT_EQ(run(*rt, slow.recv()), R(4));
    EXPECT_EQ(slow.try_recv(), std::optional<R>(5));
    EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Broadcast, ReceiversDrainThenSeeClosedWhenTheLastSenderGoes) {
    auto rt = make_runtime();
    // Held in an optional so that the test can destroy the last sender at a chosen point with
    // reset().
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    auto waiting = tx->subscribe();
    std::promise<std::expected<int, BroadcastError>> got;
    auto result = got.get_future();
    {
        // The end of this copy must not close the channel, because the original is still alive:
        // the receive spawned below has to park instead of seeing Closed.
        auto copy = *tx;
        copy.send(1);
    }
    EXPECT_EQ(run(*rt, waiting.recv()), 1);
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, [](BroadcastReceiver<int>& r, auto& p) -> Task<void> { p.set_value(co_await r.recv()); }(waiting, got));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    tx.reset();
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    using R = std::expected<int, BroadcastError>;
    EXPECT_EQ(result.get(), R(std::unexpected(BroadcastError(Closed{}))));
    // This receiver has not read anything so far. It still gets the 1 although no sender is left,
    // and Closed only after that.
    EXPECT_EQ(run(*rt, rx.recv()), R(1));
    EXPECT_EQ(run(*rt, rx.recv()), R(std::unexpected(BroadcastError(Closed{}))));
}

TEST(Broadcast, CancelledReceiveKeepsItsPlace) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    std::promise<bool> timed_out;
    auto result = timed_out.get_future();
    spawn(*rt, [](BroadcastReceiver<int>& r, std::promise<bool>& p) -> Task<void> {
        p.set_value(!(co_await timeout(60s, r.recv())).has_value());
    }(rx, timed_out));
    advance_when_asleep(*rt, *clock, 1, 60s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(result.get());
    tx.send(9);
    // The cancelled receive must not have moved the read position, or this receive would skip the
    // 9 and keep waiting.
    EXPECT_EQ(run(*rt, rx.recv()), 9);
}

} // namespace
} // namespace tovalo::platform::async
