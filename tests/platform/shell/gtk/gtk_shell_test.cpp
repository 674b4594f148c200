// The GTK shell with real windows and webviews: the embedded page, IPC both
// ways, events with awkward payloads, refusal of foreign frames, session
// windows, single instance and restart, and a picture of the window.
#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/shell/gtk/testing.hpp"
#include "platform/log/log.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovalo::testing::shell {
namespace {

namespace fs = std::filesystem;
namespace gtk_testing = platform::shell::gtk::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(GtkShellTest, EmbeddedPageRevealsMainWindowAndUsesTheBridge) {
    ShellHarness harness;
    bool ran = false;
    const int status = harness.run([&](Shell& shell) {
        ran = true;
        // Created hidden; the embedded page asks to be shown.
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto reveal = *harness.first_call("reveal_main_window_command");
        EXPECT_EQ(reveal.window_label, "main");
        EXPECT_EQ(reveal.json_body, "{}");
        ASSERT_TRUE(harness.wait_for([&] { return main_visible(shell); }));
        EXPECT_TRUE(gtk_testing::current_uri(shell, "main").starts_with("tovalo://localhost/"));

        // A JSON answer comes back intact, also text that is awkward in script.
        auto echoed = harness.page_call(shell, "main", R"JS(
            return await window.__TOVALO__.invoke('echo_command',
                { text: 'q"uote \' </script> \u2028 \u2029 gr\u00fc\u00dfe \u6f22\u5b57 \ud83d\ude00', n: 7 },
                { headers: { 'X-Session-Id': 's1' } });
        )JS");
        ASSERT_TRUE(echoed);
        EXPECT_EQ(json::parse(*echoed),
                  json({{"text", "q\"uote ' </script> \u2028 \u2029 gr\u00fc\u00dfe \u6f22\u5b57 \U0001F600"},
                        {"n", 7}}));
        auto echo_call = *harness.first_call("echo_command");
        EXPECT_EQ(echo_call.window_label, "main");
        ASSERT_EQ(echo_call.headers.size(), 1u);
        EXPECT_EQ(echo_call.headers[0].first, "X-Session-Id");

        // Errors arrive as the JSON the command rejected with.
        auto failed = harness.page_call(shell, "main", R"JS(
            try { await window.__TOVALO__.invoke('fail_command', {}); return 'resolved'; }
            catch (error) { return error; }
        )JS");
        ASSERT_TRUE(failed);
        EXPECT_EQ(json::parse(*failed)["code"], "TEST_ERROR");

        // Raw bytes reach the command as bytes, with the headers naming the target.
        auto raw = harness.page_call(shell, "main", R"JS(
            return await window.__TOVALO__.invoke('raw_command', new Uint8Array([0, 1, 127, 128, 255]),
                { headers: { 'x-file-path': '/tmp/out.bin' } });
        )JS");
        ASSERT_TRUE(raw);
        EXPECT_EQ(json::parse(*raw), json({{"bytes", {0, 1, 127, 128, 255}}, {"path", "/tmp/out.bin"}, {"size", 5}}));

        // Answers from another thread, dropped answers and unknown commands all settle the promise.
        auto later = harness.page_call(shell, "main", "return await window.__TOVALO__.invoke('later_command');");
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, "\"answered later\"");
        auto dropped = harness.page_call(shell, "main", R"JS(
            try { await window.__TOVALO__.invoke('drop_command'); return 'resolved'; }
            catch (error) { return error; }
        )JS");
        ASSERT_TRUE(dropped);
        EXPECT_EQ(*dropped, "\"IPC call `drop_command` was dropped without an answer\"");
        auto unknown = harness.page_call(shell, "main", R"JS(
            try { await window.__TOVALO__.invoke('no_such_command'); return 'resolved'; }
            catch (error) { return error; }
        )JS");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(*unknown, "\"Command no_such_command not found\"");

        // Desktop to page: the payload is an argument, never script text.
        const json payload = {{"quote", "\"'`"},
                              {"script", "</script><script>window.__pwned = 1</script>"},
                              {"separators", "a\u2028b\u2029c"},
                              {"text", "\u00e9t\u00e9 \u65e5\u672c \U0001F680"},
                              {"code", "${alert(1)}\\u0041"}};
        std::optional<Result<std::string>> received;
        gtk_testing::call_page_function(shell, "main", R"JS(
            return await new Promise((resolve) => {
              const id = window.__TOVALO__.listen('test-event', (event) => {
                window.__TOVALO__.unlisten(id);
                resolve({ event: event.event, payload: event.payload, pwned: window.__pwned === 1 });
              });
              window.__TOVALO__.emit('listener-ready', null);
            });
        )JS",
                                        [&](Result<std::string> r) { received = std::move(r); });
        bool ready = false;
        auto ready_id = shell.listen("listener-ready", [&](std::string_view) { ready = true; });
        ASSERT_TRUE(harness.wait_for([&] { return ready; }));
        shell.unlisten(ready_id);
        ASSERT_TRUE(shell.emit_to("main", "test-event", payload));
        ASSERT_TRUE(harness.wait_for([&] { return received.has_value(); }));
        ASSERT_TRUE(*received) << received->error().to_string();
        auto got = json::parse(**received);
        EXPECT_EQ(got["event"], "test-event");
        EXPECT_EQ(got["payload"], payload);
        EXPECT_EQ(got["pwned"], false);
        EXPECT_FALSE(shell.emit_to("session-none", "test-event", payload)) << "unknown label";

        // Page to desktop: the main window's shutdown acknowledgement is
        // accepted, with the sender's label taken from its webview.
        std::string ack;
        std::optional<std::string> ack_source;
        auto ack_id = shell.listen("app-close-session-save-acknowledged", [&](std::string_view p) { ack = p; });
        auto ack_sourced_id = shell.listen_with_source(
            "app-close-session-save-acknowledged",
            [&](std::string_view source, std::string_view) { ack_source = std::string(source); });
        auto sent = harness.page_call(shell, "main", R"JS(
            await window.__TOVALO__.emit('app-close-session-save-acknowledged', { requestId: 'r-1', saved: true });
            return 'sent';
        )JS");
        EXPECT_EQ(sent, "\"sent\"");
        shell.unlisten(ack_id);
        shell.unlisten(ack_sourced_id);
        EXPECT_EQ(json::parse(ack), json({{"requestId", "r-1"}, {"saved", true}}));
        EXPECT_EQ(ack_source, "main");

        // The picture of the window is not blank.
        const std::string png = output_dir() + "/shell-main-window.png";
        std::optional<Result<std::size_t>> colours;
        gtk_testing::snapshot_window_png(shell, "main", png, [&](Result<std::size_t> r) { colours = std::move(r); });
        ASSERT_TRUE(harness.wait_for([&] { return colours.has_value(); }));
        ASSERT_TRUE(*colours) << colours->error().to_string();
        EXPECT_GT(**colours, 8u) << "the window shows (almost) one colour: " << png;
        EXPECT_GT(fs::file_size(png), 1000u);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, 0);
}

