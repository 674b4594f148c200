#include "platform/net/pinned_http.hpp"

#include "platform/net/awaitable_io.hpp"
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
#include <functional>

namespace tovalo::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using async::Task;

namespace {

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

// The field line at the start of `rest` with the lines that continue it
// (folded), as Beast reads one field.
std::string_view field_lines_at(std::string_view rest) {
    std::size_t end = 0;
    for (;;) {
        const auto eol = rest.find("\r\n", end);
        if (eol == std::string_view::npos) return rest;
        end = eol + 2;
        if (end >= rest.size() || (rest[end] != ' ' && rest[end] != '\t')) return rest.substr(0, eol);
    }
}

// The field lines of `block` (a head without its start line, or a trailer
// without its last-chunk line), each with its continuation lines; the blank
// line that ends the block ends them.
template <class Visit>
Result<void> for_each_field(std::string_view block, Visit&& visit) {
    while (!block.empty() && !block.starts_with("\r\n")) {
        const auto field = field_lines_at(block);
        TRY(visit(field));
        block.remove_prefix(std::min(block.size(), field.size() + 2));
    }
    return {};
}

// Why Beast refused the field at the start of `rest`, in the words the curl
// client uses for the same line; `fields` are those it read before.
AppError field_refusal(const beast::error_code& ec, std::string_view rest,
                       std::vector<std::pair<std::string, std::string>> fields) {
    const auto field = field_lines_at(rest);
    const auto first_line = field.substr(0, field.find("\r\n"));
    if (auto line = check_field_line(first_line, "head"); !line) return AppError::network_error(line.error().detail());
    const auto colon = first_line.find(':');
    const std::string name(first_line.substr(0, colon));
    // Beast unfolds a field before it judges it.
    std::string value;
    for (auto part = field.substr(colon + 1);;) {
        const auto eol = part.find("\r\n");
        auto piece = part.substr(0, eol);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (!value.empty() && !piece.empty()) value.push_back(' ');
        value.append(piece);
        if (eol == std::string_view::npos) break;
        part.remove_prefix(eol + 2);
    }
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
        ec == http::error::bad_transfer_encoding) {
        fields.emplace_back(name, value);
        if (auto length = check_content_length(fields); !length) return AppError::network_error(length.error().detail());
        if (ec == http::error::bad_transfer_encoding)
            return AppError::network_error(fmt::format(
                "Invalid response head: Transfer-Encoding {} after a Transfer-Encoding that ends in chunked",
                error::quote_input(value)));
    }
    return AppError::network_error(fmt::format("Invalid response head: field {} is refused: {}",
                                               error::quote_input(name), ec.message()));
}

template <class Stream>
class BeastResponse final : public PinnedResponse {
public:
    BeastResponse(std::shared_ptr<void> keep_alive, Stream stream, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds total)
        : keep_alive_(std::move(keep_alive)), stream_(std::move(stream)), buffer_(kHeaderLimit), deadline_(deadline),
          total_(total) {
        parser_.body_limit(boost::none);
        parser_.header_limit(kHeaderLimit);
        // Beast reads at most the free space of this buffer at once, and an
        // empty one holds 512 bytes: a large body would take a read, a timer
        // and a hand-off between threads for each 512 bytes.
        buffer_.reserve(kChunkBytes);
        // Beast would judge the trailer's fields as it judges a head's, a
        // Content-Length there beside chunked refused; the trailer frames
        // nothing, and is judged here (see read_trailer).
        last_chunk_ = [this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
            if (size != 0) return;
            trailer_whole_ = true;
            ec = http::error::end_of_chunk;
        };
        parser_.on_chunk_header(last_chunk_);
    }

