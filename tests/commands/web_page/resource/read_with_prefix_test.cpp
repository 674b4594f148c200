/*
 * Reads canned replies from a loopback server through read_with_prefix, to check that one limit
 * covers the bytes already held and the rest of the body together.
 */
#include "commands/web_page/resource/resource.hpp"

#include "../fetch/web_fetch_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tovalo::commands::web_page::resource {
namespace {

using tovalo::testing::LoopbackHttpServer;
using tovalo::testing::Reply;

class ReadWithPrefix : public tovalo::testing::WebFetchTest {
protected:
    // The server is a local, so it outlives both awaits; the body may still be arriving during the
    // second.
    Result<std::string> read(Reply reply, std::string prefix, std::uint64_t limit) {
        LoopbackHttpServer server({std::move(reply)});
        auto response = await(fetch::fetch_web_page_response(*platform::url::parse(site(server, "/")), "*/*"));
        EXPECT_TRUE(response);
        return await(read_with_prefix(std::move(*response), std::move(prefix), limit));
    }
    // A chunked reply announces no total length, so an excess shows only while reading. The chunk
    // size is written in hex: 312 bytes become "138".
    static Reply chunked(std::string body) {
        return Reply::raw(fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                      body.size(), body));
    }
};

TEST_F(ReadWithPrefix, BoundsThePrefixAndTheRestTogether) {
    const std::string too_large = "Invalid response: Content is too large to preview.";
    // The prefix alone, 600 bytes, is already over 512.
    auto long_prefix = read(chunked("x"), std::string(600, 'p'), 512);
    ASSERT_FALSE(long_prefix);
    EXPECT_EQ(long_prefix.error().to_string(), too_large);

    auto declared = read(Reply::status(200, std::string(513, 'b')), "", 512);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().to_string(), too_large);

    // 200 + 312 is exactly 512, and the limit itself is allowed.
    auto exact = read(chunked(std::string(312, 'b')), std::string(200, 'p'), 512);
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(*exact, std::string(200, 'p') + std::string(312, 'b'));

    // The error names what was left for the body, 512 - 200 = 312, not the whole limit.
    auto one_more = read(chunked(std::string(313, 'b')), std::string(200, 'p'), 512);
    ASSERT_FALSE(one_more);
    EXPECT_EQ(one_more.error().to_string(), "Invalid response: Content is too large to preview: more than 312 bytes");
}

} // namespace
} // namespace tovalo::commands::web_page::resource
