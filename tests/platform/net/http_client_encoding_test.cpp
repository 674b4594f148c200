// Compressed response bodies: decoded whole or refused. A stream cut inside,
// one without its trailer, one whose trailer disagrees and one followed by
// more bytes never pass as a body, whatever Content-Length says.
#include "platform/net/http_client.hpp"

#include "platform/net/body_decoder.hpp"
#include "support/loopback_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace tovalo::platform::net {
namespace {

using testing::LoopbackHttpServer;
using testing::Reply;

std::shared_ptr<HttpClient> encoding_test_client() {
    auto made = HttpClient::create();
    EXPECT_TRUE(made);
    return *made;
}

// About 52 KB of text that compresses to about a fifth: words picked by a
// fixed linear congruential sequence.
std::string encoding_test_text() {
    static const char* const words[] = {"alpha", "branch", "commit", "delta", "edit",  "file",  "graph",  "hash",
                                        "index", "join",   "kernel", "line",  "merge", "node",  "origin", "patch"};
    std::string text;
    std::uint32_t state = 12345;
    while (text.size() < 52'800) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 16];
        text += (state >> 8) % 7 == 0 ? '\n' : ' ';
    }
    return text;
}

enum class Wrapper { Gzip, Zlib, Raw };

std::string encoding_test_compress(std::string_view text, Wrapper wrapper) {
    z_stream z{};
    const int bits = wrapper == Wrapper::Gzip ? MAX_WBITS + 16 : wrapper == Wrapper::Zlib ? MAX_WBITS : -MAX_WBITS;
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The whole answer with Content-Length equal to the bytes sent: only the
// stream itself can tell that something is missing.
Reply encoding_test_reply(std::string_view coding, std::string_view body) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!coding.empty()) head += fmt::format("Content-Encoding: {}\r\n", coding);
    return Reply::raw(
        fmt::format("{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", head, body.size(), body));
}

TEST(HttpClientContentEncoding, OnlyAWholeStreamIsABody) {
    const std::string text = encoding_test_text();
    const std::string gzip = encoding_test_compress(text, Wrapper::Gzip);
    const std::string zlib = encoding_test_compress(text, Wrapper::Zlib);
    const std::string raw = encoding_test_compress(text, Wrapper::Raw);
    ASSERT_GT(gzip.size(), 8'000u);
    ASSERT_LT(gzip.size(), text.size() / 3);
    std::string bad_crc = gzip;
    bad_crc[bad_crc.size() - 6] ^= 0x01; // inside the CRC-32 of the trailer
    std::string bad_length = gzip;
    bad_length[bad_length.size() - 1] ^= 0x01; // the length of the trailer

    const std::string cut_gzip = "Incomplete response: the body ended inside its gzip stream";
    const std::string cut_deflate = "Incomplete response: the body ended inside its deflate stream";
    struct Case {
        std::string name;
        std::string coding;
        std::string body;
        std::string error; // empty: the decoded body is `text`
    };
    const std::vector<Case> cases = {
        {"whole gzip", "gzip", gzip, ""},
        {"whole x-gzip", "x-gzip", gzip, ""},
        {"whole zlib deflate", "deflate", zlib, ""},
        {"whole raw deflate", "Deflate", raw, ""},
        {"identity", "identity", text, ""},
        {"none", "", text, ""},
        {"gzip cut in half", "gzip", gzip.substr(0, gzip.size() / 2), cut_gzip},
        {"gzip header only", "gzip", gzip.substr(0, 10), cut_gzip},
        {"two bytes of gzip", "gzip", gzip.substr(0, 2), cut_gzip},
        {"twenty bytes of gzip", "gzip", gzip.substr(0, 20), cut_gzip},
        {"gzip without its trailer", "gzip", gzip.substr(0, gzip.size() - 8), cut_gzip},
        {"gzip with half its trailer", "gzip", gzip.substr(0, gzip.size() - 4), cut_gzip},
        {"gzip with a wrong CRC", "gzip", bad_crc,
         "Invalid response body: the gzip stream is corrupt (incorrect data check)"},
        {"gzip with a wrong length", "gzip", bad_length,
         "Invalid response body: the gzip stream is corrupt (incorrect length check)"},
        {"gzip followed by more bytes", "gzip", gzip + "padding",
         "Invalid response body: bytes follow the end of its gzip stream"},
        {"gzip followed by a cut second member", "gzip", gzip + gzip.substr(0, 30), cut_gzip},
        {"gzip followed by one byte of a second member", "gzip", gzip + gzip.substr(0, 1), cut_gzip},
        {"zlib deflate cut short", "deflate", zlib.substr(0, zlib.size() - 4), cut_deflate},
        {"raw deflate cut short", "deflate", raw.substr(0, raw.size() / 3), cut_deflate},
        {"one byte of deflate", "deflate", raw.substr(0, 1), cut_deflate},
        {"raw deflate followed by more bytes", "deflate", raw + "x",
         "Invalid response body: bytes follow the end of its deflate stream"},
        {"not gzip at all", "gzip", "this is plain text, not a gzip stream",
         "Invalid response body: the gzip stream is corrupt (incorrect header check)"},
        {"a coding never offered", "br", "x",
         "Unsupported Content-Encoding \"br\": only gzip and deflate are read"},
        {"stacked codings", "gzip, gzip", gzip,
         "Unsupported Content-Encoding \"gzip, gzip\": only gzip and deflate are read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server({encoding_test_reply(c.coding, c.body)});
        auto outcome = encoding_test_client()->send_classified(HttpRequest::get(server.url("/body")));
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
            EXPECT_EQ(outcome.result->status, 200);
            EXPECT_EQ(outcome.result->body, text);
            continue;
        }
        ASSERT_FALSE(outcome.result) << "answered " << outcome.result->status << " with "
                                     << outcome.result->body.size() << " bytes";
        EXPECT_EQ(outcome.result.error().kind(), ErrorKind::HttpError);
        EXPECT_TRUE(outcome.result.error().detail().starts_with(c.error)) << outcome.result.error().detail();
        // After the head: callers that tell a cut body from no answer see its status.
        EXPECT_EQ(outcome.status_before_failure, 200);
        EXPECT_EQ(outcome.failure, TransportFailure::Other);
    }
    // The offer names exactly what is read.
    LoopbackHttpServer server({Reply::ok("x")});
    ASSERT_TRUE(encoding_test_client()->send(HttpRequest::get(server.url("/"))));
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip, deflate");
}

// A gzip body may be several members one after another (RFC 1952), each
// with its own trailer; the decoded body is all of them in turn, however the
// bytes are cut into pieces.
TEST(HttpClientContentEncoding, GzipMembersFollowOneAnother) {
    const std::string text = encoding_test_text();
    const std::string first = text.substr(0, 20'000), second = text.substr(20'000);
    const std::string members = encoding_test_compress(first, Wrapper::Gzip) + encoding_test_compress(second, Wrapper::Gzip) +
                                encoding_test_compress("", Wrapper::Gzip);
    LoopbackHttpServer server({encoding_test_reply("gzip", members)});
    auto answer = encoding_test_client()->send(HttpRequest::get(server.url("/")));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->body, text);

    // The pieces the network hands over may end anywhere, one byte after a
    // member's trailer too.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto made = BodyDecoder::for_content_encoding("gzip");
        ASSERT_TRUE(made && *made);
        auto& decoder = *made;
        std::string decoded;
        const BodyDecoder::Output keep = [&](std::string_view bytes) -> Result<void> {
            decoded.append(bytes);
            return {};
        };
        for (std::size_t at = 0; at < members.size(); at += piece)
            ASSERT_TRUE(decoder->feed(std::string_view(members).substr(at, piece), keep));
        EXPECT_TRUE(decoder->finish());
        EXPECT_EQ(decoded, text);
    }
}

