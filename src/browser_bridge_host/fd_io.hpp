// Blocking reads and writes of whole buffers on the host's descriptors
// (standard streams and the bridge socket), retried after signals.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovalo::browser_bridge_host {

// Closes the descriptor it holds when it goes.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over; it is no longer closed here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct ReadOutcome {
    std::size_t bytes = 0; // read before the end of input or the error
    int error = 0;         // errno of a failed read; 0 when the buffer filled or the input ended
};

// Fills `buffer` unless the input ends or a read fails first.
ReadOutcome read_fully(int fd, std::span<char> buffer);

// Writes all of `data`; 0 or the errno of the failed write. Sockets are
// written without SIGPIPE.
int write_fully(int fd, std::string_view data);

} // namespace tovalo::browser_bridge_host
