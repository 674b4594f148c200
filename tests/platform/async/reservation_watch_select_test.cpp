// The hard cases of reservations, the closed wait, the unbounded channel,
// the watch and the select.
#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "platform/async/watch.hpp"

#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <set>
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
using testing::parked_on_watches;
using testing::parked_on_watches_now;
using testing::run;

using Reserved = std::expected<Sender<int>::Permit, Sender<int>::ReserveError>;

// Reduces a reservation to its error so that it can be compared in one line. A granted permit
// gives nullopt, which equals no error value.
std::optional<Sender<int>::ReserveError> failure_of(const Reserved& reserved) {
    if (reserved) return std::nullopt;
    return reserved.error();
}

// The sender is taken by value, so the coroutine keeps its own handle on the channel while it
// waits. The promise is only pointed to and has to outlive the coroutine.
Task<void> reserve_into(Sender<int> tx, std::promise<Reserved>* out) { out->set_value(co_await tx.reserve()); }
Task<void> reserve_within(Sender<int> tx, Duration bound, std::promise<Reserved>* out) {
    out->set_value(co_await tx.reserve(bound));
}

TEST(Reservation, APermitHoldsItsSlotAndItsSendNeverWaits) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(2);
    auto first = run(*rt, tx.reserve());
    ASSERT_TRUE(first);
    ASSERT_TRUE(tx.try_send(1));
    // The permit's slot is taken: the channel counts as full.
    EXPECT_EQ(tx.try_send(2), std::unexpected(Sender<int>::TrySendError::Full));
    // The permit holds one of the two slots and the value 1 the other, so this send needs no free
    // slot and no co_await. Its value comes after 1: order follows the sends, not the time of the
    // reservation.
    EXPECT_TRUE(first->send(3));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Reservation, ADroppedPermitHandsItsSlotToTheNextInLine) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(1);
    auto held = run(*rt, tx.reserve());
    ASSERT_TRUE(held);
    std::promise<Reserved> waiting;
    auto next = waiting.get_future();
    const auto parked_before = parked_on_channels_now();
    // The channel holds no value, but its only slot is reserved, so this second reservation has to
    // wait.
    spawn(*rt, reserve_into(tx, &waiting));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);
    { auto dropped = std::move(*held); }
    // The unused permit was destroyed at the end of the block above. Its slot must go to the
    // parked reservation without any receive taking place.
    ASSERT_EQ(next.wait_for(testing::kHangGuard), std::future_status::ready);
    auto permit = next.get();
    ASSERT_TRUE(permit);
    EXPECT_TRUE(permit->send(9));
    EXPECT_EQ(rx.try_recv(), 9);
}

TEST(Reservation, AWaitingReservationRacingCloseEndsClosed) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::promise<Reserved> waiting;
    auto result = waiting.get_future();
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, reserve_into(tx, &waiting));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    // The single slot is still full, so the parked reservation can end only through the close, and
    // it must end with an error rather than a permit.
    rx.close();
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(failure_of(result.get()), Sender<int>::ReserveError::Closed);
    // Buffered values stay readable; new reservations are refused.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(failure_of(run(*rt, tx.reserve())), Sender<int>::ReserveError::Closed);
}

TEST(Reservation, APermitOutlivingItsReceiverRefusesItsSend) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(1);
    auto permit = run(*rt, tx.reserve());
    ASSERT_TRUE(permit);
    { auto gone = std::move(rx); }
    // The permit was granted while the receiver still existed. That promises a slot but not a
    // reader, so the send has to report Closed.
    EXPECT_EQ(permit->send(1), std::unexpected(Closed{}));
}

TEST(Reservation, APermitKeepsTheChannelOpenUntilUsed) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(1);
    auto permit = run(*rt, tx.reserve());
    ASSERT_TRUE(permit);
    { auto last_sender = std::move(tx); }
    // An unused permit counts as a sender: the last real one is gone, yet the channel is not
    // finished. Sending uses the permit up, so the receiver gets 4 and then the end.
    EXPECT_FALSE(rx.finished());
    EXPECT_TRUE(permit->send(4));
    EXPECT_EQ(run(*rt, rx.recv()), 4);
    EXPECT_EQ(run(*rt, rx.recv()), std::nullopt);
}

