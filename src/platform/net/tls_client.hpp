// The TLS set-up shared by the Beast clients of this folder (the pinned link
// fetch and the WebSocket client): a client context that trusts the system's
// authorities and any extra ones a caller names, and the peer check of one
// connection, which must name the host the caller dialled. For source files
// of src/platform/net only: it brings in Asio's TLS layer.
#pragma once

#include "error/app_error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace tovalo::platform::net::tls {

// Peers verified against the system's authorities and the PEM certificates
// of `extra_trust_anchors_pem` (a test's own authority). Failures are
// AppError::NetworkError, or the error of an OpenSSL that cannot be opened
// (platform/dl/on_demand.hpp).
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(std::string_view extra_trust_anchors_pem);

// The certificate of `ssl`'s peer must name `host` (a domain, dotted IPv4 or
// "[v6]", as a URL writes it); a domain also goes out as the server name.
void expect_peer(SSL* ssl, std::string_view host);

// Why a failed handshake failed when the peer's certificate did not pass its
// check ("certificate verify failed: certificate has expired"); none for
// other failures, whose own text says enough.
std::optional<std::string> certificate_failure(SSL* ssl, const boost::system::error_code& handshake_error);

} // namespace tovalo::platform::net::tls