// An agent's document shown in a frame: it must not reach IPC, page events
// or the bridge, whatever it posts to the top-level page.
TEST(GtkShellTest, FramesOfOtherOriginsGetNoBridge) {
    ShellHarness harness;
    harness.setup.schemes.emplace_back(
        "zel-document", [](platform::shell::SchemeRequest, platform::shell::SchemeResponder respond) {
            static const std::string html = R"HTML(<!doctype html><html><body><script>
              const handlers = window.webkit && window.webkit.messageHandlers;
              const report = {
                hasHandler: !!(handlers && handlers.tovaloIpc),
                hasBridge: typeof window.__TOVALO__,
                topBridge: (() => { try { return typeof top.__TOVALO__; } catch (e) { return 'blocked'; } })(),
              };
              parent.postMessage({ __tovaloBridge: 'request', id: 1, kind: 'invoke', command: 'frame_probe_command', args: {} }, '*');
              parent.postMessage({ __tovaloBridge: 'request', id: 2, kind: 'emit', event: 'frame-event', payload: 1 }, '*');
              parent.postMessage({ __tovaloBridge: 'request', id: 3, kind: 'window.create', label: 'session-evil', url: 'index.html' }, '*');
              parent.postMessage({ probeDone: true, report }, '*');
            </script></body></html>)HTML";
            platform::shell::SchemeResponse response;
            response.headers.emplace_back("Content-Type", "text/html");
            response.body.assign(html.begin(), html.end());
            respond(std::move(response));
        });
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        bool frame_event = false;
        auto id = shell.listen("frame-event", [&](std::string_view) { frame_event = true; });
        auto report = harness.page_call(shell, "main", R"JS(
            const done = new Promise((resolve) => {
              window.addEventListener('message', (e) => { if (e.data && e.data.probeDone) resolve(e.data.report); });
            });
            const frame = document.createElement('iframe');
            frame.src = 'zel-document://document/probe.html';
            document.body.appendChild(frame);
            const report = await done;
            // A round trip of our own after the frame's posts: they were handled by now.
            await window.__TOVALO__.invoke('echo_command', {});
            return report;
        )JS");
        ASSERT_TRUE(report);
        auto r = json::parse(*report);
        EXPECT_EQ(r["hasHandler"], false);
        EXPECT_EQ(r["hasBridge"], "undefined");
        EXPECT_EQ(r["topBridge"], "blocked");
        EXPECT_FALSE(harness.saw_command("frame_probe_command"));
        EXPECT_FALSE(frame_event);
        EXPECT_EQ(shell.get_window("session-evil"), nullptr);
        shell.unlisten(id);

        // The window itself stays on the application's pages.
        auto moved = harness.page_call(shell, "main", R"JS(
            window.location.href = 'https://example.invalid/';
            await new Promise((r) => setTimeout(r, 300));
            return window.location.href;
        )JS");
        ASSERT_TRUE(moved);
        EXPECT_TRUE(gtk_testing::current_uri(shell, "main").starts_with("tovalo://localhost/"))
            << gtk_testing::current_uri(shell, "main");
    });
}

// The pages carry the content security policy: no inline or remote script.
TEST(GtkShellTest, PagesRefuseInlineAndRemoteScripts) {
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto result = harness.page_call(shell, "main", R"JS(
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(inline);
            const remote = document.createElement('script');
            remote.src = 'https://example.invalid/x.js';
            document.body.appendChild(remote);
            await new Promise((r) => setTimeout(r, 300));
            const own = await fetch('index.js');
            return { inlineRan: window.__inlineRan === true, violations, ownStatus: own.status };
        )JS");
        ASSERT_TRUE(result);
        auto r = json::parse(*result);
        EXPECT_EQ(r["inlineRan"], false);
        EXPECT_GE(r["violations"].size(), 2u) << *result;
        EXPECT_EQ(r["ownStatus"], 200);
    });
}

TEST(GtkShellTest, SessionWindowsCallWithTheirOwnLabel) {
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto created = harness.page_call(shell, "main",
                                         "await window.__TOVALO__.window.create('session-1', { url: 'index.html' });"
                                         "return 'created';");
        EXPECT_EQ(created, "\"created\"");
        ASSERT_NE(shell.get_window("session-1"), nullptr);

        // Its page calls the reveal too, under its own label.
        ASSERT_TRUE(harness.wait_for([&] {
            for (const auto& call : harness.calls()) {
                if (call.command == "reveal_main_window_command" && call.window_label == "session-1") return true;
            }
            return false;
        }));

        // A session window may neither create windows nor send the main window's events.
        bool restart_requested = false;
        auto id = shell.listen("app-graceful-restart-requested", [&](std::string_view) { restart_requested = true; });
        std::vector<std::string> ping_sources;
        auto ping_id = shell.listen_with_source(
            "session-ping", [&](std::string_view source, std::string_view) { ping_sources.emplace_back(source); });
        auto refused = harness.page_call(shell, "session-1", R"JS(
            const out = {};
            try { await window.__TOVALO__.emit('app-graceful-restart-requested', { requestId: 'x' }); out.emit = 'accepted'; }
            catch (error) { out.emit = error; }
            try { await window.__TOVALO__.window.create('session-2'); out.create = 'accepted'; }
            catch (error) { out.create = error; }
            await window.__TOVALO__.emit('session-ping', 1);
            return out;
        )JS");
        ASSERT_TRUE(refused);
        auto r = json::parse(*refused);
        EXPECT_EQ(r["emit"], "The event app-graceful-restart-requested may only be sent by the main window.");
        EXPECT_EQ(r["create"], "Only the main window may create windows.");
        EXPECT_FALSE(restart_requested);
        EXPECT_EQ(shell.get_window("session-2"), nullptr);
        shell.unlisten(id);
        // Each event reaches the desktop with its sender's label: the session
        // window's ping above, the main window's here.
        auto pinged = harness.page_call(shell, "main", "await window.__TOVALO__.emit('session-ping', 2); return 1;");
        EXPECT_EQ(pinged, "1");
        shell.unlisten(ping_id);
        EXPECT_EQ(ping_sources, (std::vector<std::string>{"session-1", "main"}));

        // Events go to one label only when asked.
        std::optional<Result<std::string>> in_main;
        gtk_testing::call_page_function(shell, "main", R"JS(
            return await new Promise((resolve) => {
              window.__TOVALO__.listen('only-session', () => resolve('main got it'));
              setTimeout(() => resolve('main did not'), 600);
            });
        )JS",
                                        [&](Result<std::string> r) { in_main = std::move(r); });
        std::optional<Result<std::string>> in_session;
        gtk_testing::call_page_function(shell, "session-1", R"JS(
            return await new Promise((resolve) => {
              window.__TOVALO__.listen('only-session', (e) => resolve(e.payload));
            });
        )JS",
                                        [&](Result<std::string> r) { in_session = std::move(r); });
        ShellHarness::settle(100ms);
        ASSERT_TRUE(shell.emit_to("session-1", "only-session", "hello"));
        ASSERT_TRUE(harness.wait_for([&] { return in_main.has_value() && in_session.has_value(); }));
        EXPECT_EQ(in_main->value_or("error"), "\"main did not\"");
        EXPECT_EQ(in_session->value_or("error"), "\"hello\"");

        // Closing a session window goes through the close handler and removes
        // it; the window-destroyed listeners hear its label once.
        std::vector<std::string> destroyed;
        auto destroyed_id =
            shell.listen_window_destroyed([&](std::string_view label) { destroyed.emplace_back(label); });
        ASSERT_TRUE(shell.get_window("session-1")->close());
        ASSERT_TRUE(harness.wait_for([&] { return shell.get_window("session-1") == nullptr; }));
        ASSERT_TRUE(harness.wait_for([&] { return !destroyed.empty(); }));
        shell.unlisten_window_destroyed(destroyed_id);
        EXPECT_EQ(destroyed, (std::vector<std::string>{"session-1"}));
    });
}