TEST(Reservation, ABoundedWaitTimesOut) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::promise<Reserved> waiting;
    auto result = waiting.get_future();
    spawn(*rt, reserve_within(tx, 5s, &waiting));
    // The clock moves only once the reservation sleeps on its bound; 5 seconds passed before that
    // would not count towards it.
    advance_when_asleep(*rt, *clock, 1, 5s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(failure_of(result.get()), Sender<int>::ReserveError::TimedOut);
    // The abandoned reservation took no slot.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_send(2));
}

// The flag is set only after closed() returns, so false means that the wait is still going on. The
// coroutine has its own sender, which must not keep the wait from ending.
Task<void> wait_closed(Sender<int> tx, std::atomic<bool>* done) {
    co_await tx.closed();
    *done = true;
}

TEST(ClosedWait, EndsWhenTheReceiverGoesOrCloses) {
    auto rt = make_runtime();
    auto [tx, rx] = channel<int>(1);
    std::atomic<bool> done{false};
    const auto parked_before = parked_on_channels_now();
    spawn(*rt, wait_closed(tx, &done));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_FALSE(done);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(eventually([&] { return done.load(); }));

    auto [tx2, rx2] = channel<int>(1);
    rx2.close();
    // The receiver is closed before the wait begins, so the wait has to look at the present state.
    // If it only listened for a later event, this run would hang.
    run(*rt, tx2.closed());
}

TEST(UnboundedChannel, KeepsOrderAndGivesBackWhatItCannotSend) {
    auto rt = make_runtime();
    auto [tx, rx] = unbounded_channel<std::string>();
    // Nothing is read until the 10000 sends are through, so a hidden bound would show as a refused
    // send.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), std::to_string(i));
    rx.close();
    std::string kept = "kept";
    // A refused send must leave the caller's string as it was, so that the caller can still use
    // it; the next line checks that.
    EXPECT_EQ(tx.send_from(kept), std::unexpected(Closed{}));
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(tx.is_closed());
}

// The receiver is passed by pointer because it remembers which change it has seen, and the test
// goes on reading through that same receiver.
Task<void> await_change(WatchReceiver<int>* rx, std::promise<std::expected<void, Closed>>* out) {
    out->set_value(co_await rx->changed());
}

