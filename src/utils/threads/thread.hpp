// Named plain threads whose end can be awaited with a bound. A body that ends
// by an exception counts as failed abnormally (the thread's panic), and the
// join reports it. Dropping a handle without joining detaches the thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tovalo::utils::threads {

// Linux keeps 15 bytes of a thread's name; longer names are cut.
inline constexpr std::size_t kThreadNameBytes = 15;

class ThreadHandle {
public:
    ThreadHandle() = default;
    ThreadHandle(ThreadHandle&&) noexcept = default;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle();

    bool valid() const { return state_ != nullptr; }
    // True once the body has ended; waits at most `bound` for that.
    bool wait_for(std::chrono::steady_clock::duration bound) const;
    // Waits for the end without a bound; false when the body failed
    // abnormally. The handle is empty afterwards.
    bool join();
    void detach();

    struct State;

private:
    friend std::expected<ThreadHandle, std::string> spawn_named_thread(std::string name, std::move_only_function<void()> body);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Starts `body` on a new thread named `name` (cut to kThreadNameBytes). Fails
// with the operating system's text when no thread can be created.
std::expected<ThreadHandle, std::string> spawn_named_thread(std::string name, std::move_only_function<void()> body);

// How a component starts its threads: spawn_named_thread in the program;
// tests hand in one that refuses chosen names.
using ThreadSpawner = std::function<std::expected<ThreadHandle, std::string>(std::string, std::move_only_function<void()>)>;

ThreadSpawner default_thread_spawner();

} // namespace tovalo::utils::threads