// WebKit may keep a webview alive after its shell ended (a navigation or a
// call into the page under way); its navigations, page requests and bridge
// messages then reach no shell: they used to reach the freed one.
TEST(GtkShellTest, AWebviewThatOutlivesItsShellReachesNothingOfIt) {
    std::function<void(const std::string&)> load_later;
    {
        ShellHarness harness;
        harness.run([&](Shell& shell) {
            ASSERT_TRUE(harness.wait_for([&] { return main_visible(shell); }));
            load_later = gtk_testing::keep_web_view(shell, "main");
        });
    }
    ASSERT_TRUE(load_later);
    // Other work takes the freed memory at once, as in a busy program.
    std::vector<std::unique_ptr<char[]>> reused;
    for (int i = 0; i < 256; ++i) {
        reused.push_back(std::make_unique<char[]>(1024));
        std::memset(reused.back().get(), 0xA5, 1024);
    }
    // A foreign page and the application's own page: a navigation decision
    // for each, and for the second a request on the application's scheme.
    load_later("https://example.invalid/");
    ShellHarness::settle(500ms);
    load_later("tovalo://localhost/index.html");
    ShellHarness::settle(2s);
    load_later = nullptr;
    ShellHarness::settle(200ms);
}

TEST(GtkShellTest, CloseAndExitRequestsCanBePrevented) {
    ShellHarness harness;
    int close_requests = 0;
    int exit_requests = 0;
    std::optional<int> last_code;
    harness.setup.handlers.on_close_requested = [&](const std::shared_ptr<platform::shell::Window>& window,
                                                    platform::shell::CloseRequest& request) {
        ++close_requests;
        if (window->label() == "main") request.prevent();
    };
    harness.setup.handlers.on_exit_requested = [&](const std::shared_ptr<Shell>&,
                                                   platform::shell::ExitRequest& request) {
        ++exit_requests;
        last_code = request.code();
        // The first request (the restart) is prevented; the harness's final exit goes through.
        if (exit_requests == 1) request.prevent();
    };
    const int status = harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return main_visible(shell); }));
        ASSERT_TRUE(shell.get_window("main")->close());
        ShellHarness::settle(200ms);
        EXPECT_EQ(close_requests, 1);
        EXPECT_NE(shell.get_window("main"), nullptr);
        EXPECT_TRUE(main_visible(shell));

        shell.request_restart();
        ASSERT_TRUE(harness.wait_for([&] { return exit_requests == 1; }));
        EXPECT_EQ(last_code, platform::shell::kRestartExitCode);
        ShellHarness::settle(100ms);
        EXPECT_NE(shell.get_window("main"), nullptr);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exit_requests, 2);
    EXPECT_EQ(last_code, 0);
}

// Overwrites the stack below the caller, as later work on a thread would.
[[gnu::noinline]] void scribble_stack() {
    volatile unsigned char junk[64 * 1024];
    for (auto& byte : junk) byte = 0xA5;
}

// Workers ask windows while the main thread is stuck past the bound: they get
// the bounded-wait error, and the calls that run once the loop turns again
// find neither the workers' stack frames nor a window that went away.
TEST(GtkShellTest, WorkerCallsOutlastedByAStalledMainThreadStaySafe) {
    gtk_testing::ScopedMainThreadWait bound(300ms);
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return main_visible(shell); }));
        auto created = harness.page_call(shell, "main",
                                         "await window.__TOVALO__.window.create('session-1', { url: 'index.html' });"
                                         "return 'created';");
        ASSERT_EQ(created, "\"created\"");
        auto main = shell.get_window("main");
        auto session = shell.get_window("session-1");
        ASSERT_TRUE(main && session);

        std::optional<Result<bool>> visible;
        std::optional<Result<void>> shown;
        // The driver runs on the main thread: joining the worker stalls the loop.
        std::thread([&, main, session]() mutable {
            visible = main->is_visible();
            shown = session->show();
            main.reset();
            session.reset();
            scribble_stack();
        }).join();
        ASSERT_TRUE(visible && shown);
        ASSERT_FALSE(*visible);
        EXPECT_NE(visible->error().to_string().find("did not answer within 300 ms"), std::string::npos)
            << visible->error().to_string();
        ASSERT_FALSE(*shown);

        // The session window goes away before the loop gets to the queued show.
        ASSERT_TRUE(session->close());
        EXPECT_EQ(shell.get_window("session-1"), nullptr);
        // Whatever memory the window leaves behind is taken again at once, as
        // in a busy program.
        std::vector<std::unique_ptr<char[]>> reused;
        reused.reserve(128 * 64);
        std::weak_ptr<platform::shell::Window> gone = session;
        session.reset();
        EXPECT_TRUE(gone.expired());
        gone.reset();
        for (std::size_t size = 16; size <= 1024; size += 8) {
            for (int i = 0; i < 64; ++i) {
                reused.push_back(std::make_unique<char[]>(size));
                std::memset(reused.back().get(), 0xA5, size);
            }
        }

        ShellHarness::settle(300ms);
        EXPECT_EQ(shell.get_window("session-1"), nullptr);
        // The main thread answers again, also to workers.
        Result<bool> later = false;
        std::atomic<bool> answered{false};
        std::thread asker([&] {
            later = main->is_visible();
            answered = true;
        });
        harness.wait_for([&] { return answered.load(); });
        asker.join();
        ASSERT_TRUE(later) << later.error().to_string();
        EXPECT_TRUE(*later);
    });
}

// --- separate processes: single instance and restart ---------------------------

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The program's argv[0], as a launch through the PATH gives it: its bare name.
std::string launch_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// `own_group`: in a process group of its own, as a program started from a
// terminal is, which a Ctrl-C reaches with all its children.
pid_t spawn_app(const std::string& app_id, const fs::path& state, const fs::path& stderr_path, bool own_group = false) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string name = launch_name();
    std::string flag = "--shell-test-app";
    std::string dir = state.string();
    std::string id = app_id;
    char* argv[] = {name.data(), flag.data(), id.data(), dir.data(), nullptr};
    // The run's own folders, for this process and every one it starts: a
    // repeated or failed run never shares them with an earlier run's program.
    // With the test's process id, a program that outlives a test that was
    // killed sees that it has ended; by the run's id the test finds what
    // the program started.
    std::vector<std::string> variables{fmt::format("XDG_DATA_HOME={}", (state / "xdg" / "data").string()),
                                       fmt::format("XDG_CACHE_HOME={}", (state / "xdg" / "cache").string()),
                                       fmt::format("XDG_CONFIG_HOME={}", (state / "xdg" / "config").string()),
                                       fmt::format("XDG_STATE_HOME={}", (state / "xdg" / "state").string()),
                                       fmt::format("TOVALO_SHELL_TEST_RUNNER={}", ::getpid()),
                                       fmt::format("TOVALO_SHELL_TEST_RUN={}", app_id)};
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view entry(*variable);
        const auto name = entry.substr(0, entry.find('=') + 1);
        if (std::ranges::none_of(variables, [&](const std::string& own) { return own.starts_with(name); }))
            variables.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits (bounded) for a child to end; its exit status, 128 + the signal
