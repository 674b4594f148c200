#include "platform/net/pinned_http.hpp"

#include "platform/net/awaitable_io.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/tls_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/strand_run.hpp"
#include "platform/text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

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

// The field lines of `block` (a head without its start line), each with its
// continuation lines; the blank line that ends the block ends them.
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

// A line of a head or trailer as RFC 9112 (section 2.2) lets a recipient
// read it, and as libcurl reads it: ended by LF, with or without the CR
// before it. `line` is without its LF.
std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Just past the blank line that ends the head at the start of `raw`; none
// while it has not ended. `start` is where the first line not yet ended
// begins, kept from one call to the next so that a head arriving in pieces
// is searched once.
std::optional<std::size_t> head_end(std::string_view raw, std::size_t& start) {
    for (;;) {
        const auto lf = raw.find('\n', start);
        if (lf == std::string_view::npos) return std::nullopt;
        const bool blank = without_cr(raw.substr(start, lf - start)).empty();
        start = lf + 1;
        if (blank) return start;
    }
}

// The head with every line ended by CRLF, the form Beast's parser reads, and
// each CR that ends no line read as a space (RFC 9112, section 2.2), as the
// curl client reads one; libcurl ends a head at a line that begins with a
// CR, and both refuse one.
Result<std::string> normalised_head(std::string_view raw) {
    std::string head;
    head.reserve(raw.size() + raw.size() / 8);
    for (std::size_t start = 0; start < raw.size();) {
        const auto lf = raw.find('\n', start);
        auto line = without_cr(raw.substr(start, lf - start));
        if (line.starts_with('\r')) return Err(AppError::network_error(std::string(kCrStartRefusal)));
        for (char c : line) head.push_back(c == '\r' ? ' ' : c);
        head.append("\r\n");
        start = lf + 1;
    }
    return head;
}

// Beast unfolds an obsolete line folding silently, where the curl client
// refuses one of a framing field.
Result<void> check_folding(std::string_view head) {
    return for_each_field(head.substr(head.find("\r\n") + 2), [](std::string_view field) -> Result<void> {
        if (field.find("\r\n") == std::string_view::npos) return {};
        auto folded = check_continuation_line(field.substr(0, field.find(':')), "head");
        if (!folded) return Err(AppError::network_error(folded.error().detail()));
        return {};
    });
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A whole head (ended by CRLF CRLF) read by Beast's parser: its status, its
// fields and how its body is framed.
struct ParsedHead {
    long status = 0;
    Fields fields;
    bool bodiless = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
};

Result<ParsedHead> parse_head(std::string_view head) {
    http::response_parser<http::empty_body> parser;
    // The raw head was held to the limit; its CRLF form may be longer.
    parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
    parser.eager(false);
    // The body is read beside the parser; how much of it is taken is the caller's to decide.
    parser.body_limit(boost::none);
    beast::error_code ec;
    // Fields are stored in 16-bit lengths (Beast throws for a longer one):
    // a raw head is at most 64 KiB, its start line and ends included.
    const auto used = parser.put(asio::buffer(head.data(), head.size()), ec);
    const auto start_line = head.substr(0, head.find("\r\n"));
    // Beast asks for more of a head whose first line is empty.
    if (ec == http::error::bad_version || ec == http::error::bad_status || ec == http::error::bad_reason ||
        ec == http::error::need_more)
        return Err(AppError::network_error(fmt::format("Invalid response head: {} is not a status line",
                                                       error::quote_input(start_line))));
    ParsedHead parsed;
    for (const auto& field : parser.get())
        parsed.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_content_length ||
        ec == http::error::multiple_content_length || ec == http::error::bad_transfer_encoding)
        return Err(field_refusal(ec, head.substr(used), std::move(parsed.fields)));
    if (ec) return Err(AppError::network_error(fmt::format("Invalid response head: {}", ec.message())));
    parsed.status = static_cast<long>(parser.get().result_int());
    parsed.bodiless = parser.is_done();
    parsed.chunked = parser.chunked();
    if (const auto length = parser.content_length()) parsed.length = *length;
    return parsed;
}

// How the final response's body ends.
enum class Framing { None, Length, Chunked, Close };

// Where a chunked body is between its pieces.
enum class ChunkStep { SizeLine, Data, DataEnd, Trailer, Done };

