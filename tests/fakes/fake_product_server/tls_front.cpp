/*
 * Makes P-256 certificates with OpenSSL and serves TLS on a loopback port in front of a plain HTTP
 * backend. The TlsFront constructor turns a certificate spec into PEM text, loads it into an
 * SSL_CTX, binds the port and starts the acceptor thread last. The acceptor gives each connection
 * its own thread, which shakes hands, reads one request, sends it to the backend and relays the
 * answer until the backend closes. Those threads share the SSL_CTX, so the destructor joins them
 * all before freeing it, and the mutex guards the list of threads.
 */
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
#include <string>
#include <vector>

namespace tovalo::testing {

namespace {

// The memory BIO owns the bytes behind `data` and does not end them with a NUL, so they are copied
// by length before BIO_free.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX v3;
    // `v3` starts uninitialised and X509V3_set_ctx leaves its config database alone, so this marks
    // it as having none.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("TLS front: bad certificate extension " + value);
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after the
    // ones already there.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by the issuer (or by
// itself when there is none).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, const std::vector<std::string>& names,
                       std::chrono::seconds valid_from, std::chrono::seconds valid_until, bool authority,
                       X509* issuer_cert, EVP_PKEY* issuer_key) {
    // Atomic, so certificates made on different threads still get distinct serials: 1 for the
    // first in the process, then 2.
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Both offsets count from now: -3600 and 86400 give a certificate valid since an hour ago and
    // for one more day.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(valid_from.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_until.count()));
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // The name is copied, so the CN has to be in place first; a client finds the issuer by
    // matching this against the issuer's subject.
    X509_set_issuer_name(cert, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
    X509* signer = issuer_cert ? issuer_cert : cert;
    std::string alt_names;
    for (const auto& n : names) alt_names += (alt_names.empty() ? "" : ",") + n;
    if (!alt_names.empty()) add_extension(cert, signer, NID_subject_alt_name, alt_names);
    add_extension(cert, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

// The first name without its kind ("site.test" of "DNS:site.test").
std::string common_name_of(const TlsCertificateSpec& spec) {
    if (spec.names.empty()) return "localhost";
    const std::string& first = spec.names.front();
    // With no colon, find gives npos, npos + 1 wraps to 0 and the whole name is kept.
    return first.substr(first.find(':') + 1);
}

// Limits each blocking read or write to five seconds, so a silent peer cannot hold a connection
// thread, and the destructor that joins it, forever.
void set_timeouts(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One whole request: its head, then as many body bytes as Content-Length says.
bool read_request(SSL* ssl, std::string& request) {
    char buf[4096];
    for (;;) {
        // Searched from the start each round, since the blank line can arrive split over two
        // reads.
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const auto at = request.find("Content-Length:");
            // 15 is the length of "Content-Length:", and stoul skips the space after it. A head
            // whose blank line starts at offset 34 and announces 5 body bytes is complete at 34 +
            // 4 + 5 = 43 bytes.
            if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 15));
            if (request.size() >= head_end + 4 + length) return true;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        // A close, an error or a timeout before the request is complete ends the connection
        // without passing anything on.
        if (n <= 0) return false;
        request.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

// The null issuer makes the certificate sign itself. Key and certificate stay alive until
// destruction, because make_server_credentials signs with them through `spec.issuer`; the
// authority must outlive such calls.
TestCertificateAuthority::TestCertificateAuthority() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = make_certificate(key, "Tovalo Test Authority", {}, std::chrono::seconds(-3600),
                                  std::chrono::seconds(86400), true, nullptr, nullptr);
    key_ = key;
    cert_ = cert;
    certificate_pem_ = pem_of(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// Makes a fresh key per call and hands out only PEM text, so the caller has no OpenSSL object to
// free.
TlsServerCredentials make_server_credentials(const TlsCertificateSpec& spec) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    const auto* issuer = spec.issuer;
    // A self-signed certificate is its own authority, so that a client can trust it alone.
    X509* cert = make_certificate(key, common_name_of(spec), spec.names, spec.valid_from, spec.valid_until,
                                  issuer == nullptr, issuer ? static_cast<X509*>(issuer->cert_) : nullptr,
                                  issuer ? static_cast<EVP_PKEY*>(issuer->key_) : nullptr);
    TlsServerCredentials out{pem_of(cert), {}};
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so it can be read back without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.private_key_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TlsFront::TlsFront(int backend_port, const TlsCertificateSpec& certificate) : backend_port_(backend_port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const auto credentials = make_server_credentials(certificate);
    BIO* cert_bio = BIO_new_mem_buf(credentials.certificate_pem.data(), static_cast<int>(credentials.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(credentials.private_key_pem.data(), static_cast<int>(credentials.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The context takes its own references to certificate and key, which is why both can be freed
    // below.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    certificate_pem_ = credentials.certificate_pem;
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back for port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("TLS front: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses the listening socket and its connections use the
    // context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
    // Set before the shutdown wakes accept4, so that the failing call finds the flag and ends the
    // loop.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    // No thread is added once the acceptor has ended. The list is moved out so that the joins,
    // which can last as long as a socket timeout, run without the mutex.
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
    // A client that rejects the certificate fails here, and the backend never sees a connection.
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
                // The end of the answer is the backend closing its side, or staying silent for
                // five seconds; no length is parsed.
                const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            }
        }
        ::close(backend);
        // Sends the close_notify alert, which lets the client tell a finished answer from one cut
        // off.
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with its caller, so it is closed separately after this.
    SSL_free(ssl);
    ::close(conn);
}

} // namespace tovalo::testing