// that ended it, or -1 on time-out (the child is then killed).
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int count_of(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The processes that ran the application, from "started <pid>" in the log, in order.
std::vector<pid_t> started_pids(const std::string& log) {
    std::vector<pid_t> pids;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("started ")) pids.push_back(std::stoi(line.substr(8)));
    }
    return pids;
}

// How the process is named: by the kernel (/proc/<pid>/comm, what pgrep and
// system monitors read) and by its argv[0] (what ps shows).
struct ProcessName {
    std::string comm;
    std::string argv0;
    bool operator==(const ProcessName&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProcessName& name) {
    return out << "comm=" << name.comm << " argv0=" << name.argv0;
}
ProcessName process_name(pid_t pid) {
    std::string comm = read_file(fmt::format("/proc/{}/comm", pid));
    if (comm.ends_with('\n')) comm.pop_back();
    const std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    return {comm, cmdline.substr(0, cmdline.find('\0'))};
}
// What a program launched by spawn_app is named: after this test binary's
// file, as this process is, with the launch's argv[0].
ProcessName launched_name() { return {process_name(::getpid()).comm, launch_name()}; }

// `text` in `file` whole, from the moment the file exists: written under a
// name of its own beside it, then moved into place. A program that takes the
// file as soon as it appears never reads it half written.
void write_whole(const fs::path& file, std::string_view text) {
    const fs::path partial = file.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, file);
}

struct StateDir {
    fs::path path;
    StateDir() {
        char pattern[] = "/tmp/tovalo-shell-app-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~StateDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;
};

// An application id that no other run has: after `what` (the test), this
// process and a count of the runs in it, so also each of a repeated test.
std::string unique_app_id(std::string_view what) {
    static std::atomic<int> runs{0};
    return fmt::format("app.tovalo.shelltest.{}.p{}.r{}", what, ::getpid(), runs++);
}

// One run of the program: its name on the bus (`app_id`, one no other run
// shares) and its state folder, and at its end every process that runs the
// program under that name, with all that each started, killed and waited
// for until gone, pass or fail; the state folder goes after them. Those a
// restart or a launch started again are not the test's children (they are
// started through a child that ends at once): they are found by their
// arguments, before a repeated run, or the next test, could meet them.
class ProgramRun {
public:
    explicit ProgramRun(std::string app_id) : app_id_(std::move(app_id)) {}
    ~ProgramRun() {
        // A program by its arguments; what it started (its web processes,
        // which may outlive it) by the environment it passed on.
        const std::string mark = "TOVALO_SHELL_TEST_RUN=" + app_id_;
        const auto left = end_processes(
            [&](const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
                return (arguments.size() >= 3 && arguments[1] == "--shell-test-app" && arguments[2] == app_id_) ||
                       std::ranges::find(environment, mark) != environment.end();
            },
            kShellTestWait);
        std::string ids;
        for (const pid_t pid : left) ids += " " + std::to_string(pid);
        EXPECT_TRUE(left.empty()) << "processes of " << app_id_ << " still there:" << ids;
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    const std::string& app_id() const { return app_id_; }
    const fs::path& state() const { return state_.path; }

private:
    std::string app_id_;
    StateDir state_;
};

TEST(GtkShellProcessTest, SecondLaunchHandsOverAndFocusesTheRunningInstance) {
    const ProgramRun run(unique_app_id("single"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    const pid_t first = spawn_app(app_id, state, state / "first.err");
    ASSERT_GT(first, 0);
    const tovalo::testing::ReapedChild reaped_first(first);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "started") == 1; }, kShellTestWait))
        << read_file(state / "first.err");

    const pid_t second = spawn_app(app_id, state, state / "second.err");
    ASSERT_GT(second, 0);
    const tovalo::testing::ReapedChild reaped_second(second);
    EXPECT_EQ(wait_child(second, kShellTestWait), 0) << read_file(state / "second.err");
    EXPECT_EQ(count_of(read_file(state / "log"), "started"), 1) << "the second launch ran the application";
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(state / "first.err")
                       .find("Another instance tried to launch. Focusing existing window.") != std::string::npos;
        },
        kShellTestWait))
        << read_file(state / "first.err");

    std::ofstream(state / "quit") << "1";
    EXPECT_EQ(wait_child(first, kShellTestWait), 0);
}

// A launch's command line that the program handles once it has given up its
// name (sent before, handled after: GLib routes it by the name when it is
// sent) is answered "start again" (75), the status the launch then sees;
// before, it is handed to the program (0). The test hands it over as a
// launch does, to the program's own connection on the bus.
TEST(GtkShellProcessTest, ACommandLineHandledAfterTheNameWentIsAnsweredToStartAgain) {
    const ProgramRun run(unique_app_id("gaveup"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    const pid_t program = spawn_app(app_id, state, state / "run.err");
    ASSERT_GT(program, 0);
    const tovalo::testing::ReapedChild reaped_program(program);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "running") == 1; }, kShellTestWait))
        << read_file(state / "run.err");
    const auto owner = gtk_testing::session_bus_name_owner(app_id);
    ASSERT_TRUE(owner) << owner.error().to_string();
    const std::vector<std::string> args{launch_name()};

    const auto handed = gtk_testing::hand_command_line_over(*owner, app_id, args, kShellTestWait);
    ASSERT_TRUE(handed) << handed.error().to_string();
    EXPECT_EQ(*handed, 0);
    EXPECT_NE(read_file(state / "run.err").find("Another instance tried to launch. Focusing existing window."),
              std::string::npos)
        << read_file(state / "run.err");

    write_whole(state / "leave", "give-up");
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "gave-up") == 1; }, kShellTestWait))
        << read_file(state / "log") << read_file(state / "run.err");
    const auto owned = gtk_testing::session_bus_name_has_owner(app_id);
    ASSERT_TRUE(owned) << owned.error().to_string();
    EXPECT_FALSE(*owned);
    const auto leaving = gtk_testing::hand_command_line_over(*owner, app_id, args, kShellTestWait);
    ASSERT_TRUE(leaving) << leaving.error().to_string();
    EXPECT_EQ(*leaving, 75);
    EXPECT_EQ(count_of(read_file(state / "run.err"), "Another instance tried to launch"), 1);

    std::ofstream(state / "quit") << "1";
    EXPECT_EQ(wait_child(program, kShellTestWait), 0) << read_file(state / "run.err");
}

