// A TLS front for a loopback test server: a certificate made at start (for
// the IP address 127.0.0.1, or as a test describes it), a listening port on
// 127.0.0.1, and per connection one request passed on to the plain server and
// its answer passed back. Clients trust it through `certificate_pem()`, or
// through the test authority that issued its certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::testing {

struct TlsCertificateSpec;
struct TlsServerCredentials;
TlsServerCredentials make_server_credentials(const TlsCertificateSpec& spec);

// A certificate authority made at start, for tests that trust it (and only
// it) to check the certificates it issues.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificate_pem() const { return certificate_pem_; }

private:
    friend TlsServerCredentials make_server_credentials(const TlsCertificateSpec& spec);
    void* key_ = nullptr;  // EVP_PKEY, kept out of this header
    void* cert_ = nullptr; // X509
    std::string certificate_pem_;
};

// The certificate a front presents.
struct TlsCertificateSpec {
    // Subject alternative names as OpenSSL writes them: "IP:127.0.0.1", "DNS:site.test".
    std::vector<std::string> names{"IP:127.0.0.1"};
    // Its validity, from and until these offsets from now.
    std::chrono::seconds valid_from{-3600};
    std::chrono::seconds valid_until{86400};
    // Null: self-signed (and its own authority).
    const TestCertificateAuthority* issuer = nullptr;
};

// A server certificate as `spec` describes it and its private key, both PEM:
// what a front presents, for a TLS server of a test's own.
struct TlsServerCredentials {
    std::string certificate_pem;
    std::string private_key_pem;
};
TlsServerCredentials make_server_credentials(const TlsCertificateSpec& spec = {});

class TlsFront {
public:
    explicit TlsFront(int backend_port, const TlsCertificateSpec& certificate = {});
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
