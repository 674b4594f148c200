// The preview command as the page calls it, through the program's dispatcher,
// with the fake shell's child views standing in for the browser engine.
#include "app/program.hpp"
#include "commands/web_page/native/registry.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/main_thread.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "utils/ids/uuid.hpp"

#include "../fetch/web_fetch_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace tovalo::commands::web_page::native {
namespace {

using nlohmann::json;
using platform::shell::ChildViewHandlers;
using tovalo::testing::FakeChildView;

// "private.test" answers 10.0.0.5; every other name the loopback address,
// which the test address policy lets through.
Result<std::vector<platform::url::IpAddress>> preview_resolver(const std::string& host, std::uint16_t) {
    if (host == "private.test") return std::vector{*platform::url::parse_ip_literal("10.0.0.5")};
    return std::vector{*platform::url::parse_ip_literal("127.0.0.1")};
}

// Lies within the accepted range; the first test checks that x and height reach the view
// unchanged.
const json kBounds = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};

// Sends each request as JSON through the fake shell and the real dispatcher, so the reader, the
// command and the registry all take part. The registry is reached without the shell and is not the
// fixture's own, so previews are noted in opened and closed after each test.
class WebPreviewCommand : public ::testing::Test {
protected:
    WebPreviewCommand()
        : seams_(security::validation::FetchSeams{&preview_resolver, &security::validation::loopback_allowed_policy,
                                                  std::chrono::seconds(10)}) {}

    void SetUp() override {
        shell = tovalo::testing::FakeShell::create(tmp.path() / "app");
        // Two windows, so that a test can have an owner and a stranger.
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }

