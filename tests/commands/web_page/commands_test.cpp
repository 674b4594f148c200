// The three link preview commands as the page calls them: arguments as JSON
// through the program's dispatcher, answers as the page receives them.
#include "app/program.hpp"
#include "error/app_error.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

#include "fetch/web_fetch_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fmt/format.h>

#include <string>

namespace tovalo::commands::web_page {
namespace {

using nlohmann::json;
using tovalo::testing::LoopbackHttpServer;
using tovalo::testing::Reply;
namespace images = tovalo::testing::images;

// Runs each command along the page's own path: the arguments become JSON text, the shell passes
// them to the program's dispatcher, and the answer is read back as JSON. The pages come from a
// loopback server that each test scripts, so a test chooses the exact bytes of head and body.
// success() and failure() also check which kind of answer came.
class WebPageCommands : public tovalo::testing::WebFetchTest {
protected:
    void SetUp() override {
        shell = tovalo::testing::FakeShell::create(tmp.path() / "app");
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        // The real dispatcher, with the program's own command table, so a command that is not
        // registered there fails these tests.
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }

    // The 20 seconds are longer than the fetch's own time-out, so a slow fetch comes back as the
    // command's error and not as a missing answer.
    platform::shell::IpcAnswer call(const std::string& command, const json& args) {
        auto answer = shell->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {},
                                  std::chrono::milliseconds(20000));
        EXPECT_TRUE(answer) << command << " was not answered";
        // The missing answer is already recorded as a failure; an empty one keeps the test from
        // reading an empty optional.
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // The message of a SerializableError answer.
    std::string failure(const std::string& command, const std::string& url) {
        auto answer = call(command, {{"url", url}});
        EXPECT_FALSE(answer.ok) << answer.json;
        auto value = json::parse(answer.json);
        // A bare string comes back as dump() writes it, quotes included, so it does not pass for
        // the message of an error object.
        return value.is_object() ? value.value("message", "") : value.dump();
    }
    json success(const std::string& command, const std::string& url) {
        auto answer = call(command, {{"url", url}});
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }

    // Copies by range, so that zero bytes inside an image do not cut the string short.
    static std::string bytes(const images::Bytes& b) { return std::string(b.begin(), b.end()); }
    // The type goes into the header line as given, so a test can pass bytes that are no proper
    // header value.
    static Reply with_type(std::string_view type, std::string_view body) {
        return Reply::status(200, body, fmt::format("Content-Type: {}\r\n", type));
    }

