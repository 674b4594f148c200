// The shell services as the pages reach them through the bridge, in real
// windows: what "main" and a "session-*" window may use, the opener's and
// the fetch's refusals, the open dialog, the streamed fetch against a
// loopback server put into the scope, and the asset protocol's scope.
#include "platform/encoding/base64.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/shell/gtk/testing.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace tovalo::testing::shell {
namespace {

namespace fs = std::filesystem;
namespace gtk_testing = platform::shell::gtk::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits until the page of `label` has its bridge (a new window loads first).
bool bridge_ready(ShellHarness& harness, Shell& shell, std::string_view label) {
    // Each try gets one second within the longer outer wait, so a call lost to a page still
    // loading is simply made again. A timeout or an error text compares unequal and counts as not
    // ready; the expected value has quotes because the answer is JSON text.
    return harness.wait_for([&] {
        auto ready = harness.page_call(shell, label, "return typeof window.__TOVALO__;", 1s);
        return ready == "\"object\"";
    });
}

// Every service a page may try, with the answer (or the refusal) it got.
constexpr const char* kProbeServices = R"JS(
    const t = window.__TOVALO__;
    const out = {};
    const probe = async (name, fn) => {
      try { out[name] = { ok: await fn() }; } catch (error) { out[name] = { error: String(error) }; }
    };
    await probe('name', () => t.app.getName());
    await probe('version', () => t.app.getVersion());
    await probe('platform', () => t.os.platform());
    await probe('notifications', () => t.notification.isPermissionGranted());
    await probe('visible', () => t.window.isVisible());
    await probe('focused', () => t.window.isFocused());
    await probe('minimized', () => t.window.isMinimized());
    await probe('drag', () => t.window.startDragging());
    // Reachable from the window; the fetch scope (empty here) then decides.
    await probe('fetch', () => t.http.fetch('https://example.com/'));
    await probe('store', () => t.service('store|set', { store: 'prefs.json', key: 'k', value: 1 }));
    await probe('autostart', () => t.service('autostart|enable'));
    await probe('unknown', () => t.service('fs|read-file', { path: '/etc/passwd' }));
    await probe('create', () => t.window.create('session-from-' + Date.now()));
    return out;
)JS";

// Runs one probe script in both kinds of window and compares the answers. Each probe catches its
// own error, so a refused service does not keep the later ones from being tried.
TEST(GtkShellServices, AnsweredFromMainAndSessionWindowsAsTheirCapabilitiesAllow) {
    ShellHarness harness;
    // Set before the run so that the name and version probes have known values to return to the
    // pages.
    harness.setup.context.product_name = "Tovalo Preview";
    harness.setup.context.version = "2.0.60";
    harness.run([&](Shell& shell) {
        // The reveal call comes from the page's own script, so once it is recorded the main page
        // has loaded and its bridge works.
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto created = harness.page_call(shell, "main",
                                         "await window.__TOVALO__.window.create('session-1'); return 'created';");
        ASSERT_EQ(created, "\"created\"");
        // Creating a window returns before its page is known to be loaded, and the probes need the
        // bridge there.
        ASSERT_TRUE(bridge_ready(harness, shell, "session-1"));

        for (const std::string label : {"main", "session-1"}) {
            auto probed = harness.page_call(shell, label, kProbeServices);
            // Stops here on a timeout, since there would be no text to parse; the label tells
            // which window failed.
            ASSERT_TRUE(probed) << label;
            const auto r = json::parse(*probed);
            EXPECT_EQ(r["name"], json({{"ok", "Tovalo Preview"}})) << label;
            EXPECT_EQ(r["version"], json({{"ok", "2.0.60"}})) << label;
            EXPECT_EQ(r["platform"], json({{"ok", "linux"}})) << label;
            EXPECT_EQ(r["notifications"], json({{"ok", true}})) << label;
            EXPECT_EQ(r["visible"], json({{"ok", true}})) << label;
            // Whether a window holds the focus depends on the display the test runs under, so only
            // the type of the answer is checked.
            EXPECT_TRUE(r["focused"]["ok"].is_boolean()) << label << r.dump();
            EXPECT_EQ(r["minimized"], json({{"ok", false}})) << label;
            // Under a virtual display the drag may find no pointer; it is never refused for the label.
            EXPECT_FALSE(r["drag"].dump().find("may not use") != std::string::npos) << label << r.dump();
            // This text comes from the check of the server, not of the window, which shows that
            // both windows may use the service. The allow list was left empty, so even an https
            // address is refused.
            EXPECT_EQ(r["fetch"]["error"], "Refused to fetch the URL: https://example.com is not an allowed server")
                << label;
            // The message carries the label of the asking window: for the second round it reads
            // "The window session-1 may not use the shell service store|set." The main window is
            // refused too.
            EXPECT_EQ(r["store"]["error"],
                      fmt::format("The window {} may not use the shell service store|set.", label));
            EXPECT_EQ(r["autostart"]["error"],
                      fmt::format("The window {} may not use the shell service autostart|enable.", label));
            // An unknown service is told apart from a forbidden one: the text names no window and
            // is the same for both.
            EXPECT_EQ(r["unknown"]["error"], "The shell service fs|read-file does not exist.");
            if (label == "main") {
                // A success without a value arrives as null under "ok", so the key is present and
                // differs from an error.
                EXPECT_EQ(r["create"], json({{"ok", nullptr}}));
            } else {
                EXPECT_EQ(r["create"]["error"], "Only the main window may create windows.");
            }
        }
        // Neither refused service left anything behind.
        EXPECT_FALSE(fs::exists(shell.directories().data / "prefs.json"));
    });
}

