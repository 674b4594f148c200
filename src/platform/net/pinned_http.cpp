#include "platform/net/pinned_http.hpp"

#include "platform/net/http_client.hpp"
#include "platform/net/tls_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tovalo::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using async::Task;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

AppError transport_error(const beast::error_code& ec, std::string_view what_timed_out,
                         std::chrono::milliseconds bound) {
    if (ec == beast::error::timeout) {
        return AppError::network_error(fmt::format("{} timed out after {}", what_timed_out, seconds_text(bound)));
    }
    return AppError::network_error(ec.message());
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
    if (address.ip.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), address.port};
    }
    return {asio::ip::address_v4(address.ip.v4_value()), address.port};
}

template <class Stream>
class BeastResponse final : public PinnedResponse {
public:
    BeastResponse(std::shared_ptr<void> keep_alive, Stream stream, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds total)
        : keep_alive_(std::move(keep_alive)), stream_(std::move(stream)), deadline_(deadline), total_(total) {
        parser_.body_limit(boost::none);
        parser_.header_limit(kHeaderLimit);
        // Beast reads at most the free space of this buffer at once, and an
        // empty one holds 512 bytes: a large body would take a read, a timer
        // and a hand-off between threads for each 512 bytes.
        buffer_.reserve(kChunkBytes);
    }

    Task<Result<void>> read_head() {
        beast::get_lowest_layer(stream_).expires_at(deadline_);
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser_, kUseTuple);
        (void)n;
        if (ec) co_return Err(transport_error(ec, "request", total_));
        const auto& head = parser_.get();
        status_ = static_cast<long>(head.result_int());
        for (const auto& field : head) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // An answer without a body (204, 304) hands over nothing to decode.
        if (parser_.is_done()) co_return Result<void>{};
        if (auto codings = check_pinned_codings(headers_); !codings) {
            const bool followed = status_ >= 300 && status_ <= 399 && header("Location");
            if (!followed) co_return Err(std::move(codings.error()));
            refusal_ = std::move(codings.error());
        }
        co_return Result<void>{};
    }

    Task<Result<std::optional<std::string>>> next_chunk() override {
        if (refusal_) co_return Err(*refusal_);
        std::array<char, kChunkBytes> buf{};
        while (!parser_.is_done()) {
            parser_.get().body().data = buf.data();
            parser_.get().body().size = buf.size();
            beast::get_lowest_layer(stream_).expires_at(deadline_);
            auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kUseTuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return Err(transport_error(ec, "request", total_));
            const std::size_t got = buf.size() - parser_.get().body().size;
            if (got > 0) co_return std::optional<std::string>(std::string(buf.data(), got));
        }
        co_return std::optional<std::string>{};
    }

private:
    // What the stream refers to (the TLS context): destroyed after it.
    std::shared_ptr<void> keep_alive_;
    Stream stream_;
    beast::flat_buffer buffer_;
    http::response_parser<http::buffer_body> parser_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds total_;
    // Why the body must not be read (see check_pinned_codings).
    std::optional<AppError> refusal_;
};

http::request<http::empty_body> build_request(const PinnedRequest& request) {
    http::request<http::empty_body> req{http::verb::get, request.target, 11};
    req.set(http::field::host, request.host_header);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    return req;
}

// Connects to the first of the addresses that answers, within both bounds.
Task<Result<beast::tcp_stream>> connect(const PinnedRequest& request, std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : request.addresses) endpoints.push_back(to_endpoint(address));
    const auto connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + request.connect_timeout);
    stream.expires_at(connect_deadline);
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, kUseTuple);
    (void)endpoint;
    if (ec) co_return Err(transport_error(ec, "connect", request.connect_timeout));
    co_return std::move(stream);
}

template <class Stream>
Task<Result<std::unique_ptr<PinnedResponse>>> exchange(std::shared_ptr<void> keep_alive, Stream stream,
                                                       const PinnedRequest& request,
                                                       std::chrono::steady_clock::time_point deadline) {
    auto req = build_request(request);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec, n] = co_await http::async_write(stream, req, kUseTuple);
    (void)n;
    if (ec) co_return Err(transport_error(ec, "request", request.total_timeout));
    auto response = std::make_unique<BeastResponse<Stream>>(std::move(keep_alive), std::move(stream), deadline, request.total_timeout);
    auto head = co_await response->read_head();
    if (!head) co_return Err(head.error());
    co_return std::unique_ptr<PinnedResponse>(std::move(response));
}


} // namespace

Result<void> check_pinned_codings(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Encoding")) continue;
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            auto coding = rest.substr(0, comma);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty() && !text::ascii_iequals(coding, "identity"))
                return Err(AppError::invalid_response(
                    fmt::format("Unsupported page content encoding: {}", error::cap_input(coding))));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!check_transfer_coding(headers)) {
        std::string codings;
        for (const auto& [name, value] : headers) {
            if (!text::ascii_iequals(name, "Transfer-Encoding")) continue;
            if (!codings.empty()) codings.append(", ");
            codings.append(value);
        }
        return Err(AppError::invalid_response(
            fmt::format("Unsupported page transfer encoding: {}", error::cap_input(codings))));
    }
    return {};
}

PinnedResponse::~PinnedResponse() = default;

std::optional<std::string> PinnedResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (text::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

Task<Result<std::unique_ptr<PinnedResponse>>> send_pinned(PinnedRequest request) {
    if (request.addresses.empty()) co_return Err(AppError::network_error("no address to connect to"));
    const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
    auto connected = co_await connect(request, deadline);
    if (!connected) co_return Err(connected.error());
    if (!request.tls) {
        auto plain = co_await exchange(nullptr, std::move(*connected), request, deadline);
        co_return plain;
    }

    // The context lives as long as the stream: the response owns both.
    auto context = tls::make_client_context(request.extra_trust_anchors_pem);
    if (!context) co_return Err(context.error());
    beast::ssl_stream<beast::tcp_stream> secure(std::move(*connected), **context);
    tls::expect_peer(secure.native_handle(), request.host);
    beast::get_lowest_layer(secure).expires_at(deadline);
    auto [hs_ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (hs_ec) {
        if (auto why = tls::certificate_failure(secure.native_handle(), hs_ec)) co_return Err(AppError::network_error(*why));
        co_return Err(transport_error(hs_ec, "request", request.total_timeout));
    }
    auto secured = co_await exchange(*context, std::move(secure), request, deadline);
    co_return secured;
}

} // namespace tovalo::platform::net
