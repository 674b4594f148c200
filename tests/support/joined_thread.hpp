// A test's own thread that waits for the test (for a flag it loops on, a
// socket the test closes, a file the test writes), joined however the test
// leaves the scope it was made in: an ASSERT_*'s early return or a throw
// would otherwise find a joinable std::thread, and its destructor ends the
// whole binary, hiding every later result. A thread that ends on its own
// needs no release: std::jthread joins it the same way.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace tovalo::testing {

class JoinedThread {
public:
    // `release` lets the thread end; it runs when the scope ends with the
    // thread not yet joined, never after the test's own join.
    template <class Body>
    JoinedThread(Body&& body, std::function<void()> release)
        : release_(std::move(release)), thread_(std::forward<Body>(body)) {}
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        release_();
        thread_.join();
    }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    void join() { thread_.join(); }

private:
    std::function<void()> release_;
    std::thread thread_;
};

} // namespace tovalo::testing
