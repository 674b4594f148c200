// Child views of the GTK shell over the main window, showing pages of a
// loopback server: placed at their bounds over a page that keeps working,
// navigating with history, refusing new windows and downloads after telling
// their handlers, and giving their pages nothing of the application.
#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/shell/gtk/testing.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::testing::shell {
namespace {

namespace gtk_testing = platform::shell::gtk::testing;
using json = nlohmann::json;
using platform::shell::ChildView;
using platform::shell::ChildViewBounds;
using namespace std::chrono_literals;

// The first load of a fresh engine context starts its processes; under
// parallel load that takes a while.
constexpr auto kLimit = kShellTestWait;

// Title and body go into the markup unescaped, so callers pass text that is already valid HTML.
std::string page(std::string_view title, std::string_view body = {}) {
    return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
                       "<body>{}</body></html>",
                       title, body);
}

// 300 rounds of three bytes make 900 bytes but 600 characters. With a two-byte letter in each
// round, shortening by bytes could also split a character.
std::string long_title() {
    std::string title;
    for (int i = 0; i < 300; ++i) title += "\xC3\xA9x"; // "éx"
    return title;
}

// Answers by path alone: the query is cut off first, and without a "?" `find` gives npos, which
// makes `substr` keep the whole target. Unknown paths get a 404.
Reply site(const SeenRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/one") {
        return Reply::ok(page("One", R"(<a id="blank" href="/two" target="_blank">two</a>
<a id="attachment" href="/file.zip">zip</a>
<a id="download" href="/data.bin" download>data</a>)"),
                         "text/html; charset=utf-8");
    }
    if (path == "/two") return Reply::ok(page("Two"), "text/html; charset=utf-8");
    if (path == "/three") {
        return Reply::ok(page("Three", R"(<iframe src="about:blank"></iframe><iframe srcdoc="<b>x</b>"></iframe>)"),
                         "text/html; charset=utf-8");
    }
    if (path == "/long") return Reply::ok(page(long_title()), "text/html; charset=utf-8");
    if (path == "/file.zip") {
        // The Content-Disposition header makes this a download, whereas "/data.bin" below carries
        // no such header and is reached through a link with a download attribute.
        return Reply::status(200, "PK\x03\x04 not really",
                             "Content-Type: application/zip\r\n"
                             "Content-Disposition: attachment; filename=\"file.zip\"\r\n");
    }
    if (path == "/data.bin") return Reply::ok("\x01\x02\x03", "application/octet-stream");
    return Reply::status(404, "no such page", "Content-Type: text/plain\r\n");
}

// What the view told its handlers, on the main thread.
struct Seen {
    std::vector<std::string> navigations, new_windows, titles, downloads;
    int started = 0;
    int finished = 0;
    // Allows everything until a test replaces it. It is looked up at each navigation, so a
    // replacement also governs a view that is already open.
    std::function<bool(std::string_view)> allow = [](std::string_view) { return true; };

    static bool has(const std::vector<std::string>& list, std::string_view value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    }
};

// Each handler holds its own shared pointer to the record, so the record lives at least as long as
// the handlers do.
platform::shell::ChildViewHandlers recording(const std::shared_ptr<Seen>& seen) {
    platform::shell::ChildViewHandlers handlers;
    handlers.allow_navigation = [seen](std::string_view uri) {
        // Noted before the answer is given, so a refused address appears in the list too; the
        // tests wait on that to know the handler was asked.
        seen->navigations.emplace_back(uri);
        return seen->allow(uri);
    };
    handlers.new_window_requested = [seen](std::string_view uri) { seen->new_windows.emplace_back(uri); };
    handlers.title_changed = [seen](std::string_view title) { seen->titles.emplace_back(title); };
    handlers.load_started = [seen] { ++seen->started; };
    handlers.load_finished = [seen] { ++seen->finished; };
    handlers.download_requested = [seen](std::string_view uri) { seen->downloads.emplace_back(uri); };
    return handlers;
}

// A failed query becomes a text that equals no address, so the comparison fails with a readable
// value instead of stopping the test.
std::string url_of(const ChildView& view) { return view.current_url().value_or("(failed)"); }