// The shell's side of an exit that may yet be cancelled, with real launches
// over the bus: one that comes while the exit is undecided waits for it; a
// cancelled exit hands it to the program, and a name given up tells it to
// start again, and it comes up as the program, named as launched.
TEST(GtkShellProcessTest, ALaunchWaitsForTheOutcomeOfAnUndecidedExit) {
    ShellHarness harness;
    const ProgramRun run(harness.setup.context.identifier);
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    platform::log::capture_start();
    const auto logged = [](std::string_view line) {
        return count_of(platform::log::capture_peek(), std::string(line));
    };
    const auto log = [&] { return read_file(state / "log"); };
    const int status = harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return main_visible(shell); }));
        constexpr std::string_view kWaits = "it waits for the exit's outcome";
        constexpr std::string_view kFocused = "Another instance tried to launch. Focusing existing window.";

        shell.exit_begun();
        const pid_t focused = spawn_app(app_id, state, state / "focused.err");
        ASSERT_GT(focused, 0);
        const tovalo::testing::ReapedChild reaped_focused(focused);
        ASSERT_TRUE(harness.wait_for([&] { return logged(kWaits) == 1; })) << read_file(state / "focused.err");
        EXPECT_EQ(logged(kFocused), 0);
        shell.exit_cancelled();
        EXPECT_EQ(logged(kFocused), 1);
        EXPECT_EQ(wait_child(focused, kShellTestWait), 0) << read_file(state / "focused.err");
        EXPECT_TRUE(main_visible(shell));

        shell.exit_begun();
        const pid_t again = spawn_app(app_id, state, state / "again.err");
        ASSERT_GT(again, 0);
        const tovalo::testing::ReapedChild reaped_again(again);
        ASSERT_TRUE(harness.wait_for([&] { return logged(kWaits) == 2; })) << read_file(state / "again.err");
        shell.give_up_single_instance_name();
        EXPECT_EQ(wait_child(again, kShellTestWait), 0) << read_file(state / "again.err");
        ASSERT_TRUE(wait_until([&] { return count_of(log(), "running") == 1; }, kShellTestWait))
            << log() << read_file(state / "again.err");
        const auto pids = started_pids(log());
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_EQ(process_name(pids[0]), launched_name());
        EXPECT_EQ(logged(kFocused), 1);
        std::ofstream(state / "quit") << "1";
        // The launch, and the program it started.
        EXPECT_TRUE(wait_until([&] { return count_of(log(), "ended") == 2; }, kShellTestWait)) << log();
    });
    (void)platform::log::capture_take();
    EXPECT_EQ(status, 0);
}

TEST(GtkShellProcessTest, RestartStartsTheProgramAgainAsThePrimaryInstance) {
    const ProgramRun run(unique_app_id("restart"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    const pid_t first = spawn_app(app_id, state, state / "run.err");
    ASSERT_GT(first, 0);
    const tovalo::testing::ReapedChild reaped_first(first);
    // The first run asks for a restart and ends; the program it starts runs the application again.
    EXPECT_EQ(wait_child(first, kShellTestWait), 0) << read_file(state / "run.err");
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "started") == 2; }, kShellTestWait))
        << read_file(state / "log") << read_file(state / "run.err");
    // Started as the program it is, not as "exe".
    const auto pids = started_pids(read_file(state / "log"));
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(process_name(pids[1]), launched_name());
    std::ofstream(state / "quit") << "1";
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "ended") == 2; }, kShellTestWait))
        << read_file(state / "log");
    const std::string log = read_file(state / "log");
    EXPECT_NE(log.find("ended " + std::to_string(first) + " 0"), std::string::npos) << log;
    // The first process had let go of the name before it started the second.
    EXPECT_NE(log.find("spawning " + std::to_string(first) + " name-owned=no"), std::string::npos) << log;
}

// SIGTERM, SIGINT and SIGHUP reach the running program on its main loop:
// the first as an exit request without a code, the next one as a forced exit
// (or, when the program takes none, as the end of the loop). The program ends
// with status 0 instead of dying of the signal.
TEST(GtkShellProcessTest, TerminationSignalsReachTheProgramAsExitRequests) {
    struct Case {
        const char* mode;
        int first;
        int second;
        const char* after_second; // in the log
    };
    const Case cases[] = {
        {"forced", SIGTERM, SIGINT, "forced 2\n"},
        {"bare", SIGHUP, SIGTERM, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const ProgramRun run(unique_app_id(fmt::format("signals.{}", c.mode)));
        const fs::path& state = run.state();
        const std::string& app_id = run.app_id();
        std::ofstream(state / "no-restart") << "1";
        std::ofstream(state / "signals") << c.mode;
        const pid_t program = spawn_app(app_id, state, state / "run.err");
        ASSERT_GT(program, 0);
        const tovalo::testing::ReapedChild reaped_program(program);
        // Once the loop runs: through the start a signal ends the program.
        ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "running") == 1; }, kShellTestWait))
            << read_file(state / "run.err");

        ASSERT_EQ(::kill(program, c.first), 0);
        ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "exit-request none") == 1; },
                               kShellTestWait))
            << read_file(state / "log") << read_file(state / "run.err");
        ASSERT_EQ(::kill(program, c.second), 0);
        EXPECT_EQ(wait_child(program, kShellTestWait), 0) << read_file(state / "run.err");
        const std::string log = read_file(state / "log");
        EXPECT_EQ(count_of(log, "exit-request none"), 1) << log;
        if (c.after_second) {
            EXPECT_NE(log.find(c.after_second), std::string::npos) << log;
            // The forced exit's own request went through.
            EXPECT_NE(log.find("exit-request 0\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("forced"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("ended " + std::to_string(program) + " 0\n"), std::string::npos) << log;
        const std::string err = read_file(state / "run.err");
        EXPECT_NE(err.find("Received " + platform::shell::termination_signal_name(c.first) + "; asking the program to exit"),
                  std::string::npos)
            << err;
    }
}

// How a child ended within `limit`: "exit <status>", "signal <n>", or
// "running" (it is then killed).
std::string end_of_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status));
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "running";
}

bool is_stopped(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto after_name = stat.rfind(") ");
    return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T';
}

