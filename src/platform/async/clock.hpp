// Injectable wall and monotonic clocks. Production code reads time and sleeps
// only through a Clock so that tests can move time forward by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tovalo::platform::async {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime wall_now() const = 0;
    virtual MonoTime monotonic_now() const = 0;

    // Synchronous bounded wait for code that is not a coroutine (the SQL pool,
    // file locks taken from blocking code): waits on `cv` until `ready()` holds
    // or this clock reaches `deadline`; returns ready(). `lock` must hold the
    // mutex that guards the state `ready` reads.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            MonoTime deadline, const std::function<bool()>& ready) = 0;

    // Called when the clock's time may have moved (ManualClock::advance); the
    // runtime uses it to re-check its timers. Returns a registration id.
    using Listener = std::function<void()>;
    virtual std::uint64_t on_advance(Listener listener) { (void)listener; return 0; }
    virtual void remove_listener(std::uint64_t id) { (void)id; }

    // True for clocks whose time moves only by hand.
    virtual bool is_manual() const { return false; }
};

class SystemClock final : public Clock {
public:
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    MonoTime deadline, const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
    static std::shared_ptr<SystemClock> shared();
};

// A clock for tests: time stands still until advance() moves it; sleepers and
// synchronous waiters whose deadline is reached wake up.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wall_start = WallTime{std::chrono::seconds{1'700'000'000}});

    WallTime wall_now() const override;
    MonoTime monotonic_now() const override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    MonoTime deadline, const std::function<bool()>& ready) override;
    std::uint64_t on_advance(Listener listener) override;
    void remove_listener(std::uint64_t id) override;
    bool is_manual() const override { return true; }

    // Moves both times forward. Call it without holding a mutex that a thread
    // blocked in wait_until() uses: waking that thread needs the mutex.
    void advance(std::chrono::steady_clock::duration d);
    void set_wall(WallTime t);

#ifdef TOVALO_TEST_SEAMS
    // The threads blocked in wait_until() that have looked at the time since
    // the last advance() and gone back to waiting: one whose deadline was
    // reached leaves instead, so once all the waiters a test knows of are
    // counted, what they guard is settled.
    std::size_t sync_waiters_caught_up_for_tests() const;
#endif

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovalo::platform::async