// The view's history as (address, current) pairs.
std::vector<std::pair<std::string, bool>> history_of(const ChildView& view) {
    std::vector<std::pair<std::string, bool>> out;
    auto entries = view.history();
    if (entries) {
        for (const auto& entry : *entries) out.emplace_back(entry.uri, entry.current);
    }
    return out;
}

// Runs a function body in the view's page and waits for its answer. Gives nullopt when the time
// runs out, text starting with "ERROR: " when the call fails, and otherwise the result as JSON
// text, so a script's `true` arrives as "true".
std::optional<std::string> child_call(ChildView& view, std::string body) {
    // Shared with the callback, because an answer may come after the wait has given up and this
    // function has returned. The inner optional stays empty until then.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    gtk_testing::call_child_view_function(view, std::move(body),
                                          [result](Result<std::string> r) { *result = std::move(r); });
    if (!ShellHarness::wait_for([&] { return result->has_value(); }, kLimit)) return std::nullopt;
    if (!**result) return "ERROR: " + (**result).error().to_string();
    // The three stars go through the shared pointer, the optional and the Result, both of the
    // latter checked above.
    return ***result;
}

// A missing area counts as different, so a caller that polls simply keeps waiting until the view
// has one.
bool same_area(const std::optional<ChildViewBounds>& area, ChildViewBounds expected) {
    return area && area->x == expected.x && area->y == expected.y && area->width == expected.width &&
           area->height == expected.height;
}

// A view over the shown main window, once it has shown the page titled `title`.
std::unique_ptr<ChildView> open_view(ShellHarness& harness, Shell& shell, const std::string& url,
                                     std::string_view title, const std::shared_ptr<Seen>& seen) {
    // The page must have asked for the reveal and the window must be visible before a child view
    // is laid over it.
    if (!harness.wait_for([&] { return harness.saw_command("reveal_main_window_command") && main_visible(shell); },
                          kLimit)) {
        // What the page says of itself tells a missing bridge from a page that never loaded.
        const auto page = harness.page_call(
            shell, "main",
            "return JSON.stringify({status: document.getElementById('status')?.textContent ?? null, "
            "bridge: !!window.__TOVALO__, ready: document.readyState, url: location.href});",
            std::chrono::seconds(10));
        ADD_FAILURE() << "the main window did not show (reveal asked: " << harness.saw_command("reveal_main_window_command")
                      << "; the page: " << page.value_or("no answer") << ")";
        return nullptr;
    }
    auto created = shell.create_child_view("main", "web-preview-test", url, {40, 30, 320, 200}, recording(seen));
    if (!created) {
        ADD_FAILURE() << created.error().to_string();
        return nullptr;
    }
    // Both are needed: the title can arrive before the load ends, and the tests count further
    // loads on top of this first finished one.
    if (!harness.wait_for([&] { return Seen::has(seen->titles, title) && seen->finished >= 1; }, kLimit)) {
        ADD_FAILURE() << "the view did not show " << url;
        return nullptr;
    }
    return std::move(*created);
}

// Holds references only, so it is valid just while the body of `with_view` runs. `view` refers to
// the owning pointer itself, which lets a body destroy the view early with `reset()`.
struct Scene {
    ShellHarness& harness;
    Shell& shell;
    LoopbackHttpServer& server;
    Seen& seen;
    std::unique_ptr<ChildView>& view;
};

// Runs `body` in a shell whose main window has a view showing the page at
// `path` of the site, titled `title`.
void with_view(std::string_view path, std::string_view title, const std::function<void(Scene&)>& body) {
    // Declared before the harness and therefore destroyed after it, so the server still answers
    // while the shell shuts down.
    LoopbackHttpServer server(site);
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        auto seen = std::make_shared<Seen>();
        auto view = open_view(harness, shell, server.url(path), title, seen);
        // Leaves only this lambda. `open_view` has already recorded why it returned null, and the
        // body is never called without a view.
        ASSERT_TRUE(view);
        Scene scene{harness, shell, server, *seen, view};
        body(scene);
    });
}