// Tries nine URLs through the page and checks both sides: what the page was told, and which URLs
// reached the opener that replaces the real one.
TEST(GtkShellServices, TheOpenerTakesOnlyMailTelephoneAndWebUrls) {
    std::mutex mutex;
    std::vector<std::string> opened;
    // The replacement is set for the whole process and holds references to the two locals above,
    // so it has to be taken out again before they go. While it is in place no browser or mail
    // program is started.
    gtk_testing::set_url_opener([&](const std::string& url) -> Result<void> {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        return {};
    });
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto result = harness.page_call(shell, "main", R"JS(
            const out = {};
            for (const url of ['https://example.com/docs?a=1', 'mailto:help@example.com', 'tel:+4930123',
                               'http://example.com/', 'file:///etc/passwd', 'javascript:alert(1)',
                               'tovalo-internal://reset', 'https://user:pw@example.com/', 'vbscript:x']) {
              try { out[url] = { ok: await window.__TOVALO__.opener.openUrl(url) }; }
              catch (error) { out[url] = { error: String(error) }; }
            }
            return out;
        )JS");
        ASSERT_TRUE(result);
        const auto r = json::parse(*result);
        // These are the four URLs that must pass; each answers null.
        for (const char* url : {"https://example.com/docs?a=1", "mailto:help@example.com", "tel:+4930123",
                                "http://example.com/"}) {
            EXPECT_EQ(r[url], json({{"ok", nullptr}})) << url;
        }
        EXPECT_EQ(r["file:///etc/passwd"]["error"],
                  "Refused to open the URL: the scheme \"file\" is not one of mailto, tel, http and https");
        EXPECT_EQ(r["javascript:alert(1)"]["error"],
                  "Refused to open the URL: the scheme \"javascript\" is not one of mailto, tel, http and https");
        EXPECT_EQ(r["tovalo-internal://reset"]["error"],
                  "Refused to open the URL: the scheme \"tovalo-internal\" is not one of mailto, tel, http and https");
        // The scheme is allowed here, so the refusal rests on the user name and password in the
        // address alone.
        EXPECT_EQ(r["https://user:pw@example.com/"]["error"], "Refused to open the URL: it carries user information");
        // Only the fact of a refusal is checked for this one, not its wording.
        EXPECT_TRUE(r["vbscript:x"].contains("error"));
    });
    // Done outside the driver, after the shell has ended, so that it also happens when an ASSERT
    // left the driver early.
    gtk_testing::set_url_opener({});
    // The comparison covers order and number as well: the script awaits each URL in turn, so the
    // four accepted ones appear in the order tried, and a refused URL that still got through would
    // show as an extra entry.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs?a=1", "mailto:help@example.com",
                                                "tel:+4930123", "http://example.com/"}));
}

