/*
 * Moves whole buffers by repeating the system call after short transfers and signals, and closes
 * an owned descriptor unless it was released.
 */
#include "browser_bridge_host/fd_io.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tovalo::browser_bridge_host {

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

ReadOutcome read_fully(int fd, std::span<char> buffer) {
    ReadOutcome out;
    while (out.bytes < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + out.bytes, buffer.size() - out.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = errno;
            return out;
        }
        if (n == 0) return out;
        out.bytes += static_cast<std::size_t>(n);
    }
    return out;
}

int write_fully(int fd, std::string_view data) {
    bool socket = true;
    while (!data.empty()) {
        // Whether the descriptor is a socket is learned from the first send: ENOTSOCK switches the
        // rest of the data to write. The -1 is then only a placeholder, overwritten before it is
        // tested.
        ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket) n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace tovalo::browser_bridge_host