TEST(GtkChildViewTest, ShowsPagesAtItsBoundsAndWalksItsHistory) {
    with_view("/one", "One", [](Scene& scene) {
        auto& [harness, shell, server, seen, view] = scene;
        // The handler is asked about the very first load as well, not just later ones.
        EXPECT_EQ(seen.navigations.front(), server.url("/one"));
        EXPECT_EQ(url_of(*view), server.url("/one"));
        // Polled, since a finished load says nothing about whether the view has been placed yet.
        EXPECT_TRUE(harness.wait_for([&] { return same_area(gtk_testing::child_view_area(*view), {40, 30, 320, 200}); },
                                     kLimit));

        // The application's page beneath still answers through its bridge.
        EXPECT_EQ(harness.page_call(shell, "main", "return await window.__TOVALO__.invoke('echo_command', {n: 1});"),
                  R"({"n":1})");

        ASSERT_TRUE(view->load_url(server.url("/two")));
        // The finish counts are running totals: "/one" made it 1, "/two" brings 2, "/three" 3, and
        // the steps back and forward below 4 and 5.
        ASSERT_TRUE(harness.wait_for([&] { return Seen::has(seen.titles, "Two") && seen.finished >= 2; }, kLimit));
        ASSERT_TRUE(view->load_url(server.url("/three")));
        ASSERT_TRUE(harness.wait_for([&] { return Seen::has(seen.titles, "Three") && seen.finished >= 3; }, kLimit));
        // Its frames' empty documents are no navigations the handler is asked about.
        EXPECT_FALSE(Seen::has(seen.navigations, "about:blank"));
        EXPECT_FALSE(Seen::has(seen.navigations, "about:srcdoc"));
        using History = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(history_of(*view),
                  (History{{server.url("/one"), false}, {server.url("/two"), false}, {server.url("/three"), true}}));

        // Going back moves only the current mark. "/three" stays in the list as the entry to go
        // forward to.
        ASSERT_TRUE(view->go_back());
        const History back{{server.url("/one"), false}, {server.url("/two"), true}, {server.url("/three"), false}};
        // The list moves at once, the page once its load is through.
        EXPECT_TRUE(harness.wait_for([&] { return history_of(*view) == back && seen.finished >= 4; }, kLimit));
        EXPECT_EQ(url_of(*view), server.url("/two"));
        ASSERT_TRUE(view->go_forward());
        const History forward{{server.url("/one"), false}, {server.url("/two"), false}, {server.url("/three"), true}};
        EXPECT_TRUE(harness.wait_for([&] { return history_of(*view) == forward && seen.finished >= 5; }, kLimit));
        EXPECT_EQ(url_of(*view), server.url("/three"));

        // A refused navigation keeps the page and asks the server nothing.
        seen.allow = [](std::string_view uri) { return uri.find("/refused") == std::string_view::npos; };
        // The call itself succeeds although the handler will say no; the refusal shows only in
        // what happens afterwards.
        ASSERT_TRUE(view->load_url(server.url("/refused")));
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.navigations, server.url("/refused")); }, kLimit));
        // That nothing happens cannot be waited for, so a load let through by mistake gets 300 ms
        // to change the address or reach the server.
        harness.settle(300ms);
        EXPECT_EQ(url_of(*view), server.url("/three"));
        for (const auto& request : server.requests()) EXPECT_NE(request.target, "/refused");

        // Titles arrive whole, however long; the reload is a load like any other.
        ASSERT_TRUE(view->load_url(server.url("/long")));
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.titles, long_title()); }, kLimit));
        // The long title is already in the list, so waiting for it again would pass at once. The
        // reload is recognised by both counters rising above these values.
        const int started = seen.started;
        const int finished = seen.finished;
        ASSERT_TRUE(view->reload());
        EXPECT_TRUE(harness.wait_for([&] { return seen.started > started && seen.finished > finished; }, kLimit));

        ASSERT_TRUE(view->set_bounds({10, 5, 200, 100}));
        EXPECT_TRUE(harness.wait_for([&] { return same_area(gtk_testing::child_view_area(*view), {10, 5, 200, 100}); },
                                     kLimit));

        // Destroys the view while the shell keeps running; the main page must go on answering
        // without it.
        view.reset();
        EXPECT_EQ(harness.page_call(shell, "main", "return await window.__TOVALO__.invoke('echo_command', {n: 2});"),
                  R"({"n":2})");
    });
}