// Field lines of one name form one list (RFC 9110, section 5.3), and a
// folded line continues the value before it: every coding the head names is
// undone, or the answer is refused. None is answered with its body still
// coded.
TEST(HttpClientContentEncoding, EveryLineOfACodingFieldCounts) {
    const std::string text = encoding_test_text();
    const std::string gzip = encoding_test_compress(text, Wrapper::Gzip);
    const std::string gzip_twice = encoding_test_compress(gzip, Wrapper::Gzip);
    const std::string zlib_then_gzip = encoding_test_compress(encoding_test_compress(text, Wrapper::Zlib), Wrapper::Gzip);
    const auto chunked = [](std::string_view body) {
        return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    };
    const auto answer = [](std::string_view head_lines, std::string_view body, bool framed_by_length = true) {
        return Reply::raw(fmt::format("HTTP/1.1 200 OK\r\n{}{}Connection: close\r\n\r\n{}", head_lines,
                                      framed_by_length ? fmt::format("Content-Length: {}\r\n", body.size()) : "",
                                      body));
    };
    const std::string stacked = "Unsupported Content-Encoding ";
    struct Case {
        std::string name;
        Reply reply;
        std::string error; // empty: the decoded body is `text`
    };
    const std::vector<Case> cases = {
        {"gzip on two lines", answer("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gzip_twice),
         stacked + "\"gzip, gzip\": only gzip and deflate are read"},
        {"deflate, then gzip on another line",
         answer("Content-Encoding: deflate\r\nContent-Encoding: gzip\r\n", zlib_then_gzip),
         stacked + "\"deflate, gzip\": only gzip and deflate are read"},
        {"gzip, then identity", answer("Content-Encoding: gzip\r\nContent-Encoding: identity\r\n", gzip), ""},
        {"gzip, then an empty line", answer("Content-Encoding: gzip\r\nContent-Encoding:\r\n", gzip), ""},
        {"identity, then gzip", answer("Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", gzip), ""},
        {"identity folded with gzip", answer("Content-Encoding: identity\r\n gzip\r\n", gzip),
         stacked + "\"identity gzip\": only gzip and deflate are read"},
        {"gzip folded with a tab", answer("Content-Encoding:\r\n\tgzip\r\n", gzip), ""},
        {"chunked", answer("Transfer-Encoding: chunked\r\n", chunked(text), false), ""},
        {"chunked and gzip coded", answer("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked(gzip), false),
         ""},
        {"a gzip transfer coding", answer("Transfer-Encoding: gzip, chunked\r\n", chunked(gzip), false),
         "Unsupported Transfer-Encoding \"gzip, chunked\": only chunked is read"},
        {"a gzip transfer coding on a line of its own",
         answer("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked(gzip), false),
         "Unsupported Transfer-Encoding \"gzip, chunked\": only chunked is read"},
        // One level of framing is undone: the inner one would be the body.
        {"chunked twice", answer("Transfer-Encoding: chunked, chunked\r\n", chunked(chunked(text)), false),
         "Unsupported Transfer-Encoding \"chunked, chunked\": only chunked is read"},
        {"chunked on two lines",
         answer("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked(chunked(text)), false),
         "Unsupported Transfer-Encoding \"chunked, chunked\": only chunked is read"},
        {"chunked with an empty list element", answer("Transfer-Encoding: , chunked\r\n", chunked(text), false), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server({c.reply});
        auto outcome = encoding_test_client()->send_classified(HttpRequest::get(server.url("/")));
        if (c.error.empty()) {
            if (!outcome.result) ADD_FAILURE() << outcome.result.error().to_string();
            else EXPECT_EQ(outcome.result->body, text);
            continue;
        }
        if (outcome.result) {
            ADD_FAILURE() << "answered " << outcome.result->status << " with " << outcome.result->body.size()
                          << " bytes";
            continue;
        }
        EXPECT_EQ(outcome.result.error().detail(), c.error);
        EXPECT_EQ(outcome.status_before_failure, 200);
    }
}

// A HEAD, 204 or 304 answer has no body to decode, whatever coding it names.
TEST(HttpClientContentEncoding, AnAnswerWithoutABodyNamesAnyCoding) {
    struct Case {
        std::string method;
        int status;
    };
    for (const auto& c : {Case{"GET", 204}, Case{"GET", 304}, Case{"HEAD", 200}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
        const std::string length = c.method == "HEAD" ? "Content-Length: 120\r\n" : "";
        LoopbackHttpServer server({Reply::raw(fmt::format(
            "HTTP/1.1 {} Whatever\r\nContent-Encoding: br\r\nTransfer-Encoding: gzip\r\n{}Connection: close\r\n\r\n",
            c.status, length))});
        auto request = HttpRequest::get(server.url("/"));
        request.method = c.method;
        auto answer = encoding_test_client()->send(request);
        if (!answer) {
            ADD_FAILURE() << answer.error().to_string();
            continue;
        }
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, "");
    }
}

TEST(HttpClientContentEncoding, LimitsAndSinksCountDecodedBytes) {
    const std::string text = encoding_test_text();
    const std::string gzip = encoding_test_compress(text, Wrapper::Gzip);
    // Streamed: the sink gets the decoded bytes, and a cut stream still fails
    // once its end is missed.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut");
        LoopbackHttpServer server({encoding_test_reply("gzip", whole ? gzip : gzip.substr(0, gzip.size() - 1))});
        std::string got;
        auto streamed = encoding_test_client()->send_streaming(HttpRequest::get(server.url("/")),
                                                               [&](std::string_view piece) -> Result<void> {
                                                                   got.append(piece);
                                                                   return {};
                                                               });
        EXPECT_EQ(streamed.has_value(), whole);
        if (whole) EXPECT_EQ(got, text);
        if (!whole) EXPECT_LE(got.size(), text.size());
    }
    // The caller's limit holds on the decoded size, exactly.
    for (const auto& [limit, passes] : {std::pair{text.size(), true}, std::pair{text.size() - 1, false}}) {
        LoopbackHttpServer server({encoding_test_reply("gzip", gzip)});
        auto request = HttpRequest::get(server.url("/"));
        request.max_body_bytes = limit;
        auto answer = encoding_test_client()->send(request);
        EXPECT_EQ(answer.has_value(), passes) << limit;
        if (!answer)
            EXPECT_EQ(answer.error().detail(), fmt::format("Response body exceeds the limit of {} bytes", limit));
    }
    // A caller's own Accept-Encoding is sent instead of the offer.
    LoopbackHttpServer server({Reply::ok("plain")});
    auto request = HttpRequest::get(server.url("/"));
    request.header("Accept-Encoding", "identity");
    ASSERT_TRUE(encoding_test_client()->send(request));
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity");
    std::size_t offers = 0;
    for (const auto& [name, value] : seen.headers) offers += name == "Accept-Encoding" ? 1 : 0;
    EXPECT_EQ(offers, 1u);
}

} // namespace
} // namespace tovalo::platform::net