TEST(Watch, WaitsForAnUnseenChange) {
    auto rt = make_runtime();
    auto [tx, rx] = watch_channel<int>(1);
    // The initial value counts as seen, so changed() has to wait for the first send.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 1);
    std::promise<std::expected<void, Closed>> changed;
    auto result = changed.get_future();
    const auto parked_before = parked_on_watches_now();
    spawn(*rt, await_change(&rx, &changed));
    ASSERT_TRUE(parked_on_watches(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    // Changes coalesce: the receiver sees the latest value.
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(tx.send(3));
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // The wait may have ended on 2, before 3 was sent. Reading with the update marks the latest
    // value as seen, so no change is pending in either case.
    EXPECT_EQ(rx.borrow_and_update(), 3);
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ADroppedSenderClosesOnceEveryChangeWasSeen) {
    auto rt = make_runtime();
    auto [tx, rx] = watch_channel<std::string>("a");
    tx.send("b");
    { auto gone = std::move(tx); }
    // The change to "b" was not seen when the sender went, so it is reported first. This call
    // marks it as seen, and the next one has only Closed left to report.
    EXPECT_TRUE(run(*rt, rx.changed()));
    EXPECT_EQ(rx.borrow(), "b");
    EXPECT_EQ(run(*rt, rx.changed()), std::unexpected(Closed{}));
}

TEST(Watch, ACancelledWaitLosesNoChange) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    auto [tx, rx] = watch_channel<int>(0);
    std::promise<bool> timed_out;
    auto result = timed_out.get_future();
    spawn(*rt, [](WatchReceiver<int>* receiver, std::promise<bool>* out) -> Task<void> {
        auto r = co_await timeout(1s, receiver->changed());
        out->set_value(!r.has_value());
    }(&rx, &timed_out));
    advance_when_asleep(*rt, *clock, 1, 1s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // The timed-out wait must leave the receiver as it was, so that 5 still counts as an unseen
    // change.
    tx.send(5);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(run(*rt, rx.changed()));
    EXPECT_EQ(rx.borrow(), 5);
}

TEST(Select, StartsAtARandomSourceAndTakesOneMessage) {
    auto rt = make_runtime();
    auto [tx_a, rx_a] = channel<int>(256);
    auto [tx_b, rx_b] = channel<int>(256);
    ReceiverSource<int> a(rx_a);
    ReceiverSource<int> b(rx_b);
    // The position in this array is the index that select returns: 0 stands for a, 1 for b.
    const std::array<SelectSource*, 2> sources{&a, &b};
    std::set<std::size_t> chosen;
    for (int i = 0; i < 100; ++i) {
        // Both channels get a message in each round, so both sources are ready and the choice is
        // up to select. Both are emptied again before the next round, which is why the value read
        // must be exactly i.
        ASSERT_TRUE(tx_a.try_send(i));
        ASSERT_TRUE(tx_b.try_send(i));
        auto index = run(*rt, select(sources));
        ASSERT_TRUE(index);
        chosen.insert(*index);
        // The other source's message is still in its channel.
        if (*index == 0) {
            // select returns only an index; the message itself is fetched from the chosen source
            // with take().
            EXPECT_EQ(a.take(), i);
            EXPECT_EQ(rx_b.try_recv(), i);
        } else {
            EXPECT_EQ(b.take(), i);
            EXPECT_EQ(rx_a.try_recv(), i);
        }
    }
    // With a random start, the chance that one source wins all 100 rounds is 2 in 2^100, so both
    // are expected to turn up.
    EXPECT_EQ(chosen.size(), 2u);
}

// The array is taken by value because callers pass a braced list, which is gone once the spawn
// statement ends while the coroutine may still be waiting. The sources it points to must live
// until the promise is set.
Task<void> select_into(std::array<SelectSource*, 2> sources, std::optional<Duration> bound,
                       std::promise<std::optional<std::size_t>>* out) {
    out->set_value(co_await select(sources, bound));
}

TEST(Select, WakesOnASendAndOnTheEnd) {
    auto rt = make_runtime();
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = unbounded_channel<int>();
    ReceiverSource<int> a(rx_a);
    ReceiverSource<int> b(rx_b);
    std::promise<std::optional<std::size_t>> first;
    auto result = first.get_future();
    const auto parked_before = parked_on_channels_now();
    // No bound is given, so this select can end only through one of its sources. It waits on a
    // bounded and an unbounded channel at once.
    spawn(*rt, select_into({&a, &b}, std::nullopt, &first));
    ASSERT_TRUE(parked_on_channels(parked_before));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(tx_b.send(7));
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), 1u);
    EXPECT_EQ(b.take(), 7);

    std::promise<std::optional<std::size_t>> second;
    auto ended = second.get_future();
    // No check for parking is needed here: whether the sender goes before or after the select
    // begins to wait, the end of channel a must be reported.
    spawn(*rt, select_into({&a, &b}, std::nullopt, &second));
    { auto last = std::move(tx_a); }
    ASSERT_EQ(ended.wait_for(testing::kHangGuard), std::future_status::ready);
    // An ended channel counts as ready, so index 0 comes back although nothing was sent on it. The
    // empty take() tells the end apart from a message.
    EXPECT_EQ(ended.get(), 0u);
    EXPECT_EQ(a.take(), std::nullopt);
}

TEST(Select, CancelledMidWaitTakesNothing) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    ReceiverSource<int> a(rx_a);
    ReceiverSource<int> b(rx_b);
    std::promise<std::optional<std::size_t>> waited;
    auto result = waited.get_future();
    spawn(*rt, select_into({&a, &b}, 2s, &waited));
    advance_when_asleep(*rt, *clock, 1, 2s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    // An empty result means that the 2 seconds ran out with neither source ready.
    EXPECT_EQ(result.get(), std::nullopt);
    // Messages sent afterwards are all still there, for the channels' own readers.
    ASSERT_TRUE(tx_a.try_send(1));
    ASSERT_TRUE(tx_b.try_send(2));
    // A wait left behind on either channel would have taken its message before these direct reads.
    EXPECT_EQ(rx_a.try_recv(), 1);
    EXPECT_EQ(rx_b.try_recv(), 2);
}

} // namespace
} // namespace tovalo::platform::async
