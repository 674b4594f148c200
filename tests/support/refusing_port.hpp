// A loopback TCP port that refuses every connection. Closing a listener and
// reusing its port races every other test that binds an ephemeral port; this
// one stays bound, so nothing else can take it, and never listens, so the
// kernel answers a connect with a reset at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tovalo::testing {

class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket() failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("binding a loopback port failed");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingLoopbackPort() { ::close(fd_); }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string host_and_port() const { return "127.0.0.1:" + std::to_string(port_); }
    // "http://127.0.0.1:<port>"
    std::string origin() const { return "http://" + host_and_port(); }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace tovalo::testing
