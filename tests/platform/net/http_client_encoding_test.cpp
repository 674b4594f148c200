// Compressed response bodies: decoded whole or refused. A stream cut inside,
// one without its trailer, one whose trailer disagrees and one followed by
// more bytes never pass as a body, whatever Content-Length says.
#include "platform/net/http_client.hpp"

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
        {"gzip followed by a second stream", "gzip", gzip + gzip,
         "Invalid response body: bytes follow the end of its gzip stream"},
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
