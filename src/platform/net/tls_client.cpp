#include "platform/net/tls_client.hpp"

#include "platform/dl/libraries.hpp"
#include "platform/url/whatwg_url.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tovalo::platform::net::tls {

namespace {

std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

} // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(std::string_view extra_trust_anchors_pem) {
    namespace ssl = boost::asio::ssl;
    // Asio's TLS calls OpenSSL where it has no error to give back: every TLS
    // stream of the program starts from a context made here, so OpenSSL is
    // required here.
    TRY(dl::libcrypto.require());
    TRY(dl::libssl.require());
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) return Err(AppError::network_error(ec.message()));
    if (!extra_trust_anchors_pem.empty()) {
        context->add_certificate_authority(boost::asio::buffer(extra_trust_anchors_pem.data(), extra_trust_anchors_pem.size()), ec);
        if (ec) return Err(AppError::network_error(fmt::format("extra trusted certificate: {}", ec.message())));
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

void expect_peer(SSL* ssl, std::string_view host) {
    const std::string name = bare_host(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (url::parse_ip_literal(name).has_value()) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        return;
    }
    // The server name goes out only for names, as browsers do.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
}

std::optional<std::string> certificate_failure(SSL* ssl, const boost::system::error_code& handshake_error) {
    // The handshake's own text says only that the check failed, not why.
    const long verified = SSL_get_verify_result(ssl);
    if (handshake_error == boost::beast::error::timeout || verified == X509_V_OK) return std::nullopt;
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
}

} // namespace tovalo::platform::net::tls