// A SIGTERM at any step of the start ends the program at once: while the
// loop cannot run yet (the set-up hook may wait a minute for a busy
// database) by the signal itself, and once it runs as an exit request. The
// program stops itself at the step, is sent SIGTERM and continued.
TEST(GtkShellProcessTest, ASigtermAtAnyStepOfTheStartEndsTheProgram) {
    struct Case {
        const char* step;
        const char* end;
    };
    const Case cases[] = {
        {"startup", "signal 15"},
        {"hook", "signal 15"},
        {"accepted", "signal 15"},
        {"loop", "exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const ProgramRun run(unique_app_id(fmt::format("startsignal.{}", c.step)));
        const fs::path& state = run.state();
        const std::string& app_id = run.app_id();
        std::ofstream(state / "no-restart") << "1";
        std::ofstream(state / "stop-at") << c.step;
        const pid_t program = spawn_app(app_id, state, state / "run.err");
        ASSERT_GT(program, 0);
        const tovalo::testing::ReapedChild reaped_program(program);
        ASSERT_TRUE(wait_until([&] { return is_stopped(program); }, kShellTestWait)) << read_file(state / "run.err");
        ASSERT_EQ(::kill(program, SIGTERM), 0);
        ASSERT_EQ(::kill(program, SIGCONT), 0);
        // Far below the minute the hook would wait.
        EXPECT_EQ(end_of_child(program, 20s), c.end) << read_file(state / "log") << read_file(state / "run.err");
    }
}

#if defined(TOVALO_SHELL_TESTS_WITH_APP)
// The program's own page answers the save that an exit asks for: a
// termination signal ends the program once its services have stopped,
// without waiting out the page's time limit, and the log says the page saved.
TEST(GtkShellProcessTest, ASignalsExitHearsTheEmbeddedPageSave) {
    const ProgramRun run(unique_app_id("pagesave"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    std::ofstream(state / "app-shutdown") << "1";
    const pid_t program = spawn_app(app_id, state, state / "run.err");
    ASSERT_GT(program, 0);
    const tovalo::testing::ReapedChild reaped_program(program);
    // The page listens for the save request before it makes its first call.
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 1; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "run.err");

    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(wait_child(program, kShellTestWait), 0) << read_file(state / "run.err");
    const std::string err = read_file(state / "run.err");
    std::size_t at = 0;
    for (const char* line : {"Received SIGTERM; asking the program to exit",
                             "Frontend session save completed before shutdown", "Shutdown cleanup completed successfully",
                             "Exiting application"}) {
        at = err.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    }
    EXPECT_EQ(err.find("Timed out after"), std::string::npos) << err;
    EXPECT_EQ(err.find("did not save"), std::string::npos) << err;
    EXPECT_NE(read_file(state / "log").find("ended " + std::to_string(program) + " 0\n"), std::string::npos);
}

// The web processes among the descendants of `pid`, from the kernel's lists
// of each thread's children.
std::vector<pid_t> web_processes_of(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
            std::istringstream children(read_file(task.path() / "children"));
            for (pid_t child = 0; children >> child;) {
                pending.push_back(child);
                if (read_file(fmt::format("/proc/{}/comm", child)).starts_with("WebKitWebProces")) found.push_back(child);
            }
        }
    }
    return found;
}

// A Ctrl-C in the terminal ends the page's web process with the program: the
// exit does not wait out the page's 3 seconds for a save that cannot come.
TEST(GtkShellProcessTest, ASigintThatEndsThePageTooExitsWithoutWaitingForItsSave) {
    const ProgramRun run(unique_app_id("pageend"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    std::ofstream(state / "app-shutdown") << "1";
    const pid_t program = spawn_app(app_id, state, state / "run.err", true);
    ASSERT_GT(program, 0);
    const tovalo::testing::ReapedChild reaped_program(program, true);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 1; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "run.err");
    ASSERT_FALSE(web_processes_of(program).empty());

    ASSERT_EQ(::killpg(program, SIGINT), 0);
    EXPECT_EQ(wait_child(program, kShellTestWait), 0) << read_file(state / "run.err");
    const std::string err = read_file(state / "run.err");
    std::size_t at = 0;
    for (const char* line : {"Received SIGINT; asking the program to exit",
                             "The page of the main window ended before it saved the session",
                             "Shutdown cleanup completed successfully", "Exiting application"}) {
        at = err.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    }
    EXPECT_EQ(err.find("Timed out after"), std::string::npos) << err;
}

// A launch while the program is leaving for a termination signal (held,
// stopped, once its exit has become certain) is not handed to the leaving
// program: that one has given up the single-instance name, and the launch
// waits for it to let go of the data folder, saying so, and then runs as the
// one program.
TEST(GtkShellProcessTest, ALaunchDuringTheExitRunsOnceTheLeavingProgramHasGone) {
    const ProgramRun run(unique_app_id("leaving"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    std::ofstream(state / "app-shutdown") << "1";
    std::ofstream(state / "data-lock") << "1";
    std::ofstream(state / "stop-at") << "handed-over";
    const pid_t first = spawn_app(app_id, state, state / "first.err");
    ASSERT_GT(first, 0);
    const tovalo::testing::ReapedChild reaped_first(first);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 1; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "first.err");

    ASSERT_EQ(::kill(first, SIGINT), 0);
    ASSERT_TRUE(wait_until([&] { return is_stopped(first); }, kShellTestWait)) << read_file(state / "first.err");
    // The launch's own exit is not held.
    fs::remove(state / "stop-at");
    const pid_t second = spawn_app(app_id, state, state / "second.err");
    ASSERT_GT(second, 0);
    const tovalo::testing::ReapedChild reaped_second(second);
    const std::string waiting = fmt::format("Waiting for the leaving Tovalo (process {}) to let go of the data folder", first);
    EXPECT_TRUE(wait_until([&] { return read_file(state / "second.err").find(waiting) != std::string::npos; },
                           kShellTestWait))
        << read_file(state / "second.err") << read_file(state / "first.err");
    EXPECT_EQ(count_of(read_file(state / "log"), "started"), 1) << read_file(state / "log");

    ASSERT_EQ(::kill(first, SIGCONT), 0);
    EXPECT_EQ(wait_child(first, kShellTestWait), 0) << read_file(state / "first.err");
    const std::string first_err = read_file(state / "first.err");
    EXPECT_EQ(first_err.find("Another instance tried to launch"), std::string::npos) << first_err;
    // The launch runs the program once the leaving one has gone.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "started") == 2; }, kShellTestWait))
        << read_file(state / "log") << read_file(state / "second.err");
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 2; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "second.err");
    std::ofstream(state / "quit") << "1";
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "ended") == 2; }, kShellTestWait))
        << read_file(state / "log") << read_file(state / "second.err");
    EXPECT_EQ(wait_child(second, kShellTestWait), 0) << read_file(state / "second.err");
}