template <class Stream>
class PinnedReader final : public PinnedResponse {
public:
    PinnedReader(std::shared_ptr<void> keep_alive, async::Strand strand, Stream stream,
                 std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds total)
        : keep_alive_(std::move(keep_alive)), strand_(std::move(strand)), stream_(std::move(stream)),
          deadline_(deadline), total_(total) {}

    // The final head: interim (1xx) heads before it are read and set aside,
    // all heads together held to the head's limit, as libcurl holds all of
    // them to its own. A 101 switches to a protocol the request never asked
    // for: nothing after it is HTTP.
    Task<Result<void>> read_head() {
        std::size_t left = kHeaderLimit;
        for (;;) {
            std::optional<std::size_t> end;
            std::size_t searched = 0;
            while (!(end = head_end(unread(), searched))) {
                if (unread().size() >= left) co_return Err(head_too_large());
                auto more = co_await read_more();
                if (!more) co_return Err(std::move(more.error()));
                if (*more) continue;
                if (unread().empty() && left == kHeaderLimit)
                    co_return Err(AppError::network_error("Empty reply from server"));
                co_return Err(AppError::network_error(
                    "Incomplete response: the connection closed inside the response head"));
            }
            if (*end > left) co_return Err(head_too_large());
            left -= *end;
            auto head = normalised_head(unread().substr(0, *end));
            taken_ += *end;
            if (!head) co_return Err(std::move(head.error()));
            if (auto folded = check_folding(*head); !folded) co_return Err(std::move(folded.error()));
            auto parsed = parse_head(*head);
            if (!parsed) co_return Err(std::move(parsed.error()));
            if (parsed->status == 101)
                co_return Err(AppError::network_error(std::string(kUnaskedSwitchRefusal)));
            if (parsed->status >= 100 && parsed->status <= 199) continue;
            status_ = parsed->status;
            headers_ = std::move(parsed->fields);
            co_return judge_framing(*parsed);
        }
    }

    Task<Result<std::optional<std::string>>> next_chunk() override {
        co_return co_await async::await_on_strand(strand_, chunk_on_strand());
    }

private:
    Task<Result<std::optional<std::string>>> chunk_on_strand() {
        if (refusal_) co_return Err(*refusal_);
        switch (framing_) {
        case Framing::None: co_return std::optional<std::string>{};
        case Framing::Length: {
            if (left_ == 0) co_return std::optional<std::string>{};
            if (unread().empty()) {
                auto more = co_await read_more();
                if (!more) co_return Err(std::move(more.error()));
                if (!*more)
                    co_return Err(AppError::network_error(fmt::format(
                        "Incomplete response: the body ended after {} of {} bytes", *length_ - left_, *length_)));
            }
            co_return take(left_);
        }
        case Framing::Close: {
            if (unread().empty()) {
                auto more = co_await read_more();
                if (!more) co_return Err(std::move(more.error()));
                if (!*more) co_return std::optional<std::string>{};
            }
            co_return take(unread().size());
        }
        case Framing::Chunked: co_return co_await next_in_chunks();
        }
        co_return std::optional<std::string>{};
    }

    AppError head_too_large() const {
        return AppError::network_error(fmt::format("Response head too large: over {} KiB", kHeaderLimit / 1024));
    }
    AppError framing_too_large() const {
        return AppError::network_error(
            fmt::format("Response trailer too large: a chunk line or the trailer is over {} KiB", kHeaderLimit / 1024));
    }

    Result<void> judge_framing(const ParsedHead& head) {
        // An answer without a body (204, 304) hands over nothing to decode.
        if (head.bodiless) return {};
        if (auto length = check_content_length(headers_); !length)
            return Err(AppError::network_error(length.error().detail()));
        if (auto codings = check_pinned_codings(headers_); !codings) {
            const bool followed = status_ >= 300 && status_ <= 399 && header("Location");
            if (!followed) return Err(std::move(codings.error()));
            refusal_ = std::move(codings.error());
        }
        if (head.chunked) {
            framing_ = Framing::Chunked;
        } else if (head.length) {
            framing_ = Framing::Length;
            length_ = head.length;
            left_ = *head.length;
        } else {
            framing_ = Framing::Close;
        }
        return {};
    }

    std::string_view unread() const { return std::string_view(pending_).substr(taken_); }