    // Declared before the shell and so destroyed after it: the directory outlives the shell that
    // was created inside it.
    tovalo::testing::TempDir tmp;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
};

constexpr auto kHtml = "chat_fetch_web_page_html_command";
constexpr auto kImage = "chat_fetch_web_page_image_command";
constexpr auto kResource = "chat_fetch_web_resource_command";

// Covers how the text is decoded and how the content type is reported, which are separate: a type
// reported as null does not stop the page from being read.
TEST_F(WebPageCommands, PageCommandAnswersTheDecodedPage) {
    // These replies have no routes and are used up in order, so the three requests below must stay
    // in this order. The byte E9 is not valid UTF-8 on its own; in windows-1252 it is é, which the
    // answer carries as the UTF-8 bytes C3 A9.
    LoopbackHttpServer server({Reply::status(200, "caf\xE9"), with_type("text/html; charset=utf-8", "<p>hi</p>"),
                               with_type("text/html; charset=\xC3\xA9", "ok")});
    const auto url = site(server, "/plain");
    auto answer = call(kHtml, {{"url", url}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // Keys in their order; no Content-Type gives null, and bad UTF-8 falls back to windows-1252.
    EXPECT_EQ(answer.json, "{\"url\":\"" + url + "\",\"finalUrl\":\"" + url + "\",\"contentType\":null,\"html\":\"caf\xC3\xA9\"}");
    auto typed = success(kHtml, site(server, "/typed"));
    EXPECT_EQ(typed["contentType"], "text/html; charset=utf-8");
    EXPECT_EQ(typed["html"], "<p>hi</p>");
    // A header that is not visible ASCII counts as absent.
    auto odd = success(kHtml, site(server, "/odd"));
    EXPECT_TRUE(odd["contentType"].is_null());
    // The odd header costs the page its type but not its text.
    EXPECT_EQ(odd["html"], "ok");
}

// Each refusal has its own message, and the messages tell apart what the server sent ("Invalid
// response") from what the caller asked for ("Invalid argument").
TEST_F(WebPageCommands, PageCommandRefusals) {
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/missing", {Reply::status(404, "gone")}},
        {"GET", "/huge", {Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8388609\r\n\r\nabc")}},
        {"GET", "/pdf", {with_type("application/pdf", "%PDF-1.4")}},
        {"GET", "/gzip", {Reply::status(200, "x", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n")}},
        {"GET", "/declared-utf8", {with_type("text/html; charset=utf-8", "bad \xFF")}},
    });
    EXPECT_EQ(failure(kHtml, site(server, "/missing")), "Invalid response: Page returned HTTP status 404 Not Found");
    // The declared length is 8 MiB plus one byte, while three bytes are sent: the refusal goes by
    // the header and does not wait for the body.
    EXPECT_EQ(failure(kHtml, site(server, "/huge")), "Invalid response: Page is too large to preview: 8388609 bytes");
    // The resource command accepts this same type; this one is for pages alone.
    EXPECT_EQ(failure(kHtml, site(server, "/pdf")), "Invalid response: Unsupported page content type: application/pdf");
    EXPECT_EQ(failure(kHtml, site(server, "/gzip")), "Invalid response: Unsupported page content encoding: gzip");
    // A declared utf-8 is binding. The fallback to windows-1252 seen in the test above applies
    // where no character set was declared.
    EXPECT_EQ(failure(kHtml, site(server, "/declared-utf8")),
              "Invalid response: Page is not valid text for its declared character encoding.");
    // No server stands behind this address or the next. Both are refused as arguments, before a
    // connection could fail with a network error.
    EXPECT_EQ(failure(kHtml, "ftp://example.com/"), "Invalid argument: Only http and https URLs can be previewed.");
    EXPECT_EQ(failure(kHtml, "http://127.0.0.1:1/"), "Invalid argument: Local network hosts cannot be previewed.");

    // A missing argument fails while the arguments are decoded, and that error is a plain JSON
    // string and not an object with a message. Hence call() here and not failure().
    auto no_url = call(kHtml, json::object());
    EXPECT_FALSE(no_url.ok);
    EXPECT_TRUE(json::parse(no_url.json).is_string()) << no_url.json;
}

TEST_F(WebPageCommands, APagesOwnLongHeaderIsQuotedCapped) {
    // Up to the limit of a response's head, a page's headers are its own to choose.
    const std::string long_type = "text/" + std::string(60'000, 'q');
    const std::string long_encoding = std::string(60'000, 'z');
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/type", {with_type(long_type, "<p>x</p>")}},
        {"GET", "/encoding", {Reply::status(200, "x", "Content-Type: text/html\r\nContent-Encoding: " + long_encoding + "\r\n")}},
    });
    // Each pair holds a path and the start its message must have. The quoted value's first letters
    // are part of it, so the header is shortened and not dropped.
    for (const auto& [target, start] : {std::pair{"/type", "Invalid response: Unsupported page content type: text/qqq"},
                                        std::pair{"/encoding", "Invalid response: Unsupported page content encoding: zzz"}}) {
        const auto message = failure(kHtml, site(server, target));
        EXPECT_TRUE(message.starts_with(start)) << message.substr(0, 200);
        // The 100 leaves room for the message's fixed words, 53 characters at the longer of the
        // two. Quoted in full, the header would bring 60,000.
        EXPECT_LE(message.size(), 2 * error::kQuotedInputLimit + 100) << target;
    }
}

// An image must pass three checks: a supported declared type, a size within the limit, and bytes
// that agree with the type.
TEST_F(WebPageCommands, ImageCommand) {
    const auto jpeg = bytes(images::jpeg({.width = 4, .height = 3}));
    const auto png = bytes(images::png({.width = 2, .height = 2}));
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/jpg", {with_type("IMAGE/JPG; charset=binary", jpeg)}},
        {"GET", "/huge", {Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5242881\r\n\r\nabc")}},
        {"GET", "/svg", {with_type("image/svg+xml", "<svg/>")}},
        {"GET", "/avif", {with_type("image/avif", "....")}},
        {"GET", "/untyped", {Reply::status(200, png)}},
        {"GET", "/png-as-jpeg", {with_type("image/jpeg", png)}},
        {"GET", "/missing", {Reply::status(404)}},
        // The image's reader judges its head as the page's does.
        {"GET", "/gzip", {Reply::status(200, jpeg, "Content-Type: image/jpeg\r\nContent-Encoding: gzip\r\n")}},
        {"GET", "/framed-twice", {Reply::raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                                                          "Transfer-Encoding: chunked, chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                          jpeg.size(), jpeg))}},
        {"GET", "/spaced", {Reply::raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                                                    "Transfer-Encoding : chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                    jpeg.size(), jpeg))}},
    });
    // The server declares "IMAGE/JPG; charset=binary". The answer has the usual name, image/jpeg,
    // with the case, the alias and the parameter gone.
    const auto url = site(server, "/jpg");
    auto image = success(kImage, url);
    EXPECT_EQ(image["url"], url);
    EXPECT_EQ(image["finalUrl"], url);
    EXPECT_EQ(image["contentType"], "image/jpeg");
    // "/9j/" is base64 for FF D8 FF, the bytes a JPEG starts with, so the image's own bytes went
    // into the data URL.
    EXPECT_TRUE(image["dataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));

    const std::string unsupported = "Invalid response: Unsupported or missing web preview image content type.";
    // 5 MiB plus one byte by its header; as with the page, the three bytes sent do not matter.
    EXPECT_EQ(failure(kImage, site(server, "/huge")), "Invalid response: Image is too large to preview: 5242881 bytes");
    EXPECT_EQ(failure(kImage, site(server, "/svg")), unsupported);
    EXPECT_EQ(failure(kImage, site(server, "/avif")), unsupported);
    // The body is a real PNG, but this command does not guess a type that was not declared.
    EXPECT_EQ(failure(kImage, site(server, "/untyped")), unsupported);
    // Both types are supported here; what is refused is the disagreement between them.
    EXPECT_EQ(failure(kImage, site(server, "/png-as-jpeg")),
              "Invalid response: Image bytes do not match the declared content type.");
    EXPECT_EQ(failure(kImage, site(server, "/missing")), "Invalid response: Image returned HTTP status 404 Not Found");
    // The message says "page" for an image too, because the check is the one that pages go
    // through.
    EXPECT_EQ(failure(kImage, site(server, "/gzip")), "Invalid response: Unsupported page content encoding: gzip");
    // The body is framed once although the header names chunked twice, so the refusal is for the
    // header.
    EXPECT_EQ(failure(kImage, site(server, "/framed-twice")),
              "Invalid response: Unsupported page transfer encoding: chunked, chunked");
    // A space before the colon makes the whole head invalid, so this is a network error and not a
    // complaint about the response's content.
    EXPECT_EQ(failure(kImage, site(server, "/spaced")), "Network error: Failed to fetch page: Invalid response head: "
                                                        "white space before the colon of field \"Transfer-Encoding\"");
}

// A trailer field over 64 KiB made the reader's parser throw inside its
// read: the command was never answered, its task never ended.
TEST_F(WebPageCommands, APageOrImageWithAnOversizedTrailerIsRefusedInTime) {
    const auto png = bytes(images::png({.width = 2, .height = 2}));
    // A correct chunked reply up to its last chunk: the size in hexadecimal, the body, the closing
    // 0, then a trailer field of 70,000 bytes, over the 65,536 of 64 KiB. For "<p>hi</p>" the size
    // line is "9".
    const auto trailed = [](std::string_view type, std::string_view body) {
        return Reply::raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n"
                                      "Connection: close\r\n\r\n{:x}\r\n{}\r\n0\r\nX-Big: {}\r\n\r\n",
                                      type, body.size(), body, std::string(70'000, 'a')));
    };
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/page", {trailed("text/html", "<p>hi</p>")}},
        {"GET", "/image", {trailed("image/png", png)}},
    });
    const std::string too_large = "Response trailer too large: a chunk line or the trailer is over 64 KiB";
    for (const auto& [command, path] : {std::pair{kHtml, "/page"}, std::pair{kImage, "/image"}}) {
        SCOPED_TRACE(command);
        const auto start = std::chrono::steady_clock::now();
        // "Failed to read content" and not "Failed to fetch page": the head was accepted, and the
        // fault lies behind the body.
        EXPECT_EQ(failure(command, site(server, path)), "Network error: Failed to read content: " + too_large);
        // Well within the fetch's time-out of 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// Servers and frameworks send 103 Early Hints (or a 100, a 102) ahead of an
// ordinary page: the reader set them aside, where it read the first as the
// answer ("Page returned HTTP status 103 Early Hints").
TEST_F(WebPageCommands, APageOrImageBehindInterimHeadsIsFetched) {
    const auto png = bytes(images::png({.width = 2, .height = 2}));
    // An interim response is a head without a body. The blank line ends it, and the next status
    // line follows at once.
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n";
    // Puts any number of interim heads in front of one ordinary 200 reply, all in a single raw
    // answer.
    const auto behind = [](std::string_view interim, std::string_view type, std::string_view body) {
        return Reply::raw(fmt::format("{}HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                      "Connection: close\r\n\r\n{}",
                                      interim, type, body.size(), body));
    };
    // A complete page follows the 101, yet it must not be read: after a switch of protocols the
    // bytes behind the head would no longer be HTTP/1.1.
    const auto switched = behind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "text/html", "x");
    // A route lists one reply for each request made to it. /page is fetched by the page and the
    // resource command, /lone and /switched by the page and the image command, hence two each.
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/page", {behind(hints, "text/html", "<p>hi</p>"), behind(hints, "text/html", "<p>hi</p>")}},
        {"GET", "/continued", {behind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + hints,
                                      "text/html", "<p>hi</p>")}},
        {"GET", "/image", {behind(hints, "image/png", png)}},
        {"GET", "/lone", {Reply::raw(hints), Reply::raw(hints)}},
        {"GET", "/switched", {switched, switched}},
    });
    // One interim head, then three in a row: the reader has to go on until it meets a final
    // status.
    for (const auto* path : {"/page", "/continued"}) {
        SCOPED_TRACE(path);
        auto page = success(kHtml, site(server, path));
        EXPECT_EQ(page["html"], "<p>hi</p>");
        EXPECT_EQ(page["contentType"], "text/html");
    }
    auto image = success(kImage, site(server, "/image"));
    EXPECT_EQ(image["contentType"], "image/png");
    EXPECT_TRUE(image["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    // The resource command must step over the interim head as well; this uses the second reply of
    // /page.
    EXPECT_EQ(success(kResource, site(server, "/page"))["kind"], "website");

    for (const auto* command : {kHtml, kImage}) {
        SCOPED_TRACE(command);
        // The 103 was set aside, and the connection closed while the final head was still awaited.
        // The hints themselves are not taken for an answer.
        EXPECT_EQ(failure(command, site(server, "/lone")),
                  "Network error: Failed to fetch page: Incomplete response: the connection closed inside the "
                  "response head");
        EXPECT_EQ(failure(command, site(server, "/switched")),
                  "Network error: Failed to fetch page: Invalid response head: 101 Switching Protocols, where no "
                  "upgrade was asked for");
    }
}

// The kind is decided from the declared type, the file name and the first bytes together, and it
// decides which fields the answer has.
TEST_F(WebPageCommands, ResourceCommand) {
    const auto png = bytes(images::png({.width = 3, .height = 3}));
    LoopbackHttpServer server(std::vector<tovalo::testing::Route>{
        {"GET", "/doc.pdf", {with_type("application/pdf", std::string(2000, 'p'))}},
        // A body that never ends: answered only because it is not read.
        {"GET", "/endless.pdf", {Reply::endless("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n\r\n", "%PDF")}},
        {"GET", "/blob", {with_type("application/octet-stream", png)}},
        {"GET", "/archive.zip",
         {Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n3\r\nPK!\r\n0\r\n\r\n")}},
        {"GET", "/docs/README.MD", {with_type("text/plain; charset=utf-8", "# Title\n")}},
        {"GET", "/untyped", {Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<!doctype html><p>x")}},
        {"GET", "/missing", {Reply::status(404)}},
    });
    auto pdf = success(kResource, site(server, "/doc.pdf"));
    // Compares the whole object, so an added field such as "text" would fail here. The title is
    // the last part of the path, and the length that of the 2000 byte body.
    EXPECT_EQ(pdf, json({{"kind", "pdf"},
                         {"url", site(server, "/doc.pdf")},
                         {"finalUrl", site(server, "/doc.pdf")},
                         {"title", "doc.pdf"},
                         {"contentType", "application/pdf"},
                         {"contentLength", 2000}}));
    auto endless = success(kResource, site(server, "/endless.pdf"));
    EXPECT_EQ(endless["kind"], "pdf");
    // The server declared no length, so it is reported as null and not as a count of bytes read.
    EXPECT_TRUE(endless["contentLength"].is_null());

    // The declared octet-stream says nothing about the content; the PNG's own bytes turn it into
    // an image with its real type.
    auto blob = success(kResource, site(server, "/blob"));
    EXPECT_EQ(blob["kind"], "image");
    EXPECT_EQ(blob["contentType"], "image/png");
    EXPECT_TRUE(blob["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_FALSE(blob.contains("text"));

    auto zip = success(kResource, site(server, "/archive.zip"));
    EXPECT_EQ(zip["kind"], "download");
    // The body is three bytes long, but a chunked reply declares no length, and that of a download
    // is not found out by reading it.
    EXPECT_TRUE(zip["contentLength"].is_null());
    EXPECT_FALSE(zip.contains("text"));
    EXPECT_FALSE(zip.contains("dataUrl"));

    auto readme = success(kResource, site(server, "/docs/README.MD"));
    // Declared as text/plain, so it is the name's ending that makes it markdown, whatever its
    // case.
    EXPECT_EQ(readme["kind"], "markdown");
    EXPECT_EQ(readme["title"], "README.MD");
    EXPECT_EQ(readme["text"], "# Title\n");

    auto untyped = success(kResource, site(server, "/untyped"));
    EXPECT_EQ(untyped["kind"], "website");
    // The type is worked out from the doctype at the start of the body. The page command, by
    // contrast, reports an absent type as null.
    EXPECT_EQ(untyped["contentType"], "text/html");

    EXPECT_EQ(failure(kResource, site(server, "/missing")), "Invalid response: Page returned HTTP status 404 Not Found");
}

} // namespace
} // namespace tovalo::commands::web_page