// Opens the dialog twice from the page, cancelling it first and then choosing a file, and checks
// what the page's promise resolves to each time.
TEST(GtkShellServices, TheOpenDialogAnswersNullOnCancelAndThePathsChosen) {
    testing::TempDir dir;
    const auto chosen = dir.path() / "notes.txt";
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // shell starts.
    std::ofstream(chosen) << "notes";
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        for (const bool cancel : {true, false}) {
            std::optional<Result<std::string>> answer;
            // Called directly instead of through `page_call`, which would wait for an answer that
            // cannot come until the dialog below has been answered. The callback writes to a local
            // of this round, so the round waits for the answer before it ends.
            gtk_testing::call_page_function(shell, "main",
                                            "return await window.__TOVALO__.dialog.open({ title: 'Pick', "
                                            "filters: [{ name: 'Text', extensions: ['txt'] }] });",
                                            [&](Result<std::string> r) { answer = std::move(r); });
            // The page's request has to travel to the shell first; answering before the dialog
            // exists would leave the page waiting.
            ASSERT_TRUE(harness.wait_for([] { return gtk_testing::open_dialog_count() == 1; }));
            if (cancel) {
                gtk_testing::answer_open_dialogs(std::nullopt);
            } else {
                gtk_testing::answer_open_dialogs(std::vector<std::string>{chosen.string()});
            }
            ASSERT_TRUE(harness.wait_for([&] { return answer.has_value(); }));
            ASSERT_TRUE(*answer) << answer->error().to_string();
            // A single choice comes back as a plain string, not as a list of one, and a cancel as
            // null, not as an error.
            EXPECT_EQ(json::parse(**answer), cancel ? json(nullptr) : json(chosen.string()));
            // With no dialog left over, the wait for a count of one in the next round can only be
            // met by a new dialog.
            EXPECT_EQ(gtk_testing::open_dialog_count(), 0u);
        }
    });
}

// One script makes all the requests in order, and its collected results are compared afterwards
// with what the two servers saw. Only `server` is on the allow list; `other` exists to prove that
// nothing reaches it.
TEST(GtkShellServices, PageFetchStreamsFromTheAllowedServersAndRefusesEverythingElse) {
    // Declared before `server`, whose handler refers to it for the redirect target, so it is also
    // destroyed after it.
    LoopbackHttpServer other({Reply::ok("stolen")});
    LoopbackHttpServer server([&](const SeenRequest& request) {
        if (request.target == "/v1/echo") {
            // Echoes the method and body, so a POST of "hello" must come back as "POST hello". The
            // status 201 and the extra header show that neither is replaced by a default on the
            // way.
            return Reply::status(201, request.method + " " + request.body, "X-Region: eu\r\n");
        }
        // A body this large is there to check that none of it is lost or repeated on the way to
        // the page.
        if (request.target == "/v1/big") return Reply::ok(std::string(200000, 'z'));
        if (request.target == "/v1/away") return Reply::redirect(302, other.url("/x"));
        // Gives no length and goes on sending, so the page's read loop can end early only through
        // the abort.
        if (request.target == "/v1/endless") {
            return Reply::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'e'));
        }
        return Reply::status(404, "no route");
    });
    ShellHarness harness;
    // The test's loopback server stands in for the product servers.
    harness.setup.context.http_fetch_allow = {server.origin()};
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        // Doubled braces are literal ones for the format call. The two origins are inserted as
        // JSON, which gives quoted JavaScript strings.
        const std::string script = fmt::format(R"JS(
            const f = window.__TOVALO__.http.fetch;
            const base = {};
            const other = {};
            const out = {{}};
            const echo = await f(base + '/v1/echo', {{ method: 'POST', body: 'hello', headers: {{ 'X-Token': 't' }} }});
            out.echo = {{ status: echo.status, statusText: echo.statusText, region: echo.headers.get('x-region'),
                          text: await echo.text(), url: echo.url }};
            const big = await f(base + '/v1/big');
            out.bigLength = (await big.arrayBuffer()).byteLength;
            const attempt = async (name, fn) => {{
              try {{ await fn(); out[name] = 'accepted'; }} catch (error) {{ out[name] = String(error && error.name === 'AbortError' ? 'AbortError' : error); }}
            }};
            await attempt('otherHost', () => f(other + '/x'));
            await attempt('otherHttpsHost', () => f('https://example.com/v1/echo'));
            await attempt('http', () => f(base.replace('http://', 'https://') + '/v1/echo'));
            await attempt('userInfo', () => f(base.replace('http://', 'http://user:pw@') + '/v1/echo'));
            await attempt('redirect', () => f(base + '/v1/away'));
            const controller = new AbortController();
            const endless = await f(base + '/v1/endless', {{ signal: controller.signal }});
            const reader = endless.body.getReader();
            const first = await reader.read();
            out.firstPieceBytes = first.value.byteLength;
            controller.abort();
            await attempt('aborted', async () => {{ for (let i = 0; i < 10000; i++) {{ const p = await reader.read(); if (p.done) return; }} }});
            return out;
        )JS",
                                               json(server.origin()).dump(), json(other.origin()).dump());
        auto result = harness.page_call(shell, "main", script);
        ASSERT_TRUE(result);
        const auto r = json::parse(*result);
        EXPECT_EQ(r["echo"], json({{"status", 201}, {"statusText", "Created"}, {"region", "eu"},
                                   {"text", "POST hello"}, {"url", server.url("/v1/echo")}}))
            << r.dump();
        EXPECT_EQ(r["bigLength"], 200000);
        // The other server speaks plain http and is not listed, so the scheme is what the refusal
        // names. The listed server is plain http as well, yet its requests pass because its origin
        // is in the scope.
        EXPECT_EQ(r["otherHost"], "Refused to fetch the URL: only https URLs are allowed");
        EXPECT_EQ(r["otherHttpsHost"], "Refused to fetch the URL: https://example.com is not an allowed server");
        EXPECT_EQ(r["http"], fmt::format("Refused to fetch the URL: https{} is not an allowed server",
                                         server.origin().substr(4)));
        EXPECT_EQ(r["userInfo"], "Refused to fetch the URL: it carries user information");
        // The first request is allowed and sent; the refusal comes when the 302 answer points to
        // the other server. That is why the text has its own prefix and the error is a TypeError.
        EXPECT_EQ(r["redirect"],
                  "TypeError: Refused to follow a redirect: Refused to fetch the URL: only https URLs are allowed");
        // How the stream is cut into pieces is not fixed, so any size above zero will do.
        EXPECT_GT(r["firstPieceBytes"].get<int>(), 0);
        // The script reads at most 10000 more pieces after the abort. If the abort had no effect,
        // the loop would run out and the result would be "accepted" instead.
        EXPECT_EQ(r["aborted"], "AbortError");
        // Both the direct request and the redirect were stopped before any request reached this
        // server.
        EXPECT_TRUE(other.requests().empty());
        // The script awaits the echo before anything else, so it is the first request recorded;
        // its header shows that the page's own headers are passed on.
        auto echo = server.requests().at(0);
        EXPECT_EQ(echo.header("X-Token"), "t");
    });
}

