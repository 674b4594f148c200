// A TLS front for a loopback test server: a certificate made at start (for
// the IP address 127.0.0.1), a listening port on 127.0.0.1, and per
// connection one request passed on to the plain server and its answer
// passed back. Clients trust it through `certificate_pem()`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::testing {

class TlsFront {
public:
    explicit TlsFront(int backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return port_; }
    const std::string& certificate_pem() const { return certificate_pem_; }

private:
    void accept_loop();
    void serve(int conn);

    int backend_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string certificate_pem_;
    void* ssl_ctx_ = nullptr; // SSL_CTX, kept out of this header
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace tovalo::testing