    // More bytes from the stream after those unread, within the total
    // time-out; false at the end of the stream.
    Task<Result<bool>> read_more() {
        pending_.erase(0, taken_);
        taken_ = 0;
        const auto start = pending_.size();
        pending_.resize(start + kChunkBytes);
        beast::get_lowest_layer(stream_).expires_at(deadline_);
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(pending_.data() + start, kChunkBytes), kUseTuple);
        pending_.resize(start + n);
        // The expiry closes the socket: bytes that came in as it passed end
        // the read with its time-out, and nothing after them can be read.
        if (ec == asio::error::eof && n == 0) co_return false;
        if (ec && ec != asio::error::eof) co_return Err(transport_error(ec, "request", total_));
        co_return true;
    }

    // Up to `most` of the unread bytes (and one read's worth), counted off
    // the body's length.
    std::optional<std::string> take(std::uint64_t most) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({most, unread().size(), kChunkBytes}));
        std::string piece(unread().substr(0, n));
        taken_ += n;
        left_ -= std::min<std::uint64_t>(left_, n);
        return piece;
    }

    // The next line of the chunked framing among the unread bytes, without
    // its line end, at most `most` bytes with it; none while it has not all
    // come. It stays valid until the next read.
    Result<std::optional<std::string_view>> whole_line(std::size_t most) {
        const auto rest = unread();
        const auto lf = rest.find('\n', line_searched_);
        if (lf == std::string_view::npos) {
            line_searched_ = rest.size();
            if (line_searched_ >= most) return Err(framing_too_large());
            return std::optional<std::string_view>{};
        }
        if (lf + 1 > most) return Err(framing_too_large());
        taken_ += lf + 1;
        line_searched_ = 0;
        return std::optional<std::string_view>(without_cr(rest.substr(0, lf)));
    }

    // The chunked framing as libcurl reads it: a size line is its
    // hexadecimal size and whatever follows it up to the line end (chunk
    // extensions, ignored), and each line, the trailer's too, may end by LF
    // alone. The trailer frames nothing, is not handed over, and is held to
    // the head's limit. Small chunks that came together are handed over
    // together, up to a read's worth.
    Task<Result<std::optional<std::string>>> next_in_chunks() {
        std::string out;
        for (;;) {
            if (chunk_step_ == ChunkStep::Done) {
                if (out.empty()) co_return std::optional<std::string>{};
                co_return std::optional<std::string>(std::move(out));
            }
            if (chunk_step_ == ChunkStep::Data && !unread().empty()) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>({chunk_left_, unread().size(), kChunkBytes - out.size()}));
                out.append(unread().substr(0, n));
                taken_ += n;
                chunk_left_ -= n;
                if (chunk_left_ == 0) chunk_step_ = ChunkStep::DataEnd;
                if (out.size() >= kChunkBytes) co_return std::optional<std::string>(std::move(out));
                continue;
            }
            if (chunk_step_ != ChunkStep::Data) {
                auto line = whole_line(chunk_step_ == ChunkStep::Trailer ? trailer_left_ : kHeaderLimit);
                if (!line) co_return Err(std::move(line.error()));
                if (*line) {
                    if (auto read = read_framing_line(**line); !read) co_return Err(std::move(read.error()));
                    continue;
                }
            }
            // Nothing more comes without a read: what there is goes first.
            if (!out.empty()) co_return std::optional<std::string>(std::move(out));
            auto more = co_await read_more();
            if (!more) co_return Err(std::move(more.error()));
            if (!*more)
                co_return Err(AppError::network_error("Incomplete response: the body ended inside its chunked framing"));
        }
    }

    Result<void> read_framing_line(std::string_view line) {
        switch (chunk_step_) {
        case ChunkStep::SizeLine: {
            chunk_left_ = TRY(chunk_size(line));
            chunk_step_ = chunk_left_ == 0 ? ChunkStep::Trailer : ChunkStep::Data;
            return {};
        }
        case ChunkStep::DataEnd:
            // libcurl passes any CRs before the LF that ends a chunk.
            if (line.find_first_not_of('\r') != std::string_view::npos)
                return Err(
                    AppError::network_error("Invalid response body: a chunk runs on past the size its line gives"));
            chunk_step_ = ChunkStep::SizeLine;
            return {};
        case ChunkStep::Trailer:
            trailer_left_ -= std::min(trailer_left_, line.size() + 1);
            if (line.empty()) {
                chunk_step_ = ChunkStep::Done;
                return {};
            }
            return trailer_line(line);
        case ChunkStep::Data:
        case ChunkStep::Done: break;
        }
        return {};
    }

    static Result<std::uint64_t> chunk_size(std::string_view line) {
        const auto digits = std::min(line.size(), line.find_first_not_of("0123456789abcdefABCDEF"));
        std::uint64_t size = 0;
        // libcurl reads at most 16 digits into a signed 64-bit size.
        if (digits == 0 || digits > 16 ||
            std::from_chars(line.data(), line.data() + digits, size, 16).ec != std::errc{} ||
            size >= (std::uint64_t{1} << 63))
            return Err(AppError::network_error(fmt::format("Invalid response body: chunk size line {} gives no size",
                                                           error::quote_input(line))));
        return size;
    }

    // A trailer line must be a field line of its own; libcurl ends a
    // trailer line at a CR and refuses one that no LF follows.
    static Result<void> trailer_line(std::string_view line) {
        if (line.find('\r') != std::string_view::npos)
            return Err(AppError::network_error("Invalid response trailer: a line holds a CR that ends no line"));
        if (line.front() == ' ' || line.front() == '\t')
            return Err(AppError::network_error("Invalid response trailer: a line continues the one before"));
        if (auto field = check_field_line(line, "trailer"); !field)
            return Err(AppError::network_error(field.error().detail()));
        return {};
    }

    // What the stream refers to (the TLS context): destroyed after it.
    std::shared_ptr<void> keep_alive_;
    // The stream's own: every operation on it runs there (send_pinned).
    async::Strand strand_;
    Stream stream_;
    // Bytes read, the first `taken_` of them taken: the rest of a head, then
    // of the body's framing, never more than a head's limit and one read.
    // Taking only counts, so that many small chunks in one read cost no
    // copying of the rest each.
    std::string pending_;
    std::size_t taken_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds total_;
    Framing framing_ = Framing::None;
    std::optional<std::uint64_t> length_;
    std::uint64_t left_ = 0;
    ChunkStep chunk_step_ = ChunkStep::SizeLine;
    std::uint64_t chunk_left_ = 0;
    std::size_t trailer_left_ = kHeaderLimit;
    // How far the unread bytes were searched for the end of a framing line.
    std::size_t line_searched_ = 0;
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
Task<Result<beast::tcp_stream>> connect(async::Strand strand, const PinnedRequest& request,
                                        std::chrono::steady_clock::time_point deadline) {
    beast::tcp_stream stream(std::move(strand));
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
Task<Result<std::unique_ptr<PinnedResponse>>> exchange(std::shared_ptr<void> keep_alive, async::Strand strand,
                                                       Stream stream, const PinnedRequest& request,
                                                       std::chrono::steady_clock::time_point deadline) {
    auto req = build_request(request);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec, n] = co_await http::async_write(stream, req, kUseTuple);
    (void)n;
    if (ec) co_return Err(transport_error(ec, "request", request.total_timeout));
    auto response = std::make_unique<PinnedReader<Stream>>(std::move(keep_alive), std::move(strand), std::move(stream),
                                                           deadline, request.total_timeout);
    auto head = co_await response->read_head();
    if (!head) co_return Err(head.error());
    co_return std::unique_ptr<PinnedResponse>(std::move(response));
}

// Connects, sends the request and reads the head, on `strand`.
Task<Result<std::unique_ptr<PinnedResponse>>> send_on_strand(async::Strand strand, PinnedRequest request) {
    const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
    auto connected = co_await connect(strand, request, deadline);
    if (!connected) co_return Err(connected.error());
    if (!request.tls) {
        auto plain = co_await exchange(nullptr, std::move(strand), std::move(*connected), request, deadline);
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
    auto secured = co_await exchange(*context, std::move(strand), std::move(secure), request, deadline);
    co_return secured;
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
    // The stream's expiry closes its socket; it runs on the executor of the
    // handler of the operation it bounds, and the runtime runs handlers on
    // several threads. Every operation on the stream, its start and its end,
    // runs on the stream's own strand, the expiry with it, whichever task
    // awaits it: a close never runs beside a read or its start.
    auto strand = asio::make_strand((co_await async::current_runtime())->executor());
    co_return co_await async::await_on_strand(strand, send_on_strand(strand, std::move(request)));
}

} // namespace tovalo::platform::net