    platform::shell::IpcAnswer send(const std::string& window, const json& request) {
        // The command takes its argument under the key "request", so even an empty object arrives
        // wrapped. Without an answer in ten seconds the test is marked failed and a default answer
        // goes back, which lets the caller carry on.
        auto answer = shell->call(window, "web_preview_command",
                                  platform::shell::IpcJsonBody{json{{"request", request}}.dump()}, {},
                                  std::chrono::milliseconds(10000));
        EXPECT_TRUE(answer) << "not answered";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // Gives back the parsed result, which is JSON null for the actions that only do something.
    json ok(const std::string& window, const json& request) {
        auto answer = send(window, request);
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    // "CODE: message" of a refused request, or the plain text of a reader refusal.
    std::string refused(const std::string& window, const json& request) {
        auto answer = send(window, request);
        EXPECT_FALSE(answer.ok) << answer.json;
        auto value = json::parse(answer.json);
        // The command's own errors are objects with a code and a message, while a request the
        // reader cannot take is answered with a bare string.
        if (!value.is_object()) return value.get<std::string>();
        return value.value("code", "") + ": " + value.value("message", "");
    }

    static json open_request(const std::string& id, const std::string& url, const json& bounds = kBounds) {
        return {{"action", "open"}, {"previewId", id}, {"url", url}, {"bounds", bounds}};
    }
    static json action(const std::string& name, const std::string& id) { return {{"action", name}, {"previewId", id}}; }
    // Joins text and nothing more, so it needs the id in its canonical spelling. The command
    // itself accepts others.
    static std::string label_of(const std::string& id) { return "web-preview-" + id; }

    std::string open(const std::string& window = "main", const std::string& url = "https://site.test/start") {
        const auto id = utils::ids::new_v4_uuid();
        EXPECT_TRUE(ok(window, open_request(id, url)).is_null());
        // The window is kept with the id because another window would be refused the close.
        opened.push_back({window, id});
        return id;
    }
    // The fake still finds a view after its close, which is how tests can read its removed flag.
    std::shared_ptr<FakeChildView> view(const std::string& id) { return shell->child_view(label_of(id)); }
    json state(const std::string& id, const std::string& window = "main") { return ok(window, action("state", id)); }

    void TearDown() override {
        // Uses send and not ok: the preview may be closed already, and a refusal here should not
        // fail the test.
        for (const auto& [window, id] : opened) send(window, action("close", id));
    }

    // Members are destroyed in reverse order, so the shell goes before the directory it was
    // created in, and the resolver and address policy stay in place until last.
    security::validation::ScopedFetchTestSeams seams_;
    tovalo::testing::TempDir tmp;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::vector<std::pair<std::string, std::string>> opened;
};

TEST_F(WebPreviewCommand, OpenPlacesAViewOverTheCallingWindow) {
    const auto id = open();
    auto v = view(id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->owner, "main");
    EXPECT_EQ(v->bounds.x, 10);
    EXPECT_EQ(v->bounds.height, 200);
    // Compares the raw text, because parsing into nlohmann::json sorts the keys and would hide
    // their order.
    auto raw = send("main", action("state", id));
    EXPECT_EQ(raw.json,
              R"({"url":"https://site.test/start","title":"","isLoading":true,"canGoBack":false,"canGoForward":false,"error":null,"downloadUrl":null})");
    // Other spellings of the same id reach the same preview.
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    std::erase(bare, '-');
    EXPECT_EQ(state(upper)["url"], "https://site.test/start");
    EXPECT_EQ(state(bare)["url"], "https://site.test/start");
    // A second open is refused even when the id is spelled differently, and the address and view
    // of the first stay as they were.
    EXPECT_EQ(refused("main", open_request(upper, "https://site.test/other")),
              "INVALID_ARGUMENT_ERROR: Invalid argument: Web preview identity is already in use.");
    EXPECT_EQ(state(id)["url"], "https://site.test/start");
    EXPECT_FALSE(v->removed);
}

TEST_F(WebPreviewCommand, RefusedOpensLeaveNothingBehind) {
    // The same id serves all the refusals except the malformed one, so the view and registry
    // checks at the end cover them together.
    const auto id = utils::ids::new_v4_uuid();
    // A width of zero, a negative position, and a height half a unit above the limit.
    const json bad_bounds[] = {{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}},
                               {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}},
                               {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 32768.5}}};
    for (const auto& b : bad_bounds) {
        EXPECT_EQ(refused("main", open_request(id, "https://site.test/", b)),
                  "INVALID_ARGUMENT_ERROR: Invalid argument: Invalid web preview bounds.");
    }
    EXPECT_EQ(refused("main", open_request(id, "https://private.test/")),
              "INVALID_ARGUMENT_ERROR: Invalid argument: Local network hosts cannot be previewed.");
    // The literal is refused although site.test resolves to the same address and loads: the test
    // policy lets a name's loopback answer through, not an address written in the URL.
    EXPECT_EQ(refused("main", open_request(id, "http://127.0.0.1/")),
              "INVALID_ARGUMENT_ERROR: Invalid argument: Local network hosts cannot be previewed.");
    // Only the code is compared; 23 is the length of the expected prefix with its colon.
    EXPECT_EQ(refused("main", open_request(id, "file:///etc/passwd")).substr(0, 23), "INVALID_ARGUMENT_ERROR:");
    EXPECT_EQ(refused("main", open_request("not-a-uuid", "https://site.test/")),
              "INVALID_ARGUMENT_ERROR: Invalid argument: Invalid web preview identity.");
    EXPECT_FALSE(view(id));
    EXPECT_FALSE(registry::contains(label_of(id)));
    // The biggest bounds pass.
    const auto big = utils::ids::new_v4_uuid();
    EXPECT_TRUE(ok("main", open_request(big, "https://site.test/", {{"x", 0}, {"y", 0}, {"width", 32768}, {"height", 32768}}))
                    .is_null());
    opened.push_back({"main", big});
}

TEST_F(WebPreviewCommand, TheReaderRefusesMalformedRequests) {
    const auto id = utils::ids::new_v4_uuid();
    // In turn: a key that the action does not take, an unknown action, and a missing id.
    for (const json& request : {json{{"action", "state"}, {"previewId", id}, {"url", "https://site.test/"}},
                                json{{"action", "navigate"}, {"previewId", id}}, json{{"action", "state"}}}) {
        auto text = refused("main", request);
        EXPECT_TRUE(text.starts_with("invalid args `request` for command `web_preview_command`: ")) << text;
    }
    EXPECT_TRUE(refused("main", json::object()).find("request") != std::string::npos);
}

