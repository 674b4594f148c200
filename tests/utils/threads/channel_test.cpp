/*
 * Exercises a channel and a named thread with real threads and short real waits. The first channel
 * test drives both ends from one thread, so each status follows from the calls before it; the
 * second blocks the receiver while another thread sends. The thread tests hold a body back with a
 * flag, let it throw or give it a captured sender, and check what the handle reports.
 */
#include "utils/threads/channel.hpp"
#include "utils/threads/thread.hpp"

#include "support/hang_guard.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace tovalo::utils::threads {
namespace {

using namespace std::chrono_literals;

TEST(ThreadChannel, BoundedSendsNeverWaitAndClosingWorksFromBothEnds) {
    auto [sender, receiver] = channel<int>(2);
    EXPECT_EQ(sender.try_send(1), SendStatus::Sent);
    Sender<int> clone = sender;
    EXPECT_EQ(clone.try_send(2), SendStatus::Sent);
    // The bound of 2 is shared by both senders: 1 and 2 fill the queue, so 3 is refused at once
    // instead of waiting.
    EXPECT_EQ(sender.try_send(3), SendStatus::Full);
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.try_recv().second, 2);
    EXPECT_EQ(receiver.try_recv().first, RecvStatus::Empty);
    EXPECT_EQ(receiver.recv_for(10ms).first, RecvStatus::TimedOut);

    // Closed for the receiver only once every sender is gone and the queue is empty.
    EXPECT_EQ(clone.try_send(4), SendStatus::Sent);
    sender.reset();
    EXPECT_FALSE(receiver.senders_gone());
    clone.reset();
    EXPECT_TRUE(receiver.senders_gone());
    EXPECT_EQ(receiver.recv(), 4);
    EXPECT_EQ(receiver.recv(), std::nullopt);
    EXPECT_EQ(receiver.recv_for(1s).first, RecvStatus::Closed);

    auto [orphan, gone] = channel<int>(kUnbounded);
    gone.close();
    EXPECT_EQ(orphan.try_send(1), SendStatus::Closed);
}

TEST(ThreadChannel, ABlockedReceiverWakesForAValueAndForTheLastSendersEnd) {
    auto [sender, receiver] = channel<std::string>(kUnbounded);
    std::thread producer([s = std::move(sender)]() mutable {
        // The sleeps let the receiver block first for the value and then for the end, which comes
        // when the thread's captured sender is destroyed.
        std::this_thread::sleep_for(20ms);
        s.try_send("hello");
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_EQ(receiver.recv_for(tovalo::testing::kHangGuard).second, "hello");
    EXPECT_EQ(receiver.recv(), std::nullopt);
    producer.join();
}

TEST(NamedThread, NameBoundedWaitAndAbnormalEnd) {
    std::atomic<bool> release{false};
    std::string seen_name;
    auto handle = spawn_named_thread("native-audio-recording-123", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_name = name;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->wait_for(20ms));
    release = true;
    EXPECT_TRUE(handle->wait_for(tovalo::testing::kHangGuard));
    EXPECT_TRUE(handle->join());
    // Linux keeps 15 characters of a thread name plus the terminating null, so the 26 given here
    // are cut. The read follows join because the thread writes seen_name without a lock.
    EXPECT_EQ(seen_name, "native-audio-re");

    auto failing = spawn_named_thread("boom", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(failing);
    EXPECT_TRUE(failing->wait_for(tovalo::testing::kHangGuard));
    EXPECT_FALSE(failing->join());
}

TEST(NamedThread, TheBodysCapturesAreGoneWhenItsEndIsSeen) {
    auto [sender, receiver] = channel<int>(1);
    auto handle = spawn_named_thread("t", [s = std::move(sender)] {});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->wait_for(tovalo::testing::kHangGuard));
    // Checked before join, so wait_for alone must show that the captured sender is gone.
    EXPECT_TRUE(receiver.senders_gone());
    handle->join();
}

} // namespace
} // namespace tovalo::utils::threads
