#include "fakes/fake_product_server/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tovalo::testing {

namespace {

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A self-signed certificate for 127.0.0.1, valid from an hour ago for a day.
void make_certificate(SSL_CTX* ctx, std::string& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    pem = pem_of(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void set_timeouts(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One whole request: its head, then as many body bytes as Content-Length says.
bool read_request(SSL* ssl, std::string& request) {
    char buf[4096];
    for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const auto at = request.find("Content-Length:");
            if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 15));
            if (request.size() >= head_end + 4 + length) return true;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        request.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

TlsFront::TlsFront(int backend_port) : backend_port_(backend_port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    make_certificate(ctx, certificate_pem_);
    ssl_ctx_ = ctx;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("TLS front: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard g(mutex_);
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void TlsFront::accept_loop() {
    while (!stopping_) {
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard g(mutex_);
        connections_.emplace_back([this, conn] { serve(conn); });
    }
}

void TlsFront::serve(int conn) {
    set_timeouts(conn);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, conn);
    std::string request;
    if (SSL_accept(ssl) == 1 && read_request(ssl, request)) {
        const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        set_timeouts(backend);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(backend_port_));
        if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(backend, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            }
        }
        ::close(backend);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
}

} // namespace tovalo::testing