TEST_F(WebPreviewCommand, OnlyTheOwnerActsAndClosedPreviewsAreGone) {
    const auto id = open();
    // These requests come from the window that does not own the preview. The reload among them
    // must not reach the view, which the count of one after the owner's reload confirms.
    for (const char* name : {"state", "reload", "close", "back"}) {
        EXPECT_EQ(refused("session-1", action(name, id)), "ACCESS_DENIED_ERROR: Access denied: Web preview belongs to another window.")
            << name;
    }
    EXPECT_EQ(refused("session-1", {{"action", "resize"}, {"previewId", id}, {"bounds", kBounds}}),
              "ACCESS_DENIED_ERROR: Access denied: Web preview belongs to another window.");
    EXPECT_TRUE(ok("main", action("reload", id)).is_null());
    EXPECT_EQ(view(id)->reloads, 1);
    EXPECT_TRUE(ok("main", {{"action", "resize"}, {"previewId", id},
                            {"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}})
                    .is_null());
    EXPECT_EQ(view(id)->bounds.width, 3);
    EXPECT_EQ(refused("main", {{"action", "resize"}, {"previewId", id},
                               {"bounds", {{"x", 1}, {"y", 2}, {"width", 0}, {"height", 4}}}}),
              "INVALID_ARGUMENT_ERROR: Invalid argument: Invalid web preview bounds.");
    // A refused resize leaves the last accepted bounds in place.
    EXPECT_EQ(view(id)->bounds.width, 3);
    EXPECT_TRUE(ok("main", action("close", id)).is_null());
    EXPECT_TRUE(view(id)->removed);
    // Closing twice is no error, whereas the other actions on a closed preview are refused as not
    // found.
    EXPECT_TRUE(ok("main", action("close", id)).is_null());
    for (const char* name : {"state", "reload", "back", "forward"}) {
        EXPECT_EQ(refused("main", action(name, id)), "NOT_FOUND_ERROR: Not found: Web preview is closed.") << name;
    }
    // A closed id can be opened again.
    EXPECT_TRUE(ok("main", open_request(id, "https://site.test/again")).is_null());
}

TEST_F(WebPreviewCommand, DestroyingAWindowClosesItsPreviewsOnly) {
    // Three previews in one window, so the clean-up has to go through all of them and not stop at
    // the first.
    const auto a = open("session-1"), b = open("session-1"), c = open("session-1");
    const auto kept = open("main");
    shell->fire_window_destroyed("session-1");
    for (const auto& id : {a, b, c}) {
        EXPECT_TRUE(view(id)->removed);
        EXPECT_FALSE(registry::contains(label_of(id)));
    }
    EXPECT_FALSE(view(kept)->removed);
    EXPECT_EQ(state(kept)["url"], "https://site.test/start");
    // A new window under the same label gets its clean-up again.
    shell->add_window("session-1");
    const auto later = open("session-1");
    shell->fire_window_destroyed("session-1");
    EXPECT_TRUE(view(later)->removed);
}

TEST_F(WebPreviewCommand, HandlersRecordWhatThePageDid) {
    const auto id = open();
    auto v = view(id);
    const ChildViewHandlers& h = v->handlers;
    h.load_finished();
    // The refused link changes neither the address nor the loading state; it only leaves an error.
    shell->click_link(label_of(id), "http://192.168.1.1/admin");
    auto s = state(id);
    EXPECT_EQ(s["url"], "https://site.test/start");
    EXPECT_EQ(s["isLoading"], false);
    EXPECT_EQ(s["error"], "Invalid argument: Local network hosts cannot be previewed.");

    // The start of a load clears the error of the page before it, and further down the download
    // address too.
    h.load_started();
    s = state(id);
    EXPECT_EQ(s["isLoading"], true);
    EXPECT_TRUE(s["error"].is_null());

    // A download ends the loading state and is reported as an error text together with its
    // address, since no page will follow.
    h.download_requested("https://site.test/file.zip");
    s = state(id);
    EXPECT_EQ(s["isLoading"], false);
    EXPECT_EQ(s["downloadUrl"], "https://site.test/file.zip");
    EXPECT_EQ(s["error"], "Open this page in your browser to download the file.");
    h.load_started();
    s = state(id);
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_TRUE(s["downloadUrl"].is_null());

    // The title is cut to 512 characters when it is recorded.
    h.title_changed(std::string(600, 't'));
    EXPECT_EQ(state(id)["title"], std::string(512, 't'));
}

TEST_F(WebPreviewCommand, NewWindowRequestsLoadInTheSameView) {
    const auto id = open();
    auto v = view(id);
    v->handlers.new_window_requested("mailto:someone@example.com");
    v->handlers.new_window_requested("file:///etc/passwd");
    v->handlers.new_window_requested("https://site.test/popup");
    // The hand-off runs as a task; the state request waits on the same
    // registry. The refused addresses were dropped before any task.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return state(id)["url"] == "https://site.test/popup"; }));
    // The history holds only the start page and the popup, so neither refused address was ever
    // loaded. With two entries there is now one to go back to.
    EXPECT_EQ(v->entries, (std::vector<std::string>{"https://site.test/start", "https://site.test/popup"}));
    EXPECT_TRUE(state(id)["error"].is_null());
    EXPECT_EQ(state(id)["canGoBack"], true);
    // After close the hand-off finds nothing. Its call to the window thread
    // is the only one once the close is answered: counted by a window thread
    // of the test's, it has visited the registry.
    ok("main", action("close", id));
    std::atomic<int> window_calls{0};
    // Runs the call at once on the posting thread and counts afterwards, so a count of one means
    // the call has finished and not merely begun.
    platform::shell::set_main_thread_poster([&window_calls](std::function<void()> call) {
        call();
        ++window_calls;
    });
    v->handlers.new_window_requested("https://site.test/late");
    // The result is kept and asserted only after the poster is reset. A failed ASSERT returns from
    // the test, and the poster would still refer to the local counter.
    const bool handed_off = tovalo::testing::eventually([&] { return window_calls.load() == 1; });
    platform::shell::set_main_thread_poster({});
    ASSERT_TRUE(handed_off);
    EXPECT_FALSE(registry::contains(label_of(id)));
    EXPECT_EQ(v->entries.size(), 2u);
}

TEST_F(WebPreviewCommand, HistorySkipsDataEntries) {
    const auto id = open("main", "https://site.test/one");
    auto v = view(id);
    // The only earlier entry is a data address, so there is nothing to go back to, and back is
    // answered with null without moving.
    v->entries = {"data:text/html,placeholder", "https://site.test/one"};
    v->current = 1;
    auto s = state(id);
    EXPECT_EQ(s["canGoBack"], false);
    EXPECT_TRUE(ok("main", action("back", id)).is_null());
    EXPECT_EQ(v->current, 1u);

    // From index 2, a real page lies on both sides. Back moves to index 1, the data entry, two
    // forwards lead to 3, and a third one at the end of the history does nothing.
    v->entries = {"https://site.test/a", "data:x", "https://site.test/b", "https://site.test/c"};
    v->current = 2;
    s = state(id);
    EXPECT_EQ(s["canGoBack"], true);
    EXPECT_EQ(s["canGoForward"], true);
    ok("main", action("back", id));
    EXPECT_EQ(v->current, 1u); // the browser's own one-entry step
    ok("main", action("forward", id));
    ok("main", action("forward", id));
    EXPECT_EQ(v->current, 3u);
    EXPECT_EQ(state(id)["canGoForward"], false);
    ok("main", action("forward", id));
    EXPECT_EQ(v->current, 3u);

    v->failure = AppError::shell_error("engine gone");
    EXPECT_EQ(refused("main", action("state", id)), "SHELL_ERROR: Desktop shell error: engine gone");
    // TearDown still has to close this view, so the engine's failure is lifted first.
    v->failure.reset();
}

// Calls snapshot directly with chosen times, so the limit is tested without waiting and without
// the dispatcher.
TEST(WebPreviewSnapshot, ALoadPastTheLimitReportsTheTimeOut) {
    auto shell = tovalo::testing::FakeShell::create(std::filesystem::temp_directory_path());
    shell->add_window("main");
    const auto start = std::chrono::steady_clock::now();
    // The handlers write to the same record the snapshot reads, which is how load_finished further
    // down shows in the last snapshot.
    auto metadata = surface::PageMetadata::opened(start);
    auto created = shell->create_child_view("main", "web-preview-x", "https://site.test/", {0, 0, 1, 1},
                                            surface::preview_handlers(metadata, "web-preview-x"));
    ASSERT_TRUE(created);
    auto at44 = snapshot(**created, *metadata, start + std::chrono::seconds(44) + std::chrono::milliseconds(999));
    ASSERT_TRUE(at44);
    EXPECT_TRUE(at44->is_loading);
    EXPECT_FALSE(at44->error);
    // The limit itself counts as timed out: 44.999 seconds is still loading, 45 is not.
    auto at45 = snapshot(**created, *metadata, start + std::chrono::seconds(45));
    ASSERT_TRUE(at45);
    EXPECT_FALSE(at45->is_loading);
    EXPECT_EQ(at45->error, std::string(kLoadTimedOut));
    // The snapshot never writes: a page that finishes later reports normally.
    shell->child_view("web-preview-x")->handlers.load_finished();
    // Well past the limit, a finished load shows no error, so the time-out is worked out for each
    // snapshot from the time it is given.
    auto later = snapshot(**created, *metadata, start + std::chrono::seconds(60));
    EXPECT_FALSE(later->is_loading);
    EXPECT_FALSE(later->error);
}

} // namespace
} // namespace tovalo::commands::web_page::native