    Task<Result<void>> read_head() {
        beast::get_lowest_layer(stream_).expires_at(deadline_);
        if (auto folded = co_await check_folding(); !folded) co_return Err(std::move(folded.error()));
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser_, kUseTuple);
        (void)n;
        if (ec) co_return Err(head_error(ec));
        const auto& head = parser_.get();
        status_ = static_cast<long>(head.result_int());
        for (const auto& field : head) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // An answer without a body (204, 304) hands over nothing to decode.
        if (parser_.is_done()) co_return Result<void>{};
        if (auto length = check_content_length(headers_); !length)
            co_return Err(AppError::network_error(length.error().detail()));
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
        while (!body_done_ && !parser_.is_done()) {
            parser_.get().body().data = buf.data();
            parser_.get().body().size = buf.size();
            beast::get_lowest_layer(stream_).expires_at(deadline_);
            auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kUseTuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (trailer_whole_ && !body_done_) {
                body_done_ = true;
                if (auto trailer = read_trailer(); !trailer) co_return Err(std::move(trailer.error()));
            } else if (ec == http::error::buffer_overflow) {
                co_return Err(AppError::network_error(
                    fmt::format("Response trailer too large: a chunk line or the trailer is over {} KiB",
                                kHeaderLimit / 1024)));
            } else if (ec) {
                co_return Err(transport_error(ec, "request", total_));
            }
            const std::size_t got = buf.size() - parser_.get().body().size;
            if (got > 0) co_return std::optional<std::string>(std::string(buf.data(), got));
        }
        co_return std::optional<std::string>{};
    }

private:
    // Beast unfolds an obsolete line folding silently, where the curl
    // client refuses one of a framing field: the head is read whole into the
    // buffer and its raw lines judged first. A head that does not end within
    // the limit, or a read that fails but for the time-out, is left to the
    // parser to name.
    Task<Result<void>> check_folding() {
        for (;;) {
            const std::string_view raw(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (const auto end = raw.find("\r\n\r\n"); end != std::string_view::npos) {
                const auto block = raw.substr(0, end + 4);
                const auto first_eol = block.find("\r\n");
                co_return for_each_field(block.substr(first_eol + 2), [](std::string_view field) -> Result<void> {
                    if (field.find("\r\n") == std::string_view::npos) return {};
                    auto folded = check_continuation_line(field.substr(0, field.find(':')), "head");
                    if (!folded) return Err(AppError::network_error(folded.error().detail()));
                    return {};
                });
            }
            if (buffer_.size() >= buffer_.max_size()) co_return Result<void>{};
            const auto room = std::min<std::size_t>(kChunkBytes, buffer_.max_size() - buffer_.size());
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kUseTuple);
            buffer_.commit(n);
            // The stream closes its socket when its time runs out: the
            // parser's read after that would name a closed descriptor.
            if (ec == beast::error::timeout) co_return Err(transport_error(ec, "request", total_));
            if (ec) co_return Result<void>{};
        }
    }

    AppError head_error(const beast::error_code& ec) const {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return AppError::network_error(fmt::format("Response head too large: over {} KiB", kHeaderLimit / 1024));
        if (ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_content_length ||
            ec == http::error::multiple_content_length || ec == http::error::bad_transfer_encoding) {
            std::vector<std::pair<std::string, std::string>> fields;
            for (const auto& field : parser_.get())
                fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
            const std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            return field_refusal(ec, rest, std::move(fields));
        }
        return transport_error(ec, "request", total_);
    }

    // The trailer, whole in the buffer from the last chunk's line (after the
    // line break that ended the chunk before): its lines must be field
    // lines, and say nothing that counts.
    Result<void> read_trailer() const {
        std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (rest.starts_with("\r\n")) rest.remove_prefix(2);
        rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));
        return for_each_field(rest, [](std::string_view field) -> Result<void> {
            const auto first_line = field.substr(0, field.find("\r\n"));
            if (auto line = check_field_line(first_line, "trailer"); !line)
                return Err(AppError::network_error(line.error().detail()));
            if (first_line.size() != field.size())
                return Err(AppError::network_error("Invalid response trailer: a line continues the one before"));
            return {};
        });
    }

    // What the stream refers to (the TLS context): destroyed after it.
    std::shared_ptr<void> keep_alive_;
    Stream stream_;
    // Bounded by a head's limit: it holds the head whole, then the trailer
    // whole, and never more than a read's worth of the body.
    beast::flat_buffer buffer_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> last_chunk_;
    http::response_parser<http::buffer_body> parser_;
    // The last chunk's line and the whole trailer are in the buffer.
    bool trailer_whole_ = false;
    bool body_done_ = false;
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