// Loads images through the asset protocol from inside the allowed folder and by several ways out
// of it; the page reports for each whether the image loaded.
TEST(GtkShellServices, AssetUrlsServeOnlyTheMediaPreviews) {
    ShellHarness harness;
    // The pattern begins with a variable for the cache folder, which the test resolves through the
    // shell's own `directories()` below.
    harness.setup.context.asset_protocol_scope = {"$APPCACHE/media-previews/**"};
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        const auto cache = shell.directories().cache;
        const auto root = cache / "media-previews";
        // Created only now because the folder's place is known from the running shell.
        fs::create_directories(root);
        // A real picture is needed, since the page fires onload only for an image it can decode.
        const auto png = platform::encoding::base64_decode(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");
        ASSERT_TRUE(png);
        // The same bytes go inside and outside the folder, so a refusal outside can be due only to
        // the place. The space in the first name makes the path need encoding in a URL.
        for (const auto& path : {root / "frame 1.png", cache / "outside.png"}) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        }
        // The link's own path lies within the allowed folder and only its target does not, so
        // comparing path texts alone would let it through.
        fs::create_symlink(cache / "outside.png", root / "link-out.png");
        const std::string script = fmt::format(R"JS(
            const root = {};
            const load = (src) => new Promise((resolve) => {{
              const img = new Image();
              img.onload = () => resolve('loaded');
              img.onerror = () => resolve('refused');
              img.src = src;
            }});
            const t = window.__TOVALO__;
            return {{
              inside: await load(t.convertFileSrc(root + '/frame 1.png')),
              dotDot: await load('asset://localhost' + root + '/../outside.png'),
              encodedDotDot: await load('asset://localhost' + root + '/%2e%2e/outside.png'),
              encodedWhole: await load(t.convertFileSrc(root + '/../outside.png')),
              symlinkOut: await load(t.convertFileSrc(root + '/link-out.png')),
              outside: await load(t.convertFileSrc('{}')),
              missing: await load(t.convertFileSrc(root + '/missing.png')),
            }};
        )JS",
                                               json(root.string()).dump(), (cache / "outside.png").string());
        auto result = harness.page_call(shell, "main", script);
        ASSERT_TRUE(result);
        // The page's onerror cannot tell a refusal from a missing file, so "missing" reads
        // "refused" as well. The one "loaded" entry shows that the protocol works at all, without
        // which the refusals would prove nothing.
        EXPECT_EQ(json::parse(*result), json({{"inside", "loaded"},
                                             {"dotDot", "refused"},
                                             {"encodedDotDot", "refused"},
                                             {"encodedWhole", "refused"},
                                             {"symlinkOut", "refused"},
                                             {"outside", "refused"},
                                             {"missing", "refused"}}));
    });
}

} // namespace
} // namespace tovalo::testing::shell
