// How a response frames its body, read by both clients from the same raw
// bytes of a loopback server: the pinned client (Beast's parser for its
// heads) and the curl client read one body, or refuse alike, naming the
// field; interim heads are set aside within the head's limit; lines may end
// by LF alone; the trailer after a chunked body frames nothing and is bounded
// as a head is, in size and by the request's time-out.
#include "platform/net/http_client.hpp"
#include "platform/net/pinned_http.hpp"

#include "platform/async/runtime.hpp"
#include "support/loopback_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tovalo::platform::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::Reply;

struct Read {
    Headers headers;
    std::string body;
};

async::Task<Result<Read>> pinned_read(int port, std::chrono::milliseconds total) {
    PinnedRequest request;
    request.host = "127.0.0.1";
    request.host_header = fmt::format("127.0.0.1:{}", port);
    request.target = "/";
    request.addresses = {SocketAddress{*url::parse_ip_literal("127.0.0.1"), static_cast<std::uint16_t>(port)}};
    request.total_timeout = total;
    auto response = co_await send_pinned(std::move(request));
    if (!response) co_return Err(response.error());
    Read read{(*response)->headers(), {}};
    for (;;) {
        auto piece = co_await (*response)->next_chunk();
        if (!piece) co_return Err(piece.error());
        if (!*piece) break;
        read.body += **piece;
    }
    co_return read;
}

// Both clients' reads of one reply, each within `total` and the time it
// took; a read that has not ended 5 s past its time-out fails the test.
struct BothReads {
    Result<Read> pinned = Err(AppError::network_error("not read"));
    Result<Read> curl = Err(AppError::http_error("not read"));
    std::chrono::milliseconds pinned_took{0};
    std::chrono::milliseconds curl_took{0};
};

BothReads read_both(const Reply& reply, std::chrono::milliseconds total = 5s) {
    BothReads both;
    {
        LoopbackHttpServer server({reply});
        const auto start = std::chrono::steady_clock::now();
        auto ended = async::block_on(async::Runtime::global(), pinned_read(server.port(), total), total + 5s,
                                     async::AtLimit::LeaveIt);
        both.pinned_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!ended) ADD_FAILURE() << "the pinned read had not ended 5 s after its time-out";
        else both.pinned = std::move(*ended);
    }
    {
        LoopbackHttpServer server({reply});
        HttpClient::Options options;
        options.request_timeout = total;
        auto client = MUST(HttpClient::create(options));
        const auto start = std::chrono::steady_clock::now();
        auto response = client->send(HttpRequest::get(server.url("/")));
        both.curl_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (response) both.curl = Read{response->headers, response->body};
        else both.curl = Err(response.error());
    }
    return both;
}

std::string outcome(const Result<Read>& read) {
    return read ? "the body " + error::debug_quote(read->body) : read.error().detail();
}

// libcurl's read cut by a time-out of `bound`: "Operation timed out after N
// milliseconds …". It counts N from the transfer's own start, a little after
// the start its bound is counted from, so a busy machine may see a few
// milliseconds less than the bound. It reads its own clock (the raw monotonic
// one, which the system's rate corrections do not slew) and truncates, so it
// may stand a millisecond past what the read took by this one, never more. A
// figure below half the bound would be no time-out of this bound.
void expect_curl_timed_out(const BothReads& both, std::chrono::milliseconds bound) {
    const std::string text = outcome(both.curl);
    constexpr std::string_view kLead = "Operation timed out after ";
    ASSERT_TRUE(text.starts_with(kLead)) << text;
    const auto digits_end = text.find(' ', kLead.size());
    ASSERT_NE(digits_end, std::string::npos) << text;
    ASSERT_EQ(text.substr(digits_end, 14), " milliseconds ") << text;
    long long figure = -1;
    const std::string digits = text.substr(kLead.size(), digits_end - kLead.size());
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), figure);
    ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) << text;
    EXPECT_GT(figure, bound.count() / 2) << text;
    EXPECT_LE(figure, both.curl_took.count() + 1) << text;
}