TEST(GtkChildViewTest, OpensNoWindowAndSavesNoDownload) {
    with_view("/one", "One", [](Scene& scene) {
        auto& [harness, shell, server, seen, view] = scene;
        // Taken before the page tries anything, to be compared with the labels at the end.
        const auto windows = shell.window_labels();

        // The script returns right after the click, so "true" says only that the click was made.
        // The handler is told separately and has to be waited for.
        EXPECT_EQ(child_call(*view, "document.getElementById('blank').click(); return true;"), "true");
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.new_windows, server.url("/two")); }, kLimit));
        // The page sees a refused window as null, while the handler gets the relative "/three"
        // resolved to a full address.
        EXPECT_EQ(child_call(*view, "return window.open('/three') === null;"), "true");
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.new_windows, server.url("/three")); }, kLimit));

        // A reply the server marks as an attachment, and a link with a download attribute.
        EXPECT_EQ(child_call(*view, "document.getElementById('attachment').click(); return true;"), "true");
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.downloads, server.url("/file.zip")); }, kLimit));
        EXPECT_EQ(child_call(*view, "document.getElementById('download').click(); return true;"), "true");
        EXPECT_TRUE(harness.wait_for([&] { return Seen::has(seen.downloads, server.url("/data.bin")); }, kLimit));

        // Leaves time for a window or a navigation that should not come. The new windows and
        // downloads must leave the view on "/one" with a single history entry.
        harness.settle(300ms);
        EXPECT_EQ(shell.window_labels(), windows);
        EXPECT_EQ(url_of(*view), server.url("/one"));
        EXPECT_EQ(history_of(*view).size(), 1u);
    });
}

TEST(GtkChildViewTest, PagesGetNothingOfTheApplication) {
    with_view("/two", "Two", [](Scene& scene) {
        auto& [harness, shell, server, seen, view] = scene;

        // Reports the type of each object the application's own page would use. If the message
        // handler did exist, the script would also send a command through it, which the check for
        // "probe_command" below would notice; the catch keeps a rejected message from losing the
        // report.
        auto report = child_call(*view, R"JS(
            const handlers = window.webkit && window.webkit.messageHandlers;
            const ipc = handlers && handlers.tovaloIpc;
            if (ipc) {
              try { await ipc.postMessage(JSON.stringify({ kind: 'invoke', command: 'probe_command', args: {} })); }
              catch (e) {}
            }
            return { handler: typeof ipc, bridge: typeof window.__TOVALO__, internal: typeof window.__TOVALO_INTERNAL__ };
        )JS");
        ASSERT_TRUE(report);
        // Compared as parsed JSON, so the order of the keys in the answer does not matter.
        EXPECT_EQ(json::parse(*report),
                  (json{{"handler", "undefined"}, {"bridge", "undefined"}, {"internal", "undefined"}}))
            << *report;

        // Even when its handler lets it go there, the view finds no
        // application page: the scheme does not exist for it.
        const int finished = seen.finished;
        // `allow` still has its default here, so the handler agrees to this address and cannot be
        // what keeps the page away.
        ASSERT_TRUE(view->load_url("tovalo://localhost/index.html"));
        // A load that fails is expected to report its finish too, so the count rising marks the
        // end of the attempt.
        EXPECT_TRUE(harness.wait_for([&] { return seen.finished > finished; }, kLimit));
        harness.settle(500ms);
        EXPECT_TRUE(Seen::has(seen.navigations, "tovalo://localhost/index.html"));
        EXPECT_FALSE(Seen::has(seen.titles, "Tovalo Preview"));
        EXPECT_FALSE(harness.saw_command("probe_command"));
        // Commands from the main page are expected; one carrying any other label would mean that
        // the child view had reached the application.
        for (const auto& call : harness.calls()) EXPECT_EQ(call.window_label, "main") << call.command;
    });
}

} // namespace
} // namespace tovalo::testing::shell
