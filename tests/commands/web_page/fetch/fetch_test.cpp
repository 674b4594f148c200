/*
 * Runs the page fetch against loopback HTTP servers that give scripted replies, then checks both
 * the outcome's text and the requests that reached each server, since a refusal must often come
 * before any connection. A fetch yields a response once the final head is in. The body is read in
 * a second step that takes the response by move, so status and final URL are checked first. Name
 * resolution, the address policy and trusted certificates come from test seams, which two cases
 * replace with their own. The total time limit is chosen by the fixture's constructor.
 */
#include "commands/web_page/fetch/fetch.hpp"

#include "fakes/fake_product_server/tls_front.hpp"
#include "web_fetch_fixture.hpp"
#include "support/refusing_port.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tovalo::commands::web_page::fetch {
namespace {

using tovalo::testing::LoopbackHttpServer;
using tovalo::testing::Reply;
using tovalo::testing::SeenRequest;

// The default constructor keeps the base fixture's time limit; the other lets a derived fixture
// choose one.
class GuardedFetch : public tovalo::testing::WebFetchTest {
protected:
    GuardedFetch() = default;
    explicit GuardedFetch(std::chrono::milliseconds total_timeout) : WebFetchTest(total_timeout) {}

    // Runs the whole fetch, redirects included, to its end. The URL must parse, because its value
    // is dereferenced right after the check.
    Result<WebPageResponse> get(const std::string& url) {
        auto parsed = platform::url::parse(url);
        EXPECT_TRUE(parsed) << url;
        return await(fetch_web_page_response(*parsed, std::string(kPageAccept)));
    }
    // Gives "ok" for a success, so a case that expects a refusal fails with a readable mismatch
    // and error() is called only on a failed result.
    static std::string error_of(const Result<WebPageResponse>& r) { return r ? "ok" : r.error().to_string(); }
};

// "/hops/N" redirects to "/hops/N-1"; "/hops/0" answers.
Reply hops(const SeenRequest& request) {
    // Cuts off the six characters of "/hops/", so "/hops/5" gives 5. Any other target would make
    // substr or stoi throw, so servers using this handler are asked only for such paths.
    const auto n = std::stoi(request.target.substr(std::string("/hops/").size()));
    if (n == 0) return Reply::ok("arrived");
    // The Location is a bare path, which keeps every hop on the same server and so in the same
    // request count.
    return Reply::redirect(302, "/hops/" + std::to_string(n - 1));
}

// Starting at /hops/N takes N redirects and N + 1 requests to arrive, so 5 is the last start that
// succeeds.
TEST_F(GuardedFetch, FollowsFiveRedirectsButNotSix) {
    LoopbackHttpServer server(hops);
    auto five = get(site(server, "/hops/5"));
    ASSERT_TRUE(five) << error_of(five);
    EXPECT_EQ(five->status(), 200);
    EXPECT_EQ(five->final_url(), site(server, "/hops/0"));
    // The targets are 5, 4, 3, 2, 1 and 0: five redirects and the answer.
    EXPECT_EQ(server.requests().size(), 6u);

    // A fresh server starts its request count from zero.
    LoopbackHttpServer again(hops);
    EXPECT_EQ(error_of(get(site(again, "/hops/6"))), "Invalid response: Page redirected too many times.");
    // Here 6, 5, 4, 3, 2 and 1 are requested. The reply to /hops/1 is the sixth redirect, so the
    // fetch stops there and /hops/0 is never asked for.
    EXPECT_EQ(again.requests().size(), 6u);
}

TEST_F(GuardedFetch, ValidatesEveryRedirectTarget) {
    // Exists only to show that nothing connects to it: its request list must stay empty after the
    // redirect that names it.
    LoopbackHttpServer target({Reply::ok("never")});
    const std::string loopback = target.url("/x");
    // Each path gives one kind of redirect, so a single server covers all the cases below. The
    // first request always passes, which means that each refusal comes from judging the redirect.
    LoopbackHttpServer server([&loopback](const SeenRequest& request) {
        if (request.target == "/to-loopback") return Reply::redirect(302, loopback);
        if (request.target == "/to-file") return Reply::redirect(301, "file:///etc/passwd");
        if (request.target == "/to-mixed") return Reply::redirect(307, "http://mixed.test/");
        // A 300 and a 304 count as redirects too, so without a Location they end in an error and
        // are not returned as pages.
        if (request.target == "/no-location") return Reply::status(300);
        if (request.target == "/not-modified") return Reply::raw("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
        // The space in the host makes the target unparsable. That is reported as an invalid
        // response, while a target that parses but is not allowed is an invalid argument.
        if (request.target == "/bad-location") return Reply::redirect(302, "http://exa mple.com/");
        return Reply::status(404, "missing");
    });
    EXPECT_EQ(error_of(get(site(server, "/to-loopback"))), "Invalid argument: Local network hosts cannot be previewed.");
    EXPECT_TRUE(target.requests().empty());
    EXPECT_EQ(error_of(get(site(server, "/to-file"))), "Invalid argument: Only http and https URLs can be previewed.");
    EXPECT_EQ(error_of(get(site(server, "/to-mixed"))), "Invalid argument: Local network hosts cannot be previewed.");
    EXPECT_EQ(error_of(get(site(server, "/no-location"))), "Invalid response: Redirect missing Location header.");
    EXPECT_EQ(error_of(get(site(server, "/not-modified"))), "Invalid response: Redirect missing Location header.");
    EXPECT_EQ(error_of(get(site(server, "/bad-location"))), "Invalid response: Redirect target is invalid.");
    // A 404 is the caller's to judge.
    auto missing = get(site(server, "/other"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status(), 404);
}

TEST_F(GuardedFetch, AbsolutePathLocationKeepsSchemeHostAndPort) {
    // A Location that starts with a slash replaces the whole path: /a/b becomes /c/d, not /a/c/d.
    LoopbackHttpServer server({Reply::redirect(302, "/c/d?e=1#frag"), Reply::ok("there")});
    auto response = get(site(server, "/a/b"));
    ASSERT_TRUE(response) << error_of(response);
    // The final URL keeps the fragment, but the request line below must not carry it, as HTTP does
    // not send fragments to the server.
    EXPECT_EQ(response->final_url(), site(server, "/c/d?e=1#frag"));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/c/d?e=1");
}

TEST_F(GuardedFetch, SendsItsFixedHeadersToThePinnedHost) {
    LoopbackHttpServer server({Reply::ok("hi")});
    auto response = get(site(server, "/page"));
    ASSERT_TRUE(response) << error_of(response);
    const auto seen = server.requests().at(0);
    // The connection goes to a loopback address, yet Host must name the site from the URL, with
    // the port because it is not the default one.
    EXPECT_EQ(seen.header("Host"), "site.test:" + std::to_string(server.port()));
    EXPECT_EQ(seen.header("Accept"), std::string(kPageAccept));
    // Asks for an uncompressed body, since the reader refuses one coded with gzip.
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen.header("User-Agent"), "Tovalo desktop web markdown preview");
}

// One address that is not allowed refuses the whole host, even when others would pass. A host with
// no address gets its own message.
TEST_F(GuardedFetch, RefusesHostsWithAnyPrivateAnswerOrNone) {
    LoopbackHttpServer server({Reply::ok("never")});
    EXPECT_EQ(error_of(get(site(server, "/", "mixed.test"))), "Invalid argument: Local network hosts cannot be previewed.");
    EXPECT_EQ(error_of(get(site(server, "/", "nowhere.test"))), "Invalid argument: URL host did not resolve to an address.");
    // Both refusals happen before connecting, so the server sees nothing.
    EXPECT_TRUE(server.requests().empty());
}

// Ignores the host and port it is given. The public address comes first, so a check that looked
// only at the first answer would wrongly accept the host.
Result<std::vector<platform::url::IpAddress>> public_and_private(const std::string&, std::uint16_t) {
    return std::vector{*platform::url::parse_ip_literal("8.8.8.8"), *platform::url::parse_ip_literal("192.168.1.1")};
}

TEST_F(GuardedFetch, OnePrivateAnswerRefusesAPublicHostUnderTheRealRules) {
    // Pairs the resolver above with validate_public_ip, so the refusal comes from that rule and
    // not from the looser policy that lets other cases reach loopback.
    security::validation::ScopedFetchTestSeams real_policy(
        security::validation::FetchSeams{&public_and_private, &security::validation::validate_public_ip});
    auto addresses = await(security::validation::resolve_public_socket_addresses(*platform::url::parse("https://example.org/")));
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().to_string(), "Invalid argument: Local network hosts cannot be previewed.");
    // IP literals are judged without any lookup.
    auto literal = await(security::validation::resolve_public_socket_addresses(*platform::url::parse("http://[2001:db8::1]:8080/")));
    ASSERT_TRUE(literal);
    // The stub resolver would have returned two addresses and caused a refusal, so a single entry
    // equal to the literal shows it was not asked. The port is taken from the URL.
    ASSERT_EQ(literal->size(), 1u);
    EXPECT_EQ(literal->front().ip.to_string(), "2001:db8::1");
    EXPECT_EQ(literal->front().port, 8080);
}

// The reader judges every head it reads, whichever command asked: a body is
// handed over only with identity content coding and at most one level of
// chunked framing, and a field line is a name right before its colon.
TEST_F(GuardedFetch, TheReaderHandsOverOnlyBodiesItCanRead) {
    // One response head and what must come of it. The fields are raw header lines, each ending in
    // CRLF, placed as they are between the status line and Connection.
    struct Case {
        std::string fields;
        // The refusal, or empty when the body is read as it came.
        std::string refusal;
        // Picks the body wrapped in a second chunked layer, so that the bytes sent match a head
        // that names chunked twice.
        bool framed_twice = false;
    };
    // The accepted cases show that identity matches in any letter case, that spaces around it are
    // dropped, and that empty list elements count for nothing. The refusal names only the
    // offending coding, so "identity, gzip" is reported as gzip.
    const std::string gzip = "Invalid response: Unsupported page content encoding: gzip";
    // Two separate lines, gzip and then chunked, are reported just like one line holding both: the
    // values are joined in order.
    const std::string gzip_chunked = "Invalid response: Unsupported page transfer encoding: gzip, chunked";
    const std::string chunked_twice = "Invalid response: Unsupported page transfer encoding: chunked, chunked";
    // Each case appends the quoted field name. The X-Note case shows that the rule holds for any
    // field, not only for those that frame the body.
    const std::string spaced =
        "Network error: Failed to fetch page: Invalid response head: white space before the colon of field ";
    // Every line of a coding field counts: the first one alone let a body
    // coded gzip through as text.
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\n", ""},
        {"Content-Encoding: Identity \r\nTransfer-Encoding: chunked\r\n", ""},
        {"Content-Encoding: \r\nTransfer-Encoding: chunked\r\n", ""},
        {"Content-Encoding: identity\r\nContent-Encoding: identity, \r\nTransfer-Encoding: chunked\r\n", ""},
        {"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", gzip},
        {"Content-Encoding: identity\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", gzip},
        {"Content-Encoding: identity, gzip\r\nTransfer-Encoding: chunked\r\n", gzip},
        {"Content-Encoding: \r\ncontent-encoding: gzip\r\nTransfer-Encoding: chunked\r\n", gzip},
        // A body with a transfer coding before the framing was read still
        // coded, and one framed twice with the inner framing as its text.
        {"Transfer-Encoding: gzip, chunked\r\n", gzip_chunked},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", gzip_chunked},
        {"Transfer-Encoding: chunked, chunked\r\n", chunked_twice, true},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "Network error: Failed to fetch page: Invalid response head: Transfer-Encoding \"chunked\" after a "
         "Transfer-Encoding that ends in chunked",
         true},
        {"Transfer-Encoding : chunked\r\n", spaced + "\"Transfer-Encoding\""},
        {"Transfer-Encoding\t: chunked\r\n", spaced + "\"Transfer-Encoding\""},
        {"Transfer-Encoding: chunked\r\nX-Note : a\r\n", spaced + "\"X-Note\""},
    };
    // A chunk of one byte, x, then the zero-length chunk and the blank line that end the body.
    const std::string once = "1\r\nx\r\n0\r\n\r\n";
    // The inner body is 11 bytes long, so the outer chunk size is written in hexadecimal as b.
    // Undoing one layer would leave the inner framing as text.
    const std::string twice = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", once.size(), once);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        LoopbackHttpServer server({Reply::raw("HTTP/1.1 200 OK\r\n" + c.fields + "Connection: close\r\n\r\n" +
                                              (c.framed_twice ? twice : once))});
        auto response = get(site(server, "/"));
        if (!c.refusal.empty()) {
            EXPECT_EQ(error_of(response), c.refusal);
            continue;
        }
        ASSERT_TRUE(response) << error_of(response);
        // The separate content coding check must agree with the reader on every head that the
        // reader accepts.
        EXPECT_TRUE(validate_web_page_content_encoding(*response));
        auto body = await(response_body::read_response_bytes_limited(std::move(*response), 100));
        // Compares the body or else the error text with "x", so a failed read shows its reason in
        // the test output.
        EXPECT_EQ(body ? *body : body.error().to_string(), "x");
    }
}