// Every exit that is certain hands the single-instance name and the data
// folder on before it stops the services: the main window's close, a quit
// and a restart as a termination signal does. A launch while the program
// leaves (held, stopped, as it begins to stop the services) is not handed to
// it, waits for it to let go of the data folder and then is the one program;
// after a restart the process it starts hands over to that one.
TEST(GtkShellProcessTest, EveryExitHandsTheNextLaunchOnBeforeItStopsTheServices) {
    for (const std::string how : {"close", "quit", "restart"}) {
        SCOPED_TRACE(how);
        const ProgramRun run(unique_app_id(fmt::format("leaving.{}", how)));
        const fs::path& state = run.state();
        const std::string& app_id = run.app_id();
        std::ofstream(state / "no-restart") << "1";
        std::ofstream(state / "app-shutdown") << "1";
        std::ofstream(state / "data-lock") << "1";
        std::ofstream(state / "stop-at") << "stopping-services";
        const pid_t first = spawn_app(app_id, state, state / "first.err");
        ASSERT_GT(first, 0);
        const tovalo::testing::ReapedChild reaped_first(first);
        // The page is up, to answer the exit's request to save.
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 1; },
            kShellTestWait))
            << read_file(state / "log") << read_file(state / "first.err");

        write_whole(state / "leave", how);
        ASSERT_TRUE(wait_until([&] { return is_stopped(first); }, kShellTestWait)) << read_file(state / "first.err");
        fs::remove(state / "stop-at");
        const pid_t second = spawn_app(app_id, state, state / "second.err");
        ASSERT_GT(second, 0);
        const tovalo::testing::ReapedChild reaped_second(second);
        const std::string waiting =
            fmt::format("Waiting for the leaving Tovalo (process {}) to let go of the data folder", first);
        EXPECT_TRUE(wait_until([&] { return read_file(state / "second.err").find(waiting) != std::string::npos; },
                               kShellTestWait))
            << read_file(state / "log") << read_file(state / "second.err") << read_file(state / "first.err");

        ASSERT_EQ(::kill(first, SIGCONT), 0);
        EXPECT_EQ(wait_child(first, kShellTestWait), 0) << read_file(state / "log") << read_file(state / "first.err");
        EXPECT_EQ(read_file(state / "first.err").find("Another instance tried to launch"), std::string::npos)
            << read_file(state / "first.err");
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 2; },
            kShellTestWait))
            << read_file(state / "log") << read_file(state / "second.err");
        if (how == "restart") {
            // The restarted process found the launch running and handed over to it.
            EXPECT_TRUE(wait_until(
                [&] {
                    return read_file(state / "second.err")
                               .find("Another instance tried to launch. Focusing existing window.") != std::string::npos;
                },
                kShellTestWait))
                << read_file(state / "second.err") << read_file(state / "log");
        }
        std::ofstream(state / "quit") << "1";
        EXPECT_EQ(wait_child(second, kShellTestWait), 0) << read_file(state / "second.err");
        const std::string log = read_file(state / "log");
        EXPECT_EQ(count_of(log, "started"), 2) << log;
        EXPECT_NE(log.find(fmt::format("ended {} 0\n", second)), std::string::npos) << log;
    }
}

// A launch at any moment of an exit ends with one program, its window shown.
// While the page saves (held here, as a page that saves its state takes a
// while) the close's, the quit's and the restart's exit may yet be
// cancelled: the launch waits for the outcome, and as the exit goes on it is
// told to start again once the name is free, and comes up as the program
// (after a restart the process that starts hands over to it, or it to that
// one). After a termination signal the name is free at once: the launch is
// the program, and waits for the leaving one to let go of the data folder.
TEST(GtkShellProcessTest, ALaunchWhileThePageSavesEndsWithOneProgram) {
    struct Case {
        const char* how;
        int ended; // the processes that end by the quit
    };
    const Case cases[] = {{"close", 3}, {"quit", 3}, {"restart", 4}, {"sigterm", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string how = c.how;
        const ProgramRun run(unique_app_id(fmt::format("saving.{}", how)));
        const fs::path& state = run.state();
        const std::string& app_id = run.app_id();
        std::ofstream(state / "no-restart") << "1";
        std::ofstream(state / "app-shutdown") << "1";
        std::ofstream(state / "data-lock") << "1";
        std::ofstream(state / "hold-save") << "1";
        const auto log = [&] { return read_file(state / "log"); };
        const auto first_err = [&] { return read_file(state / "first.err"); };
        const auto second_err = [&] { return read_file(state / "second.err"); };
        const pid_t first = spawn_app(app_id, state, state / "first.err");
        ASSERT_GT(first, 0);
        const tovalo::testing::ReapedChild reaped_first(first);
        const auto revealed = [&](int times) {
            return wait_until([&] { return count_of(log(), "ipc reveal_main_window_command\n") == times; },
                              kShellTestWait);
        };
        ASSERT_TRUE(revealed(1)) << log() << first_err();

        if (how == "sigterm") {
            ASSERT_EQ(::kill(first, SIGTERM), 0);
        } else {
            write_whole(state / "leave", how);
        }
        ASSERT_TRUE(wait_until([&] { return count_of(log(), fmt::format("saving {}\n", first)) == 1; }, kShellTestWait))
            << log() << first_err();
        const pid_t second = spawn_app(app_id, state, state / "second.err");
        ASSERT_GT(second, 0);
        const tovalo::testing::ReapedChild reaped_second(second);
        if (how == "sigterm") {
            const std::string waiting =
                fmt::format("Waiting for the leaving Tovalo (process {}) to let go of the data folder", first);
            EXPECT_TRUE(wait_until([&] { return second_err().find(waiting) != std::string::npos; }, kShellTestWait))
                << second_err() << first_err();
        } else {
            ASSERT_TRUE(wait_until(
                [&] {
                    return first_err().find("it waits for the exit's outcome") != std::string::npos ||
                           first_err().find("Another instance tried to launch") != std::string::npos;
                },
                kShellTestWait))
                << first_err() << second_err();
        }
        ASSERT_EQ(first_err().find("Another instance tried to launch"), std::string::npos) << first_err();

        std::ofstream(state / "release-save") << "1";
        EXPECT_EQ(wait_child(first, kShellTestWait), 0) << first_err();
        // Told to start again, the launch ends once it has.
        if (how != "sigterm") EXPECT_EQ(wait_child(second, kShellTestWait), 0) << second_err();
        ASSERT_TRUE(revealed(2)) << log() << second_err() << first_err();
        const auto pids = started_pids(log());
        ASSERT_EQ(pids.size(), 2u) << log();
        EXPECT_EQ(process_name(pids[1]), launched_name());
        if (how == "restart") {
            EXPECT_TRUE(wait_until(
                [&] { return count_of(first_err() + second_err(), "Another instance tried to launch") == 1; },
                kShellTestWait))
                << first_err() << second_err();
        }
        std::ofstream(state / "quit") << "1";
        EXPECT_TRUE(wait_until([&] { return count_of(log(), "ended") == c.ended; }, kShellTestWait)) << log();
        if (how == "sigterm") EXPECT_EQ(wait_child(second, kShellTestWait), 0) << second_err();
        EXPECT_EQ(count_of(log(), "started"), 2) << log();
    }
}

// A launch that found the name taken by a program still running, and hands
// its command line over only once that program, leaving, has given the name
// up (the launch held, stopped, in between), finds nobody there: it starts
// again, waits for the leaving program to let go of the data folder and then
// is the one program.
TEST(GtkShellProcessTest, ALaunchThatFindsNobodyWhereTheNameWasStartsAgain) {
    const ProgramRun run(unique_app_id("nobody"));
    const fs::path& state = run.state();
    const std::string& app_id = run.app_id();
    std::ofstream(state / "no-restart") << "1";
    std::ofstream(state / "app-shutdown") << "1";
    std::ofstream(state / "data-lock") << "1";
    std::ofstream(state / "stop-at") << "handed-over";
    const pid_t first = spawn_app(app_id, state, state / "first.err");
    ASSERT_GT(first, 0);
    const tovalo::testing::ReapedChild reaped_first(first);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 1; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "first.err");

    std::ofstream(state / "stop-at") << "remote";
    const pid_t second = spawn_app(app_id, state, state / "second.err");
    ASSERT_GT(second, 0);
    const tovalo::testing::ReapedChild reaped_second(second);
    ASSERT_TRUE(wait_until([&] { return is_stopped(second); }, kShellTestWait)) << read_file(state / "second.err");
    fs::remove(state / "stop-at");
    ASSERT_EQ(::kill(first, SIGINT), 0);
    ASSERT_TRUE(wait_until([&] { return is_stopped(first); }, kShellTestWait)) << read_file(state / "first.err");

    ASSERT_EQ(::kill(second, SIGCONT), 0);
    EXPECT_EQ(wait_child(second, kShellTestWait), 0) << read_file(state / "second.err");
    // The process it started (its output goes where the launch's went).
    const std::string waiting = fmt::format("Waiting for the leaving Tovalo (process {}) to let go of the data folder", first);
    EXPECT_TRUE(wait_until([&] { return read_file(state / "second.err").find(waiting) != std::string::npos; },
                           kShellTestWait))
        << read_file(state / "second.err") << read_file(state / "first.err");

    ASSERT_EQ(::kill(first, SIGCONT), 0);
    EXPECT_EQ(wait_child(first, kShellTestWait), 0) << read_file(state / "first.err");
    EXPECT_EQ(read_file(state / "first.err").find("Another instance tried to launch"), std::string::npos)
        << read_file(state / "first.err");
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_file(state / "log"), "ipc reveal_main_window_command\n") == 2; },
        kShellTestWait))
        << read_file(state / "log") << read_file(state / "second.err");
    std::ofstream(state / "quit") << "1";
    // The leaving program, the launch that started again, and the program.
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(state / "log"), "ended") == 3; }, kShellTestWait))
        << read_file(state / "log") << read_file(state / "second.err");
    EXPECT_EQ(count_of(read_file(state / "log"), "started"), 2) << read_file(state / "log");
}
#endif

} // namespace
} // namespace tovalo::testing::shell

