/*
 * Keeps a job's stop as a flag that stays set, mirrored into an eventfd once one was asked for;
 * scopes nest by restoring the thread's previous pointer.
 */
#include "platform/async/blocking_stop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tovalo::platform::async {

namespace {
thread_local BlockingStop* t_current = nullptr;
} // namespace

BlockingStop::~BlockingStop() {
    if (fd_ >= 0) ::close(fd_);
}

void BlockingStop::request() noexcept {
    // Taken in fd() too: a request before the first fd() makes the counter start at 1, a later one
    // writes 1.
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

int BlockingStop::fd() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::eventfd(requested() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
}

BlockingStop* current_blocking_stop() noexcept { return t_current; }

ScopedBlockingStop::ScopedBlockingStop(BlockingStop* stop) noexcept : previous_(t_current) { t_current = stop; }

ScopedBlockingStop::~ScopedBlockingStop() { t_current = previous_; }

} // namespace tovalo::platform::async