// A redirect is followed by its Location, whatever codings its unread body
// names; reading that body is refused all the same.
TEST_F(GuardedFetch, ARedirectsCodingsRefuseOnlyItsBody) {
    const std::string coded = "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Encoding: gzip\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n";
    // The fetch must reach the second reply without reading the first one's gzip body.
    LoopbackHttpServer server({Reply::raw(coded), Reply::ok("arrived")});
    auto followed = get(site(server, "/"));
    ASSERT_TRUE(followed) << error_of(followed);
    EXPECT_EQ(followed->final_url(), site(server, "/there"));

    LoopbackHttpServer again({Reply::raw(coded)});
    // The client is used directly here because the full fetch would follow the redirect and never
    // hand back the 302. It is given the loopback address itself, so no lookup is needed.
    const SocketAddress loopback{*platform::url::parse_ip_literal("127.0.0.1"), static_cast<std::uint16_t>(again.port())};
    auto client = build_web_page_client("site.test", {loopback});
    ASSERT_TRUE(client) << client.error().to_string();
    auto redirect = await(client->get(*platform::url::parse(site(again, "/")), "*/*"));
    ASSERT_TRUE(redirect) << redirect.error().to_string();
    // get succeeds because only the head has been judged so far. The refusal appears when the
    // first piece of the body is asked for.
    auto body = await((*redirect)->next_chunk());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), "Invalid response: Unsupported page content encoding: gzip");
}