namespace tovalo::testing::shell {
namespace {

// A hostile page: messages nested too deep for the strict reader, a handler
// that throws, and a window size no int can hold. Each is refused or
// contained, and the window goes on answering calls.
TEST(GtkShellTest, HostileMessagesAreRefusedAndTheWindowKeepsAnswering) {
    ShellHarness harness;
    harness.commands["throw_command"] = [](const std::shared_ptr<Shell>&, IpcCall&) {
        throw std::runtime_error("a handler broke");
    };
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto deep = harness.page_call(shell, "main", R"JS(
            let v = 0;
            for (let i = 0; i < 20000; i++) v = [v];
            const out = {};
            try { await window.__TOVALO__.invoke('deep_command', { a: v }); out.invoke = 'resolved'; }
            catch (error) { out.invoke = String(error); }
            try { await window.__TOVALO__.emit('deep-event', v); out.emit = 'accepted'; }
            catch (error) { out.emit = String(error); }
            try { await window.__TOVALO__.invoke('throw_command', {}); out.thrown = 'resolved'; }
            catch (error) { out.thrown = String(error); }
            return out;
        )JS");
        ASSERT_TRUE(deep);
        const auto r = json::parse(*deep);
        EXPECT_EQ(r["invoke"], "Malformed bridge message: recursion limit exceeded");
        EXPECT_EQ(r["emit"], "Malformed bridge message: recursion limit exceeded");
        EXPECT_EQ(r["thrown"], "IPC call `throw_command` was dropped without an answer");
        EXPECT_FALSE(harness.saw_command("deep_command"));

        auto echoed = harness.page_call(shell, "main", "return await window.__TOVALO__.invoke('echo_command', { n: 1 });");
        ASSERT_TRUE(echoed);
        EXPECT_EQ(json::parse(*echoed), json({{"n", 1}}));

        // Sizes are clamped before they become integers.
        auto created = harness.page_call(
            shell, "main",
            "await window.__TOVALO__.window.create('session-wide', { width: 1e300, height: -1e300 });"
            "return 'created';");
        EXPECT_EQ(created, "\"created\"");
        // GTK fits the width to the screen; an int conversion first would have given the lower bound.
        const auto [width, height] = gtk_testing::default_size(shell, "session-wide");
        EXPECT_GT(width, 1000);
        EXPECT_EQ(height, 200);
    });
}

// A condition that takes what it waits for (a peer's line) is true once: the
// wait ends on that answer instead of looking again and waiting out its limit.
TEST(GtkShellTest, AWaitEndsOnAConditionThatIsTrueOnce) {
    ShellHarness harness;
    harness.run([&](Shell&) {
        bool arrived = false;
        gtk_testing::run_later([&arrived] { arrived = true; });
        int taken = 0;
        const bool ended = harness.wait_for(
            [&] {
                if (!arrived) return false;
                arrived = false;
                ++taken;
                return true;
            },
            10s);
        EXPECT_TRUE(ended);
        EXPECT_EQ(taken, 1);
    });
}

} // namespace
} // namespace tovalo::testing::shell

namespace tovalo::testing::shell {
namespace {

// The web engine writes into the data folder (the salts of its media keys
// and storage under "webview") as soon as a web view exists. The windows'
// web views and their engine come only once the set-up hook (which opens the
// database) has accepted the start: while the hook runs and after a refusal
// the windows have none, and the data folder has nothing of the engine; a
// start that comes up gets its pages and the engine's folder.
TEST(GtkShellTest, ARefusedSetUpLeavesNothingOfTheWebEngineInTheDataFolder) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "the hook refuses" : "the hook succeeds");
        ShellHarness harness;
        const char* data_home = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(data_home, nullptr);
        const fs::path data = fs::path(data_home) / harness.setup.context.identifier;
        fs::create_directories(data);
        if (refused) {
            bool hook_ran = false;
            harness.setup.setup_hook = [&](const std::shared_ptr<Shell>& shell) -> Result<void> {
                hook_ran = true;
                // Long enough for an engine to write what it writes first.
                gtk_testing::pump_until([] { return false; }, 2s);
                EXPECT_TRUE(shell->get_window("main")) << "the hook finds the windows";
                EXPECT_FALSE(gtk_testing::has_web_view(*shell, "main")) << "a web view exists before the hook accepted";
                EXPECT_FALSE(fs::exists(data / "webview")) << "the web engine wrote into the data folder";
                return Err(AppError::initialization_error("Refusing to open the database: test"));
            };
            EXPECT_EQ(harness.run([](Shell&) { ADD_FAILURE() << "the driver ran after a refused set-up"; }), 101);
            std::string made;
            if (fs::exists(data / "webview")) {
                for (const auto& e : fs::recursive_directory_iterator(data / "webview")) made += e.path().string() + " ";
            }
            EXPECT_TRUE(hook_ran);
            EXPECT_FALSE(fs::exists(data / "webview")) << "the web engine wrote into the data folder: " << made;
            continue;
        }
        const int status = harness.run([&](Shell& shell) {
            ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
            EXPECT_TRUE(gtk_testing::current_uri(shell, "main").starts_with("tovalo://localhost/"));
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fs::exists(data / "webview" / "mediakeys"));
    }
}

} // namespace
} // namespace tovalo::testing::shell