bool names(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

constexpr std::string_view kChunked = "3\r\nabc\r\n0\r\n\r\n";

std::string reply_bytes(std::string_view head_lines, std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}Connection: close\r\n\r\n{}", head_lines, body);
}

// `count` interim heads of 57 bytes, as a server sends them ahead of a page.
std::string early_hints(int count) {
    std::string heads;
    for (int i = 0; i < count; ++i) heads += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    return heads;
}

TEST(ResponseFraming, BothClientsReadOneBodyOrRefuseAlike) {
    const std::string folded = "Invalid response head: field \"{}\" is folded onto another line";
    const std::string not_a_length = "Invalid response head: Content-Length \"{}\" is not a length";
    const std::string cut_head = "Incomplete response: the connection closed inside the response head";
    const std::string malformed_chunks = "Malformed encoding found in chunked-encoding";
    struct Case {
        std::string name;
        std::string head_lines;
        std::string body;
        std::string error; // empty: both read "abc"
        // Where libcurl refuses the line itself, before this client sees it.
        std::string curl_error = {};
        // Sent before the final head.
        std::string interim = {};
        // The whole reply instead of a final head of `head_lines` and `body`.
        std::string raw = {};
        // A field both read so.
        std::pair<std::string, std::string> field = {};
    };
    std::string long_bare_lf_head = "HTTP/1.1 200 OK\n";
    while (long_bare_lf_head.size() < 65'400) long_bare_lf_head += "X-F: 0123456789\n";
    long_bare_lf_head += "Content-Length: 3\nConnection: close\n\nabc";
    const Case cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", std::string(kChunked), ""},
        {"a length", "Content-Length: 3\r\n", "abc", ""},
        {"a list of one length twice", "Content-Length: 3, 3\r\n", "abc", ""},
        {"two lines of one length", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", ""},
        // libcurl reads a continuation line as no line: its framing would be
        // none where the pinned client's is chunked.
        {"Transfer-Encoding folded with a space", "Transfer-Encoding:\r\n chunked\r\n", std::string(kChunked),
         fmt::format(fmt::runtime(folded), "Transfer-Encoding")},
        {"Transfer-Encoding folded with a tab", "Transfer-Encoding:\r\n\tchunked\r\n", std::string(kChunked),
         fmt::format(fmt::runtime(folded), "Transfer-Encoding")},
        {"Content-Length folded", "Content-Length: 3\r\n 3\r\n", "abc",
         fmt::format(fmt::runtime(folded), "Content-Length")},
        {"a hexadecimal length", "Content-Length: 0x3\r\n", "abc", fmt::format(fmt::runtime(not_a_length), "0x3")},
        {"a signed length", "Content-Length: +3\r\n", "abc", fmt::format(fmt::runtime(not_a_length), "+3")},
        {"a decimal fraction", "Content-Length: 3.0\r\n", "abc", fmt::format(fmt::runtime(not_a_length), "3.0")},
        {"a length and more", "Content-Length: 3 junk\r\n", "abc", fmt::format(fmt::runtime(not_a_length), "3 junk")},
        {"an empty length", "Content-Length: \r\n", "abc", fmt::format(fmt::runtime(not_a_length), ""),
         "Invalid Content-Length: value"},
        {"a length of 2^63", "Content-Length: 9223372036854775808\r\n", "abc",
         fmt::format(fmt::runtime(not_a_length), "9223372036854775808")},
        {"a length past 2^64", "Content-Length: 18446744073709551616\r\n", "abc",
         fmt::format(fmt::runtime(not_a_length), "18446744073709551616")},
        {"two lengths on two lines", "Content-Length: 3\r\nContent-Length: 2\r\n", "abc",
         "Invalid response head: Content-Length \"2\" disagrees with the length 3 given before"},
        {"two lengths in one list", "Content-Length: 3, 2\r\n", "abc",
         "Invalid response head: Content-Length \"3, 2\" disagrees with the length 3 given before"},
        {"a length beside chunked", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", std::string(kChunked),
         "Invalid response head: both Content-Length and Transfer-Encoding frame the body"},
        {"chunked beside a length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", std::string(kChunked),
         "Invalid response head: both Content-Length and Transfer-Encoding frame the body"},
        {"a space before a colon", "X-Note : a\r\nContent-Length: 3\r\n", "abc",
         "Invalid response head: white space before the colon of field \"X-Note\""},
        {"a name that is not a token", "X Note: a\r\nContent-Length: 3\r\n", "abc",
         "Invalid response head: \"X Note: a\" is not a field line"},
        // The trailer frames nothing, and is no part of the response's fields.
        {"a trailer naming framing fields", "Transfer-Encoding: chunked\r\n",
         "3\r\nabc\r\n0\r\nContent-Length: 99\r\nTransfer-Encoding: gzip\r\nX-Sum: 1\r\n\r\n", ""},
        {"a trailer line that names no field", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nno colon\r\n\r\n",
         "Invalid response trailer: \"no colon\" is not a field line", "Failed reading the chunked-encoded stream"},
        {"a field line of 110,000 bytes", fmt::format("X-Big: {}\r\nContent-Length: 3\r\n", std::string(110'000, 'a')),
         "abc", "Response head too large: over 64 KiB", "Response head too large: a line is over libcurl's limit"},
        // Interim heads come before the final one, and are set aside.
        {"a 103 Early Hints with Link fields", "Content-Length: 3\r\n", "abc", "", "",
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
         "Link: </app.js>; rel=preload; as=script\r\n\r\n"},
        {"a 100 Continue", "Content-Length: 3\r\n", "abc", "", "", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"a 102 and a 199", "Transfer-Encoding: chunked\r\n", std::string(kChunked), "", "",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 199 Odd\r\nX-Note: a\r\n\r\n"},
        {"1,000 103 heads", "Content-Length: 3\r\n", "abc", "", "", early_hints(1'000)},
        // All heads of a response count against the limit of one.
        {"6,000 103 heads", "Content-Length: 3\r\n", "abc", "Response head too large: over 64 KiB",
         "Too large response headers: 307228 > 307200", early_hints(6'000)},
        {"a 101 no request asked for", "Content-Length: 3\r\n", "abc", std::string(kUnaskedSwitchRefusal), "",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {"a lone 103", "", "", cut_head, "", "", early_hints(1)},
        {"a 103 cut inside its head", "", "", cut_head, "", "", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n"},
        // An interim response has no body: what follows its head is the next head.
        {"a 103 with a body", "Content-Length: 3\r\n", "abc",
         "Invalid response head: \"abcHTTP/1.1 200 OK\" is not a status line", "Received HTTP/0.9 when not allowed",
         "HTTP/1.1 103 Early Hints\r\nContent-Length: 3\r\n\r\nabc"},
        // A line may end by LF alone (RFC 9112, section 2.2), and a CR that
        // ends no line reads as a space.
        {"a head of LF line ends", "", "", "", "", "",
         "HTTP/1.1 200 OK\nContent-Length: 3\nConnection: close\n\nabc"},
        {"a field line ended by LF alone", "X-A: b\nContent-Length: 3\r\n", "abc", "", "", "", "", {"X-A", "b"}},
        {"a CR inside a value", "X-A: a\rb\r\nContent-Length: 3\r\n", "abc", "", "", "", "", {"X-A", "a b"}},
        {"a CR before a line's end", "X-A: a\r\r\nContent-Length: 3\r\n", "abc", "", "", "", "", {"X-A", "a"}},
        // libcurl ends a head at a line that begins with a CR.
        {"a line that begins with a CR", "X-A: a\r\n\rb: c\r\nContent-Length: 3\r\n", "abc",
         std::string(kCrStartRefusal)},
        {"a line of two CRs", "X-A: a\r\n\r\r\nContent-Length: 3\r\n", "abc", std::string(kCrStartRefusal)},
        {"an empty line before the status line", "", "", "Invalid response head: \"\" is not a status line",
         "Received HTTP/0.9 when not allowed", "\r\n", reply_bytes("Content-Length: 3\r\n", "abc")},
        // Read by the pinned client in the form its parser takes, longer than the limit.
        {"a head of LF line ends just within the limit", "", "", "", "", "", long_bare_lf_head},
        {"chunk lines ended by LF alone", "Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n", ""},
        {"a chunk size line ended by LF alone", "Transfer-Encoding: chunked\r\n", "3\nabc\r\n0\r\n\r\n", ""},
        {"a chunk ended by two CRs and an LF", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\r\n0\r\n\r\n", ""},
        {"trailer lines ended by LF alone", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-Sum: 1\n\n", ""},
        {"a chunk extension", "Transfer-Encoding: chunked\r\n", "3;name=\"a value\"\r\nabc\r\n0;last\r\n\r\n", ""},
        {"a size line with more than a size", "Transfer-Encoding: chunked\r\n", "3 more\r\nabc\r\n0\r\n\r\n", ""},
        {"a CR inside a trailer line", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-Sum: 1\r2\r\n\r\n",
         "Invalid response trailer: a line holds a CR that ends no line", malformed_chunks},
        {"a chunk longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n",
         "Invalid response body: a chunk runs on past the size its line gives", malformed_chunks},
        {"a size line without a size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n",
         "Invalid response body: chunk size line \"zz\" gives no size",
         "Illegal or missing hexadecimal sequence in chunked-encoding"},
        {"a body shorter than its length", "Content-Length: 5\r\n", "abc",
         "Incomplete response: the body ended after 3 of 5 bytes", "transfer closed with 2 bytes remaining to read"},
        {"a chunked body without its last chunk", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n",
         "Incomplete response: the body ended inside its chunked framing",
         "transfer closed with outstanding read data remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto final_head = c.raw.empty() ? reply_bytes(c.head_lines, c.body) : c.raw;
        const auto both = read_both(Reply::raw(c.interim + final_head));
        for (const auto* read : {&both.pinned, &both.curl}) {
            SCOPED_TRACE(read == &both.pinned ? "pinned client" : "curl client");
            if (c.error.empty()) {
                if (!*read) {
                    ADD_FAILURE() << read->error().to_string();
                    continue;
                }
                EXPECT_EQ((*read)->body, "abc");
                EXPECT_FALSE(names((*read)->headers, "X-Sum"));
                EXPECT_FALSE(names((*read)->headers, "Link"));
                const std::string head_lines = c.raw.empty() ? c.head_lines : c.raw.substr(0, c.raw.find("\n\n"));
                EXPECT_EQ(names((*read)->headers, "Content-Length"), head_lines.find("Content-Length") != std::string::npos);
                if (!c.field.first.empty()) {
                    const auto& headers = (*read)->headers;
                    const auto found = std::find_if(headers.begin(), headers.end(),
                                                    [&](const auto& h) { return h.first == c.field.first; });
                    EXPECT_TRUE(found != headers.end() && found->second == c.field.second)
                        << (found == headers.end() ? "none" : error::debug_quote(found->second));
                }
                continue;
            }
            EXPECT_EQ(outcome(*read), read == &both.curl && !c.curl_error.empty() ? c.curl_error : c.error);
        }
    }
}

// Chunked, with a trailer of `trailer_lines` (each ending in CRLF).
Reply with_trailer(std::string_view trailer_lines) {
    return Reply::raw(reply_bytes("Transfer-Encoding: chunked\r\n", fmt::format("3\r\nabc\r\n0\r\n{}\r\n", trailer_lines)));
}

// A field over 64 KiB made Beast's parser throw inside its read, and the
// read never ended; a trailer of any size was read whole.
TEST(ResponseFraming, TheTrailerIsBoundedAsAHeadIs) {
    {
        // libcurl holds a trailer line to 4 KiB.
        const auto both = read_both(with_trailer(fmt::format("X-Big: {}\r\n", std::string(65'000, 'a'))));
        EXPECT_EQ(outcome(both.pinned), "the body \"abc\"");
        EXPECT_EQ(outcome(both.curl), "Response trailer too large: a line is over libcurl's limit");
    }
    std::string many;
    while (many.size() < 1'000'000) many += "X-Many: 0123456789\r\n";
    const struct {
        const char* name;
        std::string trailer;
        const char* curl_error;
    } refused[] = {
        {"one field of 70,000 bytes", fmt::format("X-Big: {}\r\n", std::string(70'000, 'a')),
         "Response trailer too large: a line is over libcurl's limit"},
        {"a megabyte of short fields", many, "Response trailer too large: over 64 KiB"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto both = read_both(with_trailer(c.trailer), 3s);
        EXPECT_EQ(outcome(both.pinned), "Response trailer too large: a chunk line or the trailer is over 64 KiB");
        EXPECT_EQ(outcome(both.curl), c.curl_error);
        EXPECT_LT(both.pinned_took, 3s);
        EXPECT_LT(both.curl_took, 3s);
    }
}

// A trailer that dribbles on and never ends is cut by the request's time-out.
TEST(ResponseFraming, AnEndlessTrailerEndsWithTheTimeOut) {
    auto dribble = Reply::taken_over([](int socket, const testing::SeenRequest&) {
        const std::string head = reply_bytes("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n");
        if (::send(socket, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        // Bounded, so that the server's owner never waits long for its end.
        for (int i = 0; i < 300; ++i) {
            std::this_thread::sleep_for(10ms);
            if (::send(socket, "X-T: a\r\n", 8, MSG_NOSIGNAL) < 0) return;
        }
    });
    const auto both = read_both(dribble, 1s);
    EXPECT_EQ(outcome(both.pinned), "request timed out after 1 s");
    expect_curl_timed_out(both, 1s);
    EXPECT_LT(both.pinned_took, 2s);
    EXPECT_LT(both.curl_took, 2s);
}

// A connection closed without a byte of an answer.
TEST(ResponseFraming, BothClientsNameAnEmptyReplyAlike) {
    const auto both = read_both(Reply::drop());
    EXPECT_EQ(outcome(both.pinned), "Empty reply from server");
    EXPECT_EQ(outcome(both.curl), "Empty reply from server");
}

// Interim heads that never give way to a final one are held to the head's
// limit when they come fast, and to the request's time-out when they dribble.
TEST(ResponseFraming, EndlessInterimHeadsEndWithinTheLimits) {
    const auto hints = [](std::chrono::milliseconds pause) {
        return Reply::taken_over([pause](int socket, const testing::SeenRequest&) {
            const auto head = early_hints(1);
            // Bounded, so that the server's owner never waits long for its end.
            for (int i = 0; i < 20'000; ++i) {
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
                if (::send(socket, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
            }
        });
    };
    {
        SCOPED_TRACE("sent at once");
        const auto both = read_both(hints(0ms), 3s);
        EXPECT_EQ(outcome(both.pinned), "Response head too large: over 64 KiB");
        EXPECT_EQ(outcome(both.curl), "Too large response headers: 307228 > 307200");
        EXPECT_LT(both.pinned_took, 2s);
        EXPECT_LT(both.curl_took, 2s);
    }
    {
        SCOPED_TRACE("one every 10 ms");
        const auto both = read_both(hints(10ms), 1s);
        EXPECT_EQ(outcome(both.pinned), "request timed out after 1 s");
        expect_curl_timed_out(both, 1s);
        EXPECT_LT(both.pinned_took, 2s);
        EXPECT_LT(both.curl_took, 2s);
    }
}

} // namespace
} // namespace tovalo::platform::net