// The request's own limit runs on the wall clock, where two 8 MiB bodies
// read by the sanitized build on a loaded machine can take it up: that limit
// is not what the case measures, so it gets one no load reaches.
class GuardedFetchOfLargeBodies : public GuardedFetch {
protected:
    GuardedFetchOfLargeBodies() : GuardedFetch(std::chrono::minutes(10)) {}
};

TEST_F(GuardedFetchOfLargeBodies, BoundsTheBodyItReads) {
    constexpr std::uint64_t kLimit = 8'388'608;
    // The limit is inclusive: exactly 8388608 bytes must pass and one byte more must fail.
    for (std::uint64_t size : {kLimit, kLimit + 1}) {
        // Chunked, so that no declared length warns the reader.
        std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // Two chunks, neither above the limit alone, so the reader has to add up what it has
        // received. For the larger size they are 4194304 and 4194305 bytes.
        const std::string chunk(size / 2, 'a');
        for (const auto& piece : {chunk, std::string(size - chunk.size(), 'b')}) {
            reply += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        }
        reply += "0\r\n\r\n";
        LoopbackHttpServer server({Reply::raw(reply)});
        auto response = get(site(server, "/big"));
        ASSERT_TRUE(response) << error_of(response);
        auto body = await(response_body::read_response_bytes_limited(std::move(*response), kLimit));
        if (size == kLimit) {
            ASSERT_TRUE(body) << body.error().to_string();
            EXPECT_EQ(body->size(), kLimit);
        } else {
            ASSERT_FALSE(body);
            // The message can only say "more than" the limit, as a chunked reply never states its
            // full length.
            EXPECT_EQ(body.error().to_string(), "Invalid response: Content is too large to preview: more than 8388608 bytes");
        }
    }
}

// A listener on 127.0.0.1 that writes `bytes` to its first connection at once
// and closes it, whatever the client sends.
class BlurtingListener {
public:
    explicit BlurtingListener(std::string bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one on bind, and getsockname reads it
        // back into the same structure before the thread starts.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread gets its own copy of the descriptor and takes over the bytes, so it does not
        // touch the object's members. It serves one connection and ends.
        thread_ = std::thread([fd = fd_, bytes = std::move(bytes)] {
            const int client = ::accept(fd, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before a client has come.
            if (client < 0) return;
            (void)!::write(client, bytes.data(), bytes.size());
            ::close(client);
        });
    }
    // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
    // only then is the descriptor closed, so its number cannot be reused while the thread holds
    // it.
    ~BlurtingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(GuardedFetch, ReportsTransportFailures) {
    // A TLS handshake answered in plain HTTP.
    BlurtingListener plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const auto tls = get("https://site.test:" + std::to_string(plain.port()) + "/");
    // Only the prefix is compared, because the rest is the TLS library's own wording.
    EXPECT_TRUE(error_of(tls).starts_with("Network error: Failed to fetch page: ")) << error_of(tls);
    const tovalo::testing::RefusingLoopbackPort refusing;
    const auto refused = get("http://site.test:" + std::to_string(refusing.port()) + "/");
    EXPECT_EQ(error_of(refused), "Network error: Failed to fetch page: Connection refused");
}

// Over TLS the page's certificate is checked as a browser would: issued by an
// authority the program trusts, for the link's host, and in its validity.
TEST_F(GuardedFetch, ChecksTheCertificateOfAnHttpsPage) {
    using tovalo::testing::TlsCertificateSpec;
    using tovalo::testing::TlsFront;
    // Declared before the certificates and servers that hold its address, so it outlives them.
    tovalo::testing::TestCertificateAuthority authority;
    // One request is expected. The second reply is there so that a wrongly accepted certificate
    // would fetch the page and show up in the count below.
    LoopbackHttpServer page({Reply::ok("secret page"), Reply::ok("secret page")});
    namespace validation = security::validation;
    // Adds the test authority to what the fetch trusts, while names still resolve to loopback and
    // loopback is allowed.
    validation::ScopedFetchTestSeams trusting(validation::FetchSeams{
        &tovalo::testing::test_resolver, &validation::loopback_allowed_policy, std::chrono::seconds(10),
        authority.certificate_pem()});
    // The link's host is site.test for every front, so the certificate's name is the only thing
    // that can cause a host mismatch.
    const auto fetch = [&](const TlsFront& front) {
        return get("https://site.test:" + std::to_string(front.port()) + "/page");
    };

    // The two durations are offsets from now, giving a validity from an hour ago to a day ahead.
    const TlsFront trusted(page.port(),
                           TlsCertificateSpec{{"DNS:site.test"}, std::chrono::hours(-1), std::chrono::hours(24), &authority});
    auto fetched = fetch(trusted);
    ASSERT_TRUE(fetched) << error_of(fetched);
    EXPECT_EQ(fetched->status(), 200);
    auto body = await(response_body::read_response_bytes_limited(std::move(*fetched), 1000));
    EXPECT_EQ(body.value_or("failed"), "secret page");

    struct Case {
        const char* name;
        TlsCertificateSpec certificate;
        int reason; // the certificate check's own error
    };
    // Each entry differs from the trusted certificate in one property: its name, its validity or
    // its issuer. A null authority makes it self-signed.
    const Case refused[] = {
        {"another host's", {{"DNS:other.test"}, std::chrono::hours(-1), std::chrono::hours(24), &authority},
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"expired", {{"DNS:site.test"}, std::chrono::hours(-48), std::chrono::hours(-24), &authority},
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"self-signed", {{"DNS:site.test"}, std::chrono::hours(-1), std::chrono::hours(24), nullptr},
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const TlsFront front(page.port(), c.certificate);
        // The reason text is taken from OpenSSL, so the test does not depend on the wording of the
        // installed library.
        EXPECT_EQ(error_of(fetch(front)), std::string("Network error: Failed to fetch page: certificate verify failed: ") +
                                              X509_verify_cert_error_string(c.reason));
    }
    // Only the trusted certificate's request reached the page.
    EXPECT_EQ(page.requests().size(), 1u);
}

// Half a second is short enough to run out in a test, and the error texts below quote it.
class StalledFetch : public tovalo::testing::WebFetchTest {
protected:
    StalledFetch() : WebFetchTest(std::chrono::milliseconds(500)) {}
};

TEST_F(StalledFetch, TotalTimeOutCoversTheHeadAndTheBody) {
    LoopbackHttpServer silent({Reply::silent()});
    auto head = await(fetch_web_page_response(*platform::url::parse(site(silent, "/")), "*/*"));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().to_string(), "Network error: Failed to fetch page: request timed out after 500 ms");

    // Declares 100 bytes but sends the 7 of "partial", so the reader is left waiting for 93 more.
    auto stalled = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    // The connection must stay open: closing it would end the body early, and the read would fail
    // for that reason before the limit ran out.
    stalled.hold_open = true;
    LoopbackHttpServer slow({stalled});
    auto response = await(fetch_web_page_response(*platform::url::parse(site(slow, "/")), "*/*"));
    // The head arrives in time, so the fetch itself succeeds. The limit goes on into the body
    // read, whose error says "read content" where the first case says "fetch page".
    ASSERT_TRUE(response) << response.error().to_string();
    auto body = await(response_body::read_response_bytes_limited(std::move(*response), 1000));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), "Network error: Failed to read content: request timed out after 500 ms");
}

} // namespace
} // namespace tovalo::commands::web_page::fetch
