/*
 * Drives the program's whole way out, from a window close, exit request, tray quit, page restart,
 * termination signal or database reset to the final exit or restart, against a fake shell and a
 * hand-moved clock. A request claims one process-wide shutdown phase, asks the page to save, and
 * on a good answer stops the services and lets the shell go; a test plays the page through the
 * fixture's helpers. The later tests start services before, during and after that path and check
 * that none is left. Phase, preferences, Codex mark, app handle and runtime clock are shared by
 * the process, so each pass must reset them between shells.
 */
#include "setup_handlers/shutdown.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "app/program.hpp"
#include "app_setup/backup_scheduling.hpp"
#include "app_setup/database/bootstrap.hpp"
#include "app_setup/device_link/connection.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"
#include "services/device_link_client/client.hpp"
#include "setup_handlers/background_initialization.hpp"
#include "setup_handlers/destructive_reset.hpp"
#include "setup_handlers/initialization.hpp"
#include "setup_handlers/phase.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_tray.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_controller.hpp"
#include "utils/seams/step_hook.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace tovalo::setup_handlers {
namespace {

using namespace std::chrono_literals;
using platform::async::ManualClock;
using platform::async::Runtime;
using testing::eventually;
using testing::FakeShell;
namespace codex_registry = agents::codex::app_server::registry;

// Looks for each part from the end of the previous match, so other lines may stand between two
// parts but a swapped pair fails. A miss adds its own failure with the missing part and the whole
// text, because the caller's EXPECT_TRUE would show no more than false. An empty list holds.
bool in_order(const std::string& text, std::initializer_list<std::string_view> parts) {
    std::size_t at = 0;
    for (auto part : parts) {
        const auto found = text.find(part, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << part << "\nin:\n" << text;
            return false;
        }
        // Moving past the whole match lets a repeated part demand a second occurrence: for "ab ab"
        // and the parts "ab", "ab" the first is found at 0, the search goes on at 2 and finds the
        // second at 3, while the text "ab" alone fails.
        at = found + part.size();
    }
    return true;
}

// Steps on by one character after a hit, so overlapping hits count as well: "aa" occurs twice in
// "aaa". The tests use it to show that a step such as the cleanup was logged exactly once, which a
// plain find cannot tell.
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A relay client whose shutdown waits until the test lets it go (or forever).
class HangingDeviceLinkClient final : public services::device_link_client::DeviceLinkClient {
public:
    void set_server_url(std::string) override {}
    std::string server_url() const override { return "https://eu.api.tovalo.app"; }
    bool is_connected() const override { return true; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override { co_return 1; }
    // The flag goes up before the sleep, so a test that sees it knows the cleanup has reached this
    // client and is now held in it. The sleep runs on the runtime's clock, which the fixture
    // replaces by a manual one, so it ends when the test moves that clock and not by waiting.
    platform::async::Task<void> shutdown() override {
        shutdown_started = true;
        co_await platform::async::sleep(hang_for);
    }
    Result<void> admit_event_with_transport_recovery(std::string_view, const nlohmann::json&, bool) override {
        return {};
    }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }
    // Atomic because the shutdown runs as a task on the runtime while the test thread polls the
    // flag.
    std::atomic<bool> shutdown_started{false};
    // The default lies far beyond the five-second cap on the cleanup, so an unchanged client never
    // finishes in time. Tests that want the cleanup to succeed set 1s. Set it before the client is
    // handed to the shell: it is a plain field that the shutdown reads later.
    platform::async::Duration hang_for = 24h;
};

// The table tests below run TearDown and SetUp by hand for each case, so both must work repeatedly
// on one fixture object. Such a pass gets a new shell and main window and clean process-wide
// state, but keeps the same clock, temporary folder and tray host. The members are public so that
// plain lambdas can use them through a reference to the fixture.
class GracefulShutdownTest : public ::testing::Test {
public:
    // The process-wide values are reset first because they outlive a shell: a phase left by an
    // earlier test would make the first close look like a second one. The captured log is emptied
    // last, so that a test sees its own lines alone; one test compares the complete log text.
    void SetUp() override {
        reset_shutdown_phase_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
        codex_registry::reset_codex_shutdown_mark_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        // The clock goes in before the shell exists and any shutdown can start. A save wait or
        // cleanup time-out that began on the real clock would not react when the test advances
        // clock_.
        Runtime::set_global_clock_for_tests(clock_);
        shell_ = FakeShell::create(root_);
        main_ = shell_->add_window("main");
        shell_->install_handlers({
            .on_close_requested = &shutdown::handle_close_requested,
            .on_exit_requested = &shutdown::handle_exit_requested,
            .on_forced_exit_requested = &shutdown::handle_forced_exit_requested,
            .on_ipc_call = {},
        });
        platform::shell::set_global_app_handle(shell_);
        // Without this listener the restart event that ask_restart delivers would reach nobody, as
        // the handlers installed above cover window closes, exits and forced exits, not page
        // events.
        initialization::register_graceful_restart_listener(shell_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        // Let a shutdown task still waiting for a save end before the next test,
        // also one whose exit a forced exit already took.
        for (int i = 0; i < 2000; ++i) {
            // Both conditions are needed. The phase may already be ExitAllowed because a second
            // signal took the exit, while the first shutdown task still sits in its save wait; and
            // a phase in progress means that an outcome is still to come. Idle and the two allowed
            // phases end the loop once no task is left.
            const auto phase = shutdown_phase();
            if (phase != ShutdownPhase::ExitInProgress && phase != ShutdownPhase::RestartInProgress &&
                graceful_shutdown_tasks_running_for_tests() == 0)
                break;
            // Each round moves the manual clock one second and gives the runtime 5 ms of real time
            // to act on it. A three-second save wait and the five-second cleanup cap thus pass
            // within a few rounds, while 2000 rounds bound the loop at roughly ten real seconds if
            // something hangs.
            clock_->advance(1s);
            std::this_thread::sleep_for(5ms);
        }
        // An EXPECT, not an ASSERT, so that the resets below still run after a failure and the
        // next test does not inherit this one's state. The clock is taken back only after the
        // loop, since a waiting task sleeps on it.
        EXPECT_EQ(graceful_shutdown_tasks_running_for_tests(), 0) << "a shutdown task outlived its test";
        Runtime::set_global_clock_for_tests(nullptr);
        (void)platform::log::capture_take();
        reset_shutdown_phase_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
        codex_registry::reset_codex_shutdown_mark_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
    }

    // Peeking leaves the captured text where it is, so a test can poll it and later check the same
    // lines again. Every call returns a fresh copy that has grown at most at its end since the
    // last one.
    std::string logs() const { return platform::log::capture_peek(); }

    // Payloads come back as the raw JSON text in the order of emission. Tests compare that text
    // directly, so the order of the keys and the absence of further fields are checked too.
    std::vector<std::string> events(std::string_view name) const {
        std::vector<std::string> payloads;
        for (const auto& e : shell_->emitted())
            if (e.event == name) payloads.push_back(e.payload_json);
        return payloads;
    }
    // The request ids of the "app-will-close" events so far.
    std::vector<std::string> save_requests() const {
        std::vector<std::string> ids;
        for (const auto& payload : events("app-will-close")) {
            auto parsed = nlohmann::json::parse(payload);
            // The save request must carry its id and nothing else. A payload without a requestId
            // makes at() throw, which fails the test instead of yielding an empty id.
            EXPECT_EQ(parsed.size(), 1u);
            ids.push_back(parsed.at("requestId").get<std::string>());
        }
        return ids;
    }
    // nth counts from one, over all save requests of the current shell. A test that expects a
    // second shutdown after a canceled one passes 2, as the first request stays in the list.
    std::string wait_for_save_request(std::size_t nth = 1) {
        EXPECT_TRUE(eventually([&] { return save_requests().size() >= nth; }));
        auto ids = save_requests();
        // After a time-out the failure is already recorded and an empty id is returned, so the
        // index never runs past the list and the caller can go on to its own checks.
        return ids.size() >= nth ? ids[nth - 1] : std::string();
    }
    // Plays the page's answer to a save request. Both the id and the sending window can be chosen,
    // because an answer with another id or from another window must not count; one table below
    // sends exactly those.
    void acknowledge(std::string_view id, bool saved, std::string_view from = "main") {
        nlohmann::json payload{{"requestId", id}, {"saved", saved}};
        shell_->deliver_page_event(from, "app-close-session-save-acknowledged", payload.dump());
    }
    // Takes the payload as raw text, not as an id, so that a test can also send broken JSON, wrong
    // types and extra fields.
    void ask_restart(std::string_view payload_json, std::string_view from = "main") {
        shell_->deliver_page_event(from, "app-graceful-restart-requested", payload_json);
    }
    // Lets the 3-second save wait pass.
    void let_save_time_out() {
        // Waits until one task sleeps on the manual clock before it moves it. Moved too early, the
        // three seconds would be over before the save wait took its deadline, and the wait would
        // then still have its full time ahead.
        testing::advance_when_asleep(Runtime::global(), *clock_, 1, 3s);
    }
    // The scripted host must be managed by the shell before the controller is made, because init
    // is given nothing but the shell. The controller is then managed too, so that it lives on
    // after this helper. A failed ASSERT leaves just this function, not the test that called it.
    void use_tray() {
        shell_->manage<platform::shell::TrayHost>(tray_host_);
        auto tray = tray::TrayController::init(shell_);
        ASSERT_TRUE(tray);
        shell_->manage<tray::TrayController>(*tray);
    }

    testing::TempDir dir_;
    // The shell's folders: the test's own, or one of their own for each pass
    // of a test that starts over, which the pass before may still hold.
    std::filesystem::path root_ = dir_.path();
    // One clock serves every pass of a table test, so its time keeps growing from case to case.
    // Waits are therefore always expressed as an advance from now, never as an absolute time.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeShell> shell_;
    std::shared_ptr<testing::FakeWindow> main_;
    std::shared_ptr<testing::ScriptedTrayHost> tray_host_ = std::make_shared<testing::ScriptedTrayHost>();
};

TEST_F(GracefulShutdownTest, OtherWindowsCloseAsUsual) {
    shell_->add_window("session-1");
    // The fire functions return whether a handler held the request back. False here means that the
    // shell may close the window as it normally would.
    EXPECT_FALSE(shell_->fire_close_requested("session-1"));
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
    EXPECT_TRUE(events("app-will-close").empty());
}

// Hiding takes both a permission, from either flag, and a tray to return from. A window hidden
// without a tray could not be reached again, so that case falls through to the exit, and so do
// preferences that were never loaded.
TEST_F(GracefulShutdownTest, TheMainWindowHidesToTheTrayOnlyWhenAllowedAndATrayExists) {
    struct Case {
        const char* name;
        std::optional<utils::statics::BgPrefs> prefs;
        bool tray;
        bool hides;
    };
    const utils::statics::BgPrefs background{.background_run_enabled = true};
    const utils::statics::BgPrefs minimise{.minimize_to_tray_on_close = true};
    const utils::statics::BgPrefs neither{.show_notifications = true};
    const Case cases[] = {
        {"background run", background, true, true},
        {"minimise to tray", minimise, true, true},
        {"minimise without a tray", minimise, false, false},
        {"both flags false", neither, true, false},
        {"preferences not loaded", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already run SetUp once, so a case first tears that pass down. The
        // preferences are process-wide: without the reset the last case, which needs them unset,
        // would see those of the case before.
        TearDown();
        SetUp();
        if (c.prefs) {
            ASSERT_TRUE(utils::statics::bg_prefs_init(*c.prefs));
        }
        if (c.tray) use_tray();
        // True in both branches: the main window's close is held back whether it hides the window
        // or begins an exit, since an exit first needs the page alive to save.
        EXPECT_TRUE(shell_->fire_close_requested("main"));
        if (c.hides) {
            EXPECT_EQ(main_->calls, std::vector<std::string>{"hide"});
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
            EXPECT_TRUE(events("app-will-close").empty());
        } else {
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
            // Waits until the exit has really asked the page, so the case does not end between the
            // phase change and the request. Nobody answers; the next TearDown lets the save wait
            // run out.
            wait_for_save_request();
        }
        // A notification needs both a hide and show_notifications. The one case that sets that
        // flag does not hide, so the list must stay empty throughout the table.
        EXPECT_TRUE(shell_->notifications().empty());
    }
}

TEST_F(GracefulShutdownTest, HidingShowsOneLocalisedNotificationPerClose) {
    ASSERT_TRUE(utils::statics::bg_prefs_init({.background_run_enabled = true, .show_notifications = true}));
    use_tray();
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    // The second close comes while the window is already hidden and is treated like the first: it
    // hides and notifies again, which gives two equal entries, and the phase never leaves idle.
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    const std::pair<std::string, std::string> expected{
        "Tovalo is still running",
        "The window is hidden. Open Tovalo from the system tray to return to your workspace."};
    EXPECT_EQ(shell_->notifications(), (std::vector{expected, expected}));
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
}

TEST_F(GracefulShutdownTest, ASavedExitStopsTheServicesAndExitsWithZero) {
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    const auto id = wait_for_save_request();
    EXPECT_EQ(id.size(), 36u);
    // A second close while the save runs is swallowed.
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    acknowledge(id, true);
    // The acknowledgement only wakes the shutdown task; the services are stopped and the exit is
    // made on the runtime. So the result has to be polled, and once the exit code is there the
    // phase and the log can be checked without further waiting.
    ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
    EXPECT_EQ(shell_->exited_with(), 0);
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
    // Two closes but one request: the second close met a phase already in progress and started no
    // save of its own. A second request would give the page two ids for one shutdown.
    EXPECT_EQ(save_requests().size(), 1u);
    EXPECT_EQ(events("app-will-close").size(), 1u);
    EXPECT_EQ(shell_->emitted().front().label, "main");
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::setup_handlers::frontend_save: Frontend session save completed before shutdown\n",
        "INFO app::setup_handlers::shutdown: Codex app-server shutdown complete\n",
        "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n",
        "INFO app::setup_handlers::shutdown: Exiting application\n",
    }));
    EXPECT_TRUE(codex_registry::codex_app_servers_shutting_down());
}

// Leaving the program stops the browser bridge, and its socket file goes
// with it instead of standing until the next start.
TEST_F(GracefulShutdownTest, ASavedExitStopsTheBrowserBridgeAndRemovesItsSocket) {
    // The bridge derives its socket path from the environment, so home and runtime folder point
    // into the test's temporary folder. Keep these guards alive until the last bridge call of the
    // test, or a late stop would look in another place.
    testing::ScopedEnv home("HOME", (dir_.path() / "home").c_str());
    testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str());
    testing::ScopedEnv no_host("TOVALO_BROWSER_BRIDGE_HOST", nullptr);
    namespace lifecycle = services::browser::lifecycle;
    // Two results are nested here: the outer one is empty if the call did not end within the hang
    // guard, the inner one holds the start's own error. The outer must be tested first, and the
    // message tells the two failures apart.
    auto started = platform::async::block_on(Runtime::global(), lifecycle::start_browser_bridge(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "the start did not end");
    const auto socket = dir_.path() / "run" / "Tovalo" / "browser-bridge" / "bridge.sock";
    // Without this check the later test for a missing socket would also pass if the bridge had put
    // the file elsewhere or made none.
    ASSERT_TRUE(std::filesystem::exists(socket));

    EXPECT_TRUE(shell_->fire_close_requested("main"));
    acknowledge(wait_for_save_request(), true);
    ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
    EXPECT_FALSE(std::filesystem::exists(socket));
    // The outer value again says that the query ended in time; the pointer inside must be null,
    // meaning that no bridge is registered any more. A vanished socket file alone would not prove
    // that.
    auto running = platform::async::block_on(Runtime::global(), services::browser::command_queue::current_browser_bridge(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, nullptr);
    EXPECT_TRUE(in_order(logs(), {"INFO app::setup_handlers::shutdown: Browser bridge shutdown complete\n",
                                  "INFO app::setup_handlers::shutdown: Exiting application\n"}));
    // Whatever happened above, no bridge outlives the test.
    (void)platform::async::block_on(Runtime::global(), lifecycle::stop_browser_bridge(), tovalo::testing::kHangGuard);
}

// SIGTERM (a logout), SIGINT and SIGHUP: the first is an exit request like
// the tray's quit, with the page's save; a second one while the save is
// awaited stops the services and exits at once. Either way the browser
// bridge's socket goes and the Codex app-servers are stopped.
TEST_F(GracefulShutdownTest, TerminationSignalsExitGracefullyAndASecondOneDoesNotWaitForThePage) {
    struct Case {
        const char* name;
        int first;
        std::optional<int> second; // else the page saves
    };
    const Case cases[] = {
        {"SIGTERM, saved", SIGTERM, std::nullopt},
        {"SIGHUP, saved", SIGHUP, std::nullopt},
        {"SIGTERM, then SIGTERM", SIGTERM, SIGTERM},
        {"SIGINT, then SIGINT", SIGINT, SIGINT},
    };
    testing::ScopedEnv home("HOME", (dir_.path() / "home").c_str());
    testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str());
    testing::ScopedEnv no_host("TOVALO_BROWSER_BRIDGE_HOST", nullptr);
    namespace lifecycle = services::browser::lifecycle;
    const auto socket = dir_.path() / "run" / "Tovalo" / "browser-bridge" / "bridge.sock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto started = platform::async::block_on(Runtime::global(), lifecycle::start_browser_bridge(), tovalo::testing::kHangGuard);
        ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "the start did not end");
        ASSERT_TRUE(std::filesystem::exists(socket));

        shell_->fire_termination_signal(c.first);
        const auto id = wait_for_save_request();
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
        // The first signal may not end the program by itself: the exit has to wait for the page,
        // so no exit code can exist before the acknowledgement or the second signal.
        EXPECT_EQ(shell_->exited_with(), std::nullopt);
        if (c.second) {
            // The page never answers, and its 3 seconds never pass.
            shell_->fire_termination_signal(*c.second);
        } else {
            acknowledge(id, true);
        }
        ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
        EXPECT_EQ(shell_->exited_with(), 0);
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
        EXPECT_EQ(save_requests().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(socket));
        EXPECT_TRUE(codex_registry::codex_app_servers_shutting_down());
        // One name serves for both log lines because the table repeats the same signal. A case
        // with two different signals would need the second one's name in the "again" line.
        const std::string name = platform::shell::termination_signal_name(c.first);
        if (c.second) {
            // The list holds views, some of them into strings joined on the spot. Those
            // temporaries live until the end of the full expression, which covers the call;
            // storing the list in a variable first would leave the views dangling.
            EXPECT_TRUE(in_order(logs(), {
                "INFO tovalo::platform::shell: Received " + name + "; asking the program to exit\n",
                "WARN app::setup_handlers::shutdown: Received " + name +
                    " again; stopping the services and exiting without waiting for the page\n",
                "INFO app::setup_handlers::shutdown: Browser bridge shutdown complete\n",
                "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n",
                "INFO app::setup_handlers::shutdown: Exiting application\n",
            }));
            EXPECT_EQ(logs().find("Frontend session save completed"), std::string::npos);
            // The save wait that was cut short cancels nothing when it ends.
            let_save_time_out();
            // The second signal took the exit while the first shutdown task still slept in its
            // save wait. When that wait times out it must find the exit settled: it may not put
            // the phase back to idle, touch the window or stop the services a second time.
            ASSERT_TRUE(eventually([&] { return logs().find("Timed out after 3 seconds") != std::string::npos; }));
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
            EXPECT_TRUE(main_->calls.empty());
            EXPECT_EQ(count(logs(), "Shutdown cleanup completed successfully"), 1u);
        } else {
            EXPECT_TRUE(in_order(logs(), {
                "INFO tovalo::platform::shell: Received " + name + "; asking the program to exit\n",
                "INFO app::setup_handlers::frontend_save: Frontend session save completed before shutdown\n",
                "INFO app::setup_handlers::shutdown: Browser bridge shutdown complete\n",
                "INFO app::setup_handlers::shutdown: Exiting application\n",
            }));
        }
        (void)platform::async::block_on(Runtime::global(), lifecycle::stop_browser_bridge(), tovalo::testing::kHangGuard);
    }
}

// A repeated signal once the services are already stopping (the page saved)
// or after the exit was allowed changes nothing.
TEST_F(GracefulShutdownTest, ARepeatedSignalNeverStopsTheServicesTwice) {
    // The graceful shutdown got there first.
    shell_->fire_termination_signal(SIGTERM);
    acknowledge(wait_for_save_request(), true);
    ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
    shell_->fire_termination_signal(SIGTERM);
    // Checked without polling, so the signal must be handled and logged before the fire call
    // returns. The single cleanup line then shows that the repeated signal took the early way out
    // instead of a second stop.
    EXPECT_NE(logs().find("INFO app::setup_handlers::shutdown: Received SIGTERM again; the program is already stopping "
                          "its services\n"),
              std::string::npos)
        << logs();
    EXPECT_EQ(count(logs(), "Shutdown cleanup completed successfully"), 1u);
}

// The system is ending the program (a logout sends SIGKILL after its SIGTERM):
// a page that refuses to save, or never answers, does not keep it running
// with its services unstopped. Also when the signal comes while a close of
// the window already waits for the page. A page whose web process has ended
// (before the signal or while its save is awaited) is not waited for: the
// clock does not move, and the exit goes on.
TEST_F(GracefulShutdownTest, ASignalsExitGoesOnWhenThePageDoesNotSave) {
    enum class Page { Refuses, NeverAnswers, EndsWhileAwaited, EndedBefore };
    struct Case {
        const char* name;
        bool close_first;
        Page page;
    };
    const Case cases[] = {
        {"refused", false, Page::Refuses},
        {"no answer", false, Page::NeverAnswers},
        {"a close already waits, no answer", true, Page::NeverAnswers},
        {"the page ends while its save is awaited", false, Page::EndsWhileAwaited},
        {"the page had ended", false, Page::EndedBefore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Here the close already owns the phase and its save request is out. The signal must not
        // send another one but change what the running wait means: a missing answer, which would
        // have canceled the close, now leads to the exit. The check for exactly one request below
        // depends on that.
        if (c.close_first) EXPECT_TRUE(shell_->fire_close_requested("main"));
        // The request is still sent to a page that has ended, so the wait for its id below works
        // in this case too; what falls away is waiting for the answer.
        if (c.page == Page::EndedBefore) shell_->fire_page_ended("main");
        shell_->fire_termination_signal(SIGHUP);
        const auto id = wait_for_save_request();
        // With the page already gone the exit needs no further input and may be over by now, so
        // this check would be a race in that case. In the other cases the exit still depends on
        // the step below.
        if (c.page != Page::EndedBefore) EXPECT_EQ(shell_->exited_with(), std::nullopt);
        switch (c.page) {
        case Page::Refuses: acknowledge(id, false); break;
        case Page::NeverAnswers: let_save_time_out(); break;
        case Page::EndsWhileAwaited: shell_->fire_page_ended("main"); break;
        case Page::EndedBefore: break;
        }
        ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
        EXPECT_EQ(shell_->exited_with(), 0);
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
        EXPECT_EQ(save_requests().size(), 1u);
        EXPECT_TRUE(in_order(logs(), {
            "WARN app::setup_handlers::shutdown: The page did not save before a termination signal's exit; exiting "
            "anyway\n",
            "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n",
            "INFO app::setup_handlers::shutdown: Exiting application\n",
        })) << logs();
        // Nor does the log say that the exit is canceled.
        EXPECT_EQ(logs().find("canceling shutdown"), std::string::npos) << logs();
        const bool page_ended = c.page == Page::EndsWhileAwaited || c.page == Page::EndedBefore;
        // Compares two truths, so the warning must appear in both cases where the page ended and
        // must be absent where it refused or stayed silent.
        EXPECT_EQ(logs().find("WARN app::setup_handlers::frontend_save: The page of the main window ended before it "
                              "saved the session\n") != std::string::npos,
                  page_ended)
            << logs();
        EXPECT_TRUE(codex_registry::codex_app_servers_shutting_down());
        // The window is not brought back for an exit that goes on.
        EXPECT_FALSE(main_->focused);
        shell_->fire_termination_signal(SIGHUP);
        EXPECT_EQ(count(logs(), "Shutdown cleanup completed successfully"), 1u);
    }
}

// A signal that comes while a restart runs ends the program even when the
// page saves: started anew, it would be what the signal's sender stopped.
// So does the restart that ends a database reset: the next start finds the
// files as the reset left them.
TEST_F(GracefulShutdownTest, ASignalDuringARestartEndsItInTheExit) {
    enum class When { BeforeTheSave, WhileTheServicesStop, DuringAReset };
    struct Case {
        const char* name;
        When when;
    };
    const Case cases[] = {
        {"before the page saves", When::BeforeTheSave},
        {"while the services stop", When::WhileTheServicesStop},
        {"during a database reset's restart", When::DuringAReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto client = std::make_shared<HangingDeviceLinkClient>();
        // One second on the manual clock holds the cleanup open long enough for a signal to arrive
        // in its middle. It stays below the five-second cap, so the cleanup still ends as
        // completed and not as timed out.
        client->hang_for = 1s;
        shell_->manage<services::device_link_client::DeviceLinkClient>(client);
        if (c.when == When::DuringAReset) {
            // The reservation holds the restart phase, so the signal can merely be noted at this
            // point. restart() consumes the reservation and begins the restart without asking the
            // page, and the noted signal is acted on when the services have stopped.
            auto reservation = DestructiveDatabaseResetRestartReservation::acquire(shell_);
            ASSERT_TRUE(reservation);
            shell_->fire_termination_signal(SIGTERM);
            std::move(*reservation).restart();
        } else {
            ask_restart(R"({"requestId":"r-5"})");
            const auto id = wait_for_save_request();
            // In both orders the page reports a saved session, which would normally let the
            // restart through. The signal, not a failed save, is what turns it into an exit.
            if (c.when == When::BeforeTheSave) shell_->fire_termination_signal(SIGTERM);
            acknowledge(id, true);
            ASSERT_TRUE(eventually([&] { return client->shutdown_started.load(); }));
            if (c.when == When::WhileTheServicesStop) shell_->fire_termination_signal(SIGTERM);
        }
        ASSERT_TRUE(eventually([&] { return client->shutdown_started.load(); }));
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
        ASSERT_TRUE(eventually([&] { return logs().find("Codex app-server shutdown complete") != std::string::npos; }));
        // Two sleepers are expected: the hanging client and the cleanup's own time-out. The Codex
        // line is awaited first so that both are really under way; advancing with just one asleep
        // could leave the client's second still to run.
        testing::advance_when_asleep(Runtime::global(), *clock_, 2, 1s);
        // Polls for either outcome. If the program wrongly restarted, the next line reports that
        // at once instead of this wait running out with a less telling message.
        ASSERT_TRUE(eventually([&] { return shell_->restarted() || shell_->exited_with().has_value(); }));
        EXPECT_FALSE(shell_->restarted());
        EXPECT_EQ(shell_->exited_with(), 0);
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
        EXPECT_TRUE(in_order(logs(), {
            "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n",
            "WARN app::setup_handlers::shutdown: A termination signal came during the restart; exiting instead\n",
            "INFO app::setup_handlers::shutdown: Exiting application\n",
        })) << logs();
        EXPECT_EQ(count(logs(), "Restarting application"), 0u);
        EXPECT_EQ(count(logs(), "Shutdown cleanup completed successfully"), 1u);
    }
}

// A signal that meets a database reset's reservation can only be recorded:
// the reservation holds the phase. It is not lost when the reservation goes:
// released before the reset changed anything, the exit runs with the page's
// save (its 3 seconds bounded as ever); released after, the reserved
// restart ends in the exit as well.
TEST_F(GracefulShutdownTest, ASignalThatMetAResetReservationEndsTheProgramWhenItIsReleased) {
    struct Case {
        const char* name;
        bool mutation_began;
    };
    const Case cases[] = {
        {"released before any change", false},
        {"released after the files began to change", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        {
            // The block's end releases the reservation through its destructor, and that release is
            // the event under test. Everything inside checks that the signal has had no visible
            // effect while the phase is held.
            auto reservation = DestructiveDatabaseResetRestartReservation::acquire(shell_);
            ASSERT_TRUE(reservation);
            // This mark decides what the destructor does: unmarked, the phase goes back to idle;
            // marked, the files may be half changed, so the restart goes ahead even though nobody
            // called restart().
            if (c.mutation_began) reservation->mark_mutation_began();
            shell_->fire_termination_signal(SIGTERM);
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
            EXPECT_TRUE(save_requests().empty());
            EXPECT_EQ(shell_->exited_with(), std::nullopt);
        }
        if (!c.mutation_began) {
            // No polling here: by the time the destructor has returned, the phase must already
            // have passed through idle into the exit that the recorded signal asked for. The page
            // then gets its request and stays silent, which may not stop this exit.
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
            wait_for_save_request();
            let_save_time_out();
        }
        ASSERT_TRUE(eventually([&] { return shell_->restarted() || shell_->exited_with().has_value(); }));
        EXPECT_FALSE(shell_->restarted());
        EXPECT_EQ(shell_->exited_with(), 0);
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
        // One request if nothing was changed, as the exit is then an ordinary one with a save.
        // None after a mutation, because the reserved restart skips the page, also when it ends as
        // an exit.
        EXPECT_EQ(save_requests().size(), c.mutation_began ? 0u : 1u);
        EXPECT_EQ(count(logs(), "Shutdown cleanup completed successfully"), 1u);
        EXPECT_EQ(count(logs(), "Exiting application"), 1u);
        EXPECT_EQ(count(logs(), "Restarting application"), 0u);
        EXPECT_EQ(count(logs(), "could not return its phase to idle"), 0u);
    }
}

// A signal that comes as a refused save cancels the shutdown finds the phase
// still held and is only recorded; the phase handed back to idle begins its
// exit, which a page that does not save no longer cancels.
TEST_F(GracefulShutdownTest, ASignalAsAShutdownIsCanceledStillEndsTheProgram) {
    // The hook is called at a named point inside the cancellation, which puts the signal exactly
    // between the refusal and the return of the phase to idle. Hitting that gap with threads would
    // be a matter of luck. The test depends on the step's text: if that is renamed, the signal
    // never fires and the wait for the second request fails.
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step == "shutdown: canceling, the phase still held") shell_->fire_termination_signal(SIGTERM);
    });
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    acknowledge(wait_for_save_request(), false);
    // A second request shows that the canceled shutdown really ended and a new one began. This one
    // belongs to the signal, so letting it time out below leads to the exit, where the first
    // refusal led to a cancellation.
    wait_for_save_request(2);
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
    let_save_time_out();
    ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
    EXPECT_EQ(shell_->exited_with(), 0);
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitAllowed);
    EXPECT_EQ(save_requests().size(), 2u);
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::setup_handlers::shutdown: A termination signal came while the shutdown phase was held; exiting now\n",
        "WARN app::setup_handlers::shutdown: The page did not save before a termination signal's exit; exiting "
        "anyway\n",
        "INFO app::setup_handlers::shutdown: Exiting application\n",
    })) << logs();
}

TEST_F(GracefulShutdownTest, AnUnsavedSessionCancelsTheShutdownAndBringsTheWindowBack) {
    struct Case {
        const char* name;
        // The answers take the fixture as an argument because the lambdas capture nothing; they
        // can be written straight into the table and used for every pass.
        std::function<void(GracefulShutdownTest&, const std::string&)> answer;
        const char* log;
        const char* reason;
    };
    const Case cases[] = {
        {"refused", [](GracefulShutdownTest& t, const std::string& id) { t.acknowledge(id, false); },
         "WARN app::setup_handlers::frontend_save: Frontend reported that the session could not be saved; canceling "
         "shutdown\n",
         "sessionSaveFailed"},
        {"no answer", [](GracefulShutdownTest& t, const std::string&) { t.let_save_time_out(); },
         "WARN app::setup_handlers::frontend_save: Timed out after 3 seconds waiting for the frontend session save; "
         "canceling shutdown\n",
         "sessionSaveTimedOut"},
        {"malformed, foreign and late answers",
         [](GracefulShutdownTest& t, const std::string& id) {
             // None of these may count as an answer: an array instead of an object, an object
             // without the saved field, an unknown id, and the right id from another window. If
             // one did, the time-out below would not come. The last answer is correct but arrives
             // after the time-out was logged and may not revive the shutdown.
             t.shell_->deliver_page_event("main", "app-close-session-save-acknowledged", "[1]");
             t.shell_->deliver_page_event("main", "app-close-session-save-acknowledged", R"({"requestId":")" + id + "\"}");
             t.acknowledge("another-id", true);
             t.acknowledge(id, true, "session-1");
             t.let_save_time_out();
             ASSERT_TRUE(eventually([&] { return t.logs().find("Timed out after") != std::string::npos; }));
             t.acknowledge(id, true);
         },
         "Timed out after 3 seconds", "sessionSaveTimedOut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The additional field shows that a restart request with unknown members is still
        // accepted; only requestId is needed.
        ask_restart(R"({"requestId":"r-1","extra":true})");
        const auto id = wait_for_save_request();
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
        c.answer(*this, id);
        ASSERT_TRUE(eventually([&] { return !events("app-graceful-restart-result").empty(); }));
        // Exactly one result, compared as text: the page's own request id, the outcome and the
        // reason. The id of the save request is a different one and does not appear.
        EXPECT_EQ(events("app-graceful-restart-result"),
                  std::vector<std::string>{std::string(R"({"requestId":"r-1","outcome":"canceled","reason":")") +
                                           c.reason + "\"}"});
        // These follow the result without a wait, so the phase must be idle and the window back
        // before the page is told. A page that asks again as soon as it hears "canceled" then
        // finds the phase free.
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
        EXPECT_TRUE(main_->visible);
        EXPECT_TRUE(main_->focused);
        EXPECT_FALSE(shell_->restarted());
        EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
        EXPECT_EQ(logs().find("Shutdown cleanup"), std::string::npos);
    }
    // The program goes on: a later close asks again with a new id.
    const auto first = save_requests().front();
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    // The count is two because the shell of the last pass already holds that pass's request. A new
    // id keeps a late answer to the canceled shutdown from being taken for an answer to this one.
    EXPECT_NE(wait_for_save_request(2), first);
}

// While the page saves, an exit may yet be cancelled: a launch waits for the
// outcome. A cancelled exit hands it to the program; one that goes on gives
// the name up first, which tells it to start again; a termination signal's
// exit, certain at once, never holds one.
TEST_F(GracefulShutdownTest, ALaunchWaitsWhileTheExitMayBeCancelled) {
    struct Case {
        const char* name;
        std::function<void(GracefulShutdownTest&)> leave;
        bool saved;
        bool waits;
    };
    const auto close = [](GracefulShutdownTest& t) { EXPECT_TRUE(t.shell_->fire_close_requested("main")); };
    const Case cases[] = {
        {"close, saved", close, true, true},
        {"close, refused", close, false, true},
        {"quit, saved", [](GracefulShutdownTest& t) { EXPECT_TRUE(t.shell_->fire_exit_requested(0)); }, true, true},
        {"interface restart, refused", [](GracefulShutdownTest& t) { t.ask_restart(R"({"requestId":"r-1"})"); }, false,
         true},
        {"termination signal, refused", [](GracefulShutdownTest& t) { t.shell_->fire_termination_signal(SIGTERM); },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.leave(*this);
        const auto id = wait_for_save_request();
        EXPECT_EQ(shell_->launches_wait(), c.waits);
        EXPECT_EQ(shell_->gave_up_single_instance_name(), !c.waits);
        acknowledge(id, c.saved);
        // An exit goes on if the page saved or if it could not be canceled in the first place. For
        // "close, refused" that is false or false, so a cancellation; for "termination signal,
        // refused" it is false or true, so the program ends despite the refusal.
        const bool goes_on = c.saved || !c.waits;
        if (goes_on) {
            ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value() || shell_->restarted(); }));
        } else {
            // Waits for the launches to be let go and then checks the phase without polling, so
            // the phase has to be idle before a held launch is handed to the program. In the other
            // order that launch could meet a shutdown that is still winding up.
            ASSERT_TRUE(eventually([&] { return !shell_->launches_wait(); }));
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
        }
        EXPECT_FALSE(shell_->launches_wait());
        EXPECT_EQ(shell_->gave_up_single_instance_name(), goes_on);
    }
}

TEST_F(GracefulShutdownTest, WithoutAMainWindowTheSaveIsNotRequested) {
    // A second shell with no window, so there is no page to send the request to. Just the exit
    // handler is installed, as that is the single entry this test uses. The fixture's own shell
    // stays idle beside it.
    auto bare = FakeShell::create(dir_.path() / "bare");
    bare->install_handlers({.on_close_requested = {}, .on_exit_requested = &shutdown::handle_exit_requested,
                            .on_forced_exit_requested = {}, .on_ipc_call = {}});
    EXPECT_TRUE(bare->fire_exit_requested());
    ASSERT_TRUE(eventually([&] { return shutdown_phase() == ShutdownPhase::Idle; }));
    // Phase and log are awaited separately because the check makes no assumption about which comes
    // first. An exit that cannot ask for a save is treated like a refused one: it is canceled, not
    // carried out without saving.
    ASSERT_TRUE(eventually([&] { return logs().find("was not requested") != std::string::npos; }));
    EXPECT_TRUE(in_order(logs(), {
        "WARN app::setup_handlers::frontend_save: Failed to request a frontend session save before shutdown: ",
        "WARN app::setup_handlers::frontend_save: Frontend session save was not requested; canceling shutdown\n",
    }));
    EXPECT_FALSE(bare->exited_with());
    // A result that cannot reach the page is only logged.
    store_shutdown_phase(ShutdownPhase::ExitInProgress);
    // The stored phase makes the restart request fail at once, so a "canceled" result is due, and
    // this shell has no page to receive it. The failed delivery must leave the running exit's
    // phase as it is.
    request_graceful_restart(bare, "r-9");
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
    // Put back by hand, since no task stands behind the stored phase. TearDown would otherwise
    // wait all its 2000 rounds for an exit that never ends.
    reset_shutdown_phase_for_tests();
    EXPECT_TRUE(in_order(logs(), {"Failed to report graceful restart result to the frontend: "}));
}

TEST_F(GracefulShutdownTest, ASavedInterfaceRestartAnswersBeforeTheServicesStop) {
    auto client = std::make_shared<HangingDeviceLinkClient>();
    // Keeps the cleanup open for one second, which makes the order visible: the client's shutdown
    // has begun, the page has its answer, and the program has not restarted yet.
    client->hang_for = 1s;
    shell_->manage<services::device_link_client::DeviceLinkClient>(client);
    // The blanks around the id matter: an id made of blanks alone is refused elsewhere, but one
    // that merely contains them is accepted and must come back unchanged, as the page matches
    // answers by it.
    ask_restart(R"({"requestId":"  r-2 "})");
    const auto id = wait_for_save_request();
    acknowledge(id, true);
    acknowledge(id, false); // the first answer decides
    ASSERT_TRUE(eventually([&] { return client->shutdown_started.load(); }));
    // Read as soon as the client's shutdown has started, so the answer must have been sent before
    // the first service stops. Later the page might no longer be there to hear it.
    EXPECT_EQ(events("app-graceful-restart-result"),
              std::vector<std::string>{R"({"requestId":"  r-2 ","outcome":"restarting"})"});
    EXPECT_FALSE(shell_->restarted());
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
    // The cleanup time-out may sleep before the hanging link does: with the Codex
    // branch over, wait for both before moving the clock past the link's second.
    ASSERT_TRUE(eventually([&] { return logs().find("Codex app-server shutdown complete") != std::string::npos; }));
    testing::advance_when_asleep(Runtime::global(), *clock_, 2, 1s);
    ASSERT_TRUE(eventually([&] { return shell_->restarted(); }));
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartAllowed);
    EXPECT_TRUE(in_order(logs(), {"INFO app::setup_handlers::shutdown: DeviceLinkClient shutdown complete\n",
                                  "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n",
                                  "INFO app::setup_handlers::shutdown: Restarting application\n"}));
    EXPECT_NE(logs().find("Codex app-server shutdown complete"), std::string::npos);
    // Once allowed, another request from the page only hears "restarting".
    ask_restart(R"({"requestId":"r-3"})");
    EXPECT_EQ(events("app-graceful-restart-result").back(), R"({"requestId":"r-3","outcome":"restarting"})");
}

// A request without a usable id cannot be answered, because the page would have nothing to match
// the answer with, so it leaves at most a log line. Blank and empty ids count as missing; a wrong
// type, a bare string, an absent field and broken JSON count as malformed.
TEST_F(GracefulShutdownTest, IgnoredRestartRequestsGetNoAnswer) {
    struct Case {
        const char* payload;
        const char* from;
        const char* log; // nullptr: nothing logged
    };
    const Case cases[] = {
        {R"({"requestId":" \t "})", "main", "WARN app::setup_handlers::initialization: Ignoring graceful restart request without a request ID\n"},
        {R"({"requestId":""})", "main", "Ignoring graceful restart request without a request ID\n"},
        {R"({"requestId":7})", "main", "WARN app::setup_handlers::initialization: Ignoring malformed graceful restart request\n"},
        {R"("r-1")", "main", "Ignoring malformed graceful restart request\n"},
        {"{}", "main", "Ignoring malformed graceful restart request\n"},
        {"not json", "main", "Ignoring malformed graceful restart request\n"},
        {R"({"requestId":"r-1"})", "session-1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        (void)platform::log::capture_drain();
        // No new shell per case: none of these requests starts anything, so emptying the log
        // beforehand is enough. That also lets the check for emitted events cover all the cases up
        // to now.
        ask_restart(c.payload, c.from);
        if (c.log) {
            EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
        } else {
            // A well-formed request from another window is passed over in silence. The log must be
            // completely empty, not merely free of a warning.
            EXPECT_EQ(logs(), "");
        }
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
        EXPECT_TRUE(shell_->emitted().empty());
    }
}

// The code has to fit the phase. ExitAllowed lets 0 or no code through but holds the restart code
// back, and RestartAllowed does the reverse. While a shutdown is in progress every code is held
// back. In none of these cases may the request itself change the phase.
TEST_F(GracefulShutdownTest, ExitAndRestartRequestsFollowThePhase) {
    struct Case {
        ShutdownPhase phase;
        std::optional<int> code;
        bool prevented;
    };
    const auto restart = platform::shell::kRestartExitCode;
    const Case cases[] = {
        {ShutdownPhase::ExitAllowed, 0, false},          {ShutdownPhase::ExitAllowed, std::nullopt, false},
        {ShutdownPhase::RestartAllowed, restart, false}, {ShutdownPhase::ExitAllowed, restart, true},
        {ShutdownPhase::RestartAllowed, 0, true},        {ShutdownPhase::ExitInProgress, 0, true},
        {ShutdownPhase::RestartInProgress, 0, true},     {ShutdownPhase::ExitInProgress, restart, true},
        {ShutdownPhase::RestartInProgress, restart, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        // Shown as -1 in a failure message when the request carries no code; the request below
        // still gets the empty value.
        SCOPED_TRACE(c.code.value_or(-1));
        store_shutdown_phase(c.phase);
        EXPECT_EQ(shell_->fire_exit_requested(c.code), c.prevented);
        EXPECT_EQ(shutdown_phase(), c.phase);
        // A close of the main window is swallowed in every phase but idle.
        EXPECT_TRUE(shell_->fire_close_requested("main"));
        EXPECT_EQ(shutdown_phase(), c.phase);
    }
    EXPECT_TRUE(events("app-will-close").empty());

    // Idle: an exit with any code but the restart code is an exit.
    reset_shutdown_phase_for_tests();
    // From idle the request is held back as well, but it now begins a shutdown. Any code other
    // than the restart code selects an exit, here 3.
    EXPECT_TRUE(shell_->fire_exit_requested(3));
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
    wait_for_save_request();
}

// This restart comes from the shell and not from the page. It goes through the same save, but no
// request id exists, so no result event may be sent. The restart itself must show up as a restart
// and not as an exit code.
TEST_F(GracefulShutdownTest, IdleRestartRequestOfTheShellStartsARestart) {
    EXPECT_TRUE(shell_->fire_exit_requested(platform::shell::kRestartExitCode));
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
    acknowledge(wait_for_save_request(), true);
    ASSERT_TRUE(eventually([&] { return shell_->restarted(); }));
    EXPECT_FALSE(shell_->exited_with());
    EXPECT_TRUE(events("app-graceful-restart-result").empty());
}

TEST_F(GracefulShutdownTest, TheTrayQuitItemDuringARestartChangesNothing) {
    use_tray();
    // Stored by hand, so no restart task is running. Whatever changes after the menu item is
    // chosen would be the quit item's own doing.
    store_shutdown_phase(ShutdownPhase::RestartInProgress);
    tray_host_->choose(tray::kQuitId);
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
    EXPECT_FALSE(shell_->exited_with());
    EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(GracefulShutdownTest, ARestartRequestWhileAnExitRunsIsCanceled) {
    EXPECT_TRUE(shell_->fire_close_requested("main"));
    ask_restart(R"({"requestId":"r-4"})");
    // The answer must be there as soon as the event is delivered: the refusal needs no save and no
    // task. The exit begun by the close goes on undisturbed, and the reason tells the page why its
    // restart was dropped.
    EXPECT_EQ(events("app-graceful-restart-result"),
              std::vector<std::string>{R"({"requestId":"r-4","outcome":"canceled","reason":"shutdownInProgress"})"});
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::ExitInProgress);
}

TEST_F(GracefulShutdownTest, TheResetReservationOwnsTheRestartPhase) {
    {
        auto reservation = DestructiveDatabaseResetRestartReservation::acquire(shell_);
        ASSERT_TRUE(reservation);
        EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
        // Acquiring works from idle alone. A second attempt reports an error and leaves the first
        // reservation in place; the stored exit phase further down is refused in the same way.
        auto second = DestructiveDatabaseResetRestartReservation::acquire(shell_);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  "Database reset cannot start while an application shutdown or restart is already in progress");
        // Exits wait while the reservation is held.
        EXPECT_TRUE(shell_->fire_exit_requested(0));
    }
    // Released before any change: exits and restarts work again.
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);

    store_shutdown_phase(ShutdownPhase::ExitInProgress);
    EXPECT_FALSE(DestructiveDatabaseResetRestartReservation::acquire(shell_));
    reset_shutdown_phase_for_tests();

    {
        auto reservation = DestructiveDatabaseResetRestartReservation::acquire(shell_);
        ASSERT_TRUE(reservation);
        // From here on an early end of the reset may not return to normal running. The destructor
        // therefore starts the reserved restart, without a save request to the page.
        reservation->mark_mutation_began();
    }
    ASSERT_TRUE(eventually([&] { return shell_->restarted(); }));
    EXPECT_TRUE(events("app-will-close").empty());
    EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartAllowed);
    EXPECT_TRUE(in_order(logs(), {
        "WARN app::setup_handlers: Database reset stopped after mutation began; continuing the reserved restart\n",
        "INFO app::setup_handlers::shutdown: Skipping frontend save for the destructive database-reset restart\n",
        "INFO app::setup_handlers::shutdown: Restarting application\n",
    }));
}

TEST_F(GracefulShutdownTest, TheResetRestartSkipsTheSave) {
    auto reservation = DestructiveDatabaseResetRestartReservation::acquire(shell_);
    ASSERT_TRUE(reservation);
    // restart() is callable on an rvalue, which marks the reservation as used up. The warning
    // about a reset that stopped halfway belongs to the destructor's path and may not appear when
    // the restart was asked for.
    std::move(*reservation).restart();
    ASSERT_TRUE(eventually([&] { return shell_->restarted(); }));
    EXPECT_TRUE(events("app-will-close").empty());
    EXPECT_EQ(count(logs(), "Database reset stopped after mutation began"), 0u);
    EXPECT_EQ(count(logs(), "Restarting application"), 1u);
}

// Five threads compete for the idle phase: a close, an exit, a restart code, a page restart and a
// reset. Exactly one may win. The twenty rounds give the threads a chance to meet in different
// orders.
TEST_F(GracefulShutdownTest, OnlyOneOfConcurrentExitsRestartsAndResetsRuns) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TearDown();
        SetUp();
        std::atomic<int> reservations{0};
        // Lives outside the threads on purpose. A reservation destroyed at the end of its thread
        // would hand the phase back to idle, and a slower thread could then win as well, so the
        // round would show two winners without any error in the claiming.
        std::optional<DestructiveDatabaseResetRestartReservation> held;
        std::mutex held_mutex;
        std::vector<std::thread> threads;
        threads.emplace_back([&] { shell_->fire_close_requested("main"); });
        threads.emplace_back([&] { shell_->fire_exit_requested(0); });
        threads.emplace_back([&] { shell_->fire_exit_requested(platform::shell::kRestartExitCode); });
        threads.emplace_back([&] { ask_restart(R"({"requestId":"r"})"); });
        threads.emplace_back([&] {
            auto r = DestructiveDatabaseResetRestartReservation::acquire(shell_);
            if (!r) return;
            ++reservations;
            std::lock_guard lock(held_mutex);
            held.emplace(std::move(*r));
        });
        for (auto& t : threads) t.join();
        // All threads have joined, so the winner is settled. If the reset won, none of the others
        // may have asked the page, and releasing the unmarked reservation frees the phase.
        // Otherwise one of the other four won, and it must be the single one to send a save
        // request.
        if (reservations == 1) {
            EXPECT_TRUE(save_requests().empty());
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::RestartInProgress);
            held.reset();
            EXPECT_EQ(shutdown_phase(), ShutdownPhase::Idle);
        } else {
            wait_for_save_request();
            EXPECT_EQ(save_requests().size(), 1u);
        }
    }
}

TEST_F(GracefulShutdownTest, TheServicesShutdownIsCappedAtFiveSeconds) {
    auto client = std::make_shared<HangingDeviceLinkClient>();
    shell_->manage<services::device_link_client::DeviceLinkClient>(client);
    std::atomic<bool> done{false};
    // The lambda captures nothing and takes its data as parameters, because parameters are copied
    // into the coroutine's frame, while captures would stay in the lambda object, which is gone
    // after this statement. The flag is passed as a pointer to a local, so the test has to wait
    // for it before it returns.
    platform::async::spawn([](std::shared_ptr<FakeShell> shell, std::atomic<bool>* done) -> platform::async::Task<void> {
        co_await shutdown::shutdown_runtime_services(shell);
        *done = true;
    }(shell_, &done));
    ASSERT_TRUE(eventually([&] { return client->shutdown_started.load(); }));
    // The Codex branch does not wait for the device link.
    ASSERT_TRUE(eventually([&] { return logs().find("Codex app-server shutdown complete") != std::string::npos; }));
    // The Codex branch has finished while the cleanup as a whole still hangs on the link. A new
    // lease must already be refused at this point, or an app-server could start behind the stop
    // that has just run.
    auto refused = testing::run(Runtime::global(),
                                codex_registry::codex_app_server_registry(*shell_)->lease_global_codex_app_server());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("Codex is unavailable while Tovalo is shutting down."), std::string::npos);
    // The time-out arms only after both branches were spawned: wait for it and the hanging link to sleep.
    testing::advance_when_asleep(Runtime::global(), *clock_, 2, 4900ms);
    // 4900 ms have passed on the manual clock, so the cap may not have struck yet. This watches
    // for 100 ms of real time that nobody wakes; the next advance of 100 ms brings the total to
    // exactly 5000 ms.
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(Runtime::global(), 100ms));
    EXPECT_FALSE(done);
    clock_->advance(100ms);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_NE(logs().find("WARN app::setup_handlers::shutdown: Shutdown cleanup timed out after 5 seconds\n"),
              std::string::npos);
    EXPECT_EQ(logs().find("DeviceLinkClient shutdown complete"), std::string::npos);
}

TEST_F(GracefulShutdownTest, WithNothingRunningTheServicesShutdownEndsAtOnce) {
    testing::run(Runtime::global(), shutdown::shutdown_runtime_services(shell_));
    // The whole log is compared, so neither a bridge nor a device link may report a shutdown when
    // there was none to stop. The clock is never moved, which shows that the cleanup does not sit
    // out its cap.
    EXPECT_EQ(logs(), "INFO app::setup_handlers::shutdown: Codex app-server shutdown complete\n"
                      "INFO app::setup_handlers::shutdown: Shutdown cleanup completed successfully\n");
}

// The deferred start-up phase against a shutdown (a SIGTERM while the page
// loads): its browser bridge is the real one, behind a start the test may
// hold; its other starts are recorded.
class DeferredPhaseAtShutdownTest : public GracefulShutdownTest {
public:
    void SetUp() override {
        GracefulShutdownTest::SetUp();
        // Also process-wide, and reset on both sides of a test, so that locks handled through the
        // manager in one pass do not reach the next.
        utils::statics::reset_file_lock_manager_for_tests();
    }
    // The order matters. A held bridge step is let go first, or the phase could never end. The
    // phase is awaited next because its steps use this fixture. Then the bridge is stopped, before
    // the base class checks the tasks and drops the shell's state.
    void TearDown() override {
        if (release_) release_->send(1);
        release_.reset();
        // No flag exists before the first spawn, for example when a table test tears down the pass
        // it never used.
        if (phase_) EXPECT_TRUE(eventually([&] { return phase_->load(); })) << "the phase did not end";
        (void)platform::async::block_on(Runtime::global(), services::browser::lifecycle::stop_browser_bridge(), tovalo::testing::kHangGuard);
        utils::statics::reset_file_lock_manager_for_tests();
        GracefulShutdownTest::TearDown();
    }

    // The steps run on the runtime while the test reads the list from its own thread, hence the
    // lock here and the copy returned by calls().
    void record(std::string step) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(step));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    app_setup::DeferredSteps steps() {
        using app_setup::AppPtr;
        using platform::async::Task;
        app_setup::DeferredSteps s;
        s.start_browser_bridge = [this](AppPtr) -> Task<Result<std::optional<nlohmann::json>>> {
            // Set before any hold, so a test can tell that the phase has entered this step even
            // though the bridge has not started yet.
            bridge_entered_ = true;
            // One of the two holds applies. Before the start, the shutdown can finish first and
            // the start must then be refused; after the start, a running bridge exists while the
            // phase is still stuck in its step.
            if (held_ && !hold_after_start_) (void)co_await held_->receive();
            auto started = co_await services::browser::lifecycle::start_browser_bridge();
            if (held_ && hold_after_start_) (void)co_await held_->receive();
            if (!started) co_return std::unexpected(started.error());
            co_return std::optional<nlohmann::json>(nlohmann::json{{"running", true}});
        };
        s.upload_root_dir = [this](const platform::shell::AppHandle&) -> Result<std::filesystem::path> {
            return dir_.path() / "uploads";
        };
        s.cleanup_uploads = [this](std::filesystem::path) -> Task<Result<void>> {
            record("uploads");
            co_return Result<void>{};
        };
        s.restore_sign_in = [this](AppPtr) -> Task<bool> {
            record("restore");
            co_return false;
        };
        s.warm_up = [this](AppPtr) { record("warm_up"); };
        s.schedule_backups = [this](AppPtr) { record("backups"); };
        // No override, so the phase goes on to ask for the selected server, and the API clients
        // are set up with that answer.
        s.server_url_override = [] { return std::optional<std::string>{}; };
        s.selected_server_url = [](AppPtr) -> Task<std::optional<std::string>> {
            co_return std::string("https://eu.example.test");
        };
        s.reinitialize_api_clients = [this](AppPtr, std::string) -> Task<Result<void>> {
            record("api_clients");
            co_return Result<void>{};
        };
        s.initialize_connection = [this](AppPtr) -> Task<Result<void>> {
            record("device_link");
            co_return Result<void>{};
        };
        return s;
    }
    // The bridge's step waits until release() from now on: before the
    // bridge's start, or once the bridge runs.
    void hold_the_bridge_step(bool after_start) {
        // Call it before spawn_phase: the step reads these plain members on the runtime, and a
        // hold set up later could be missed or read halfway through the change.
        hold_after_start_ = after_start;
        auto ends = platform::async::oneshot<int>();
        release_.emplace(std::move(ends.first));
        held_.emplace(std::move(ends.second));
    }
    void release() {
        // Needs a hold set up beforehand. The sender is dropped after its one message, so that
        // TearDown does not send again for a step that was already let go.
        release_->send(1);
        release_.reset();
    }
    void spawn_phase() {
        // Shared with the task and not a plain member, so the task's last write has a valid target
        // whatever becomes of the fixture.
        phase_ = std::make_shared<std::atomic<bool>>(false);
        platform::async::spawn([](std::shared_ptr<FakeShell> shell, app_setup::DeferredSteps steps,
                                  std::shared_ptr<std::atomic<bool>> done) -> platform::async::Task<void> {
            co_await background_initialization_task(shell, std::move(steps));
            *done = true;
        }(shell_, steps(), phase_));
    }
    void wait_for_phase() { ASSERT_TRUE(eventually([&] { return phase_->load(); })); }
    void terminate_and_save() {
        shell_->fire_termination_signal(SIGTERM);
        acknowledge(wait_for_save_request(), true);
    }
    bool socket_exists() const { return std::filesystem::exists(socket_); }

    // These members are built after the base class and its temporary folder, and destroyed before
    // it. The variables are therefore set before SetUp runs and still hold in TearDown, when the
    // bridge is stopped for the last time.
    testing::ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
    testing::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (dir_.path() / "run").c_str()};
    testing::ScopedEnv no_host_{"TOVALO_BROWSER_BRIDGE_HOST", nullptr};
    const std::filesystem::path socket_ = dir_.path() / "run" / "Tovalo" / "browser-bridge" / "bridge.sock";
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::atomic<bool> bridge_entered_{false};
    std::optional<platform::async::OneshotSender<int>> release_;
    std::optional<platform::async::OneshotReceiver<int>> held_;
    bool hold_after_start_ = false;
    std::shared_ptr<std::atomic<bool>> phase_;
};

// Whenever the exit comes, the phase starts nothing after a termination was
// asked for, even while the page's save is still awaited; the shutdown waits
// for no start, and leaves no service of the phase running and no socket file
// of the bridge: a start that comes to the bridge after its stop for the exit
// is refused, and what the phase started before is stopped.
TEST_F(DeferredPhaseAtShutdownTest, NoServiceOfThePhaseOutlivesTheShutdown) {
    enum class When { AfterTheExit, RightAfterTheCriticalPhase, BeforeTheBridgesStart, OnceTheBridgeRuns, After };
    const std::vector<std::string> none;
    // Uploads and sign-in are recorded even though the bridge step was held or refused, so they do
    // not depend on it. The list ends there because the next step, the warm-up, finds the program
    // leaving.
    const std::vector<std::string> bridge_only{"uploads", "restore"};
    const std::vector<std::string> all{"uploads", "restore", "warm_up", "backups", "api_clients", "device_link"};
    struct Case {
        const char* name;
        When when;
        // A reference, so the three lists above must outlive the table, as they do in this
        // function.
        const std::vector<std::string>& calls;
        std::vector<std::string> logged; // in this order
    };
    const Case cases[] = {
        {"after the exit", When::AfterTheExit, none,
         {"INFO app::setup_handlers::shutdown: Exiting application\n",
          "INFO app::app_setup: Not starting the Chrome browser bridge: the program is leaving\n"}},
        // The page's save is awaited for up to 3 s: nothing may start meanwhile.
        {"a signal right after the critical phase", When::RightAfterTheCriticalPhase, none,
         {"INFO tovalo::platform::shell: Received SIGTERM; asking the program to exit\n",
          "INFO app::app_setup: Not starting the Chrome browser bridge: the program is leaving\n",
          "INFO app::setup_handlers::shutdown: Exiting application\n"}},
        {"during the bridge's step, before its start", When::BeforeTheBridgesStart, bridge_only,
         {"INFO app::setup_handlers::shutdown: Exiting application\n",
          "WARN app::setup_handlers::initialization: Failed to start Chrome browser bridge: Application error: The "
          "browser bridge does not start: Tovalo is shutting down.\n",
          "INFO app::app_setup: Not starting the Codex warm-up: the program is leaving\n"}},
        {"a signal once the bridge runs", When::OnceTheBridgeRuns, bridge_only,
         {"INFO tovalo::platform::shell: Received SIGTERM; asking the program to exit\n",
          "INFO app::setup_handlers::initialization: Started Chrome browser bridge: ",
          "INFO app::app_setup: Not starting the Codex warm-up: the program is leaving\n",
          "INFO app::setup_handlers::shutdown: Browser bridge shutdown complete\n",
          "INFO app::setup_handlers::shutdown: Exiting application\n"}},
        {"after the phase", When::After, all,
         {"INFO app::app_setup: Background initialization completed\n",
          "INFO app::setup_handlers::shutdown: Browser bridge shutdown complete\n",
          "INFO app::setup_handlers::shutdown: Exiting application\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        {
            std::lock_guard lock(mutex_);
            // The fixture object stays the same from case to case, so the record and the flag
            // below have to be cleared by hand; SetUp renews neither.
            calls_.clear();
        }
        bridge_entered_ = false;
        switch (c.when) {
        case When::AfterTheExit:
            terminate_and_save();
            ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
            spawn_phase();
            wait_for_phase();
            EXPECT_FALSE(bridge_entered_);
            break;
        case When::RightAfterTheCriticalPhase: {
            shell_->fire_termination_signal(SIGTERM);
            // Waiting for the request proves that the save is pending. The page's answer is kept
            // back while the phase runs from start to end, so the refusals seen here come from the
            // signal and not from a finished shutdown.
            const auto id = wait_for_save_request();
            spawn_phase();
            wait_for_phase();
            EXPECT_FALSE(bridge_entered_);
            EXPECT_FALSE(socket_exists());
            EXPECT_FALSE(shell_->exited_with());
            acknowledge(id, true);
            break;
        }
        case When::BeforeTheBridgesStart:
            hold_the_bridge_step(false);
            spawn_phase();
            ASSERT_TRUE(eventually([&] { return bridge_entered_.load(); }));
            // The shutdown waits for no start: the bridge's own stop refuses this one.
            terminate_and_save();
            // The exit completes while the bridge step is still held, which shows that the
            // shutdown does not wait for it. Released afterwards, the step tries its start against
            // a bridge already stopped for the exit and gets the error listed in the table.
            ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
            release();
            wait_for_phase();
            break;
        case When::OnceTheBridgeRuns: {
            hold_the_bridge_step(true);
            spawn_phase();
            // The socket file is the sign that the real bridge is up, although its step has not
            // returned. The signal then arrives with a running bridge, which the exit has to stop.
            ASSERT_TRUE(eventually([&] { return socket_exists(); }));
            shell_->fire_termination_signal(SIGTERM);
            const auto id = wait_for_save_request();
            release();
            wait_for_phase();
            EXPECT_FALSE(shell_->exited_with());
            acknowledge(id, true);
            break;
        }
        case When::After:
            spawn_phase();
            wait_for_phase();
            ASSERT_TRUE(socket_exists());
            terminate_and_save();
            break;
        }
        // Some cases have waited for the exit already and pass straight through; for the others
        // the services are still being stopped at this point. After it the checks below hold for
        // every case alike.
        ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); }));
        EXPECT_EQ(shell_->exited_with(), 0);
        EXPECT_FALSE(socket_exists());
        auto running = platform::async::block_on(Runtime::global(),
                                                 services::browser::command_queue::current_browser_bridge(), tovalo::testing::kHangGuard);
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, nullptr);
        EXPECT_EQ(calls(), c.calls);
        std::vector<std::string_view> parts(c.logged.begin(), c.logged.end());
        // Does the work of in_order by hand, since that takes a list written in place and not a
        // vector. Each round reads the log afresh; a position found earlier stays valid, as text
        // is only added at the end. A missing part ends the test here.
        std::size_t at = 0;
        for (auto part : parts) {
            const auto found = logs().find(part, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << part << "\nin:\n" << logs();
            at = found + part.size();
        }
    }
}

// Each service the deferred phase, a settings change or a retry starts
// refuses every start once the program is leaving: from the termination
// signal on, while the page's save is still awaited, as after the shutdown
// has stopped the services. The browser bridge leaves no socket, a Codex
// lease starts no app-server, a new backup schedule starts nothing (and the
// scheduler that ran ends with the stop), and the device link starts no
// connection.
TEST_F(GracefulShutdownTest, NoServiceStartsOnceTheProgramIsLeaving) {
    enum class Leaving { ServicesStopped, TerminationSignal };
    for (const Leaving leaving : {Leaving::ServicesStopped, Leaving::TerminationSignal}) {
        SCOPED_TRACE(leaving == Leaving::ServicesStopped ? "the services stopped" : "a termination signal");
        TearDown();
        // Set between TearDown and SetUp, since SetUp creates the shell in this folder. A folder
        // per pass gives the second one a database and a socket path of its own.
        root_ = dir_.path() / (leaving == Leaving::ServicesStopped ? "stopped" : "signal");
        std::filesystem::create_directories(root_);
        SetUp();
        testing::ScopedEnv home("HOME", (root_ / "home").c_str());
        testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (root_ / "run").c_str());
        testing::ScopedEnv no_host("TOVALO_BROWSER_BRIDGE_HOST", nullptr);
        testing::ScopedEnv owner("TOVALO_BROWSER_BRIDGE_OWNER", "1");
        testing::ScopedEnv not_disabled("TOVALO_DISABLE_BROWSER_BRIDGE", nullptr);
        const auto socket = root_ / "run" / "Tovalo" / "browser-bridge" / "bridge.sock";
        // The page's settings commands, as the program dispatches them.
        shell_->install_handlers({
            .on_close_requested = &shutdown::handle_close_requested,
            .on_exit_requested = &shutdown::handle_exit_requested,
            .on_forced_exit_requested = &shutdown::handle_forced_exit_requested,
            .on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher()),
        });
        // An enabled backup loop, its scheduler parked on the clock before the exit.
        clock_->set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() + 60s));
        ASSERT_TRUE(app_setup::database::initialize_database_light_blocking(*shell_, "2.0.60"));
        // The repository is built on the connection pool found in the shell, so the database has
        // to be initialized first.
        shell_->manage<db_utils::SettingsRepository>(
            std::make_shared<db_utils::SettingsRepository>(shell_->try_state<platform::sql::Pool>()));
        // Nobody may sleep on the clock yet. Otherwise the wait for one sleeper below could be met
        // by another task, and the start delay would be skipped before the backup task had begun
        // it.
        ASSERT_EQ(Runtime::global().manual_sleepers(), 0u);
        app_setup::schedule_backup_service(shell_, {.config = {true, 1440, 1}, .runtime = nullptr});
        testing::advance_when_asleep(Runtime::global(), *clock_, 1, app_setup::kBackupStartDelay);
        ASSERT_TRUE(eventually([&] { return logs().find("Starting backup scheduler with interval") != std::string::npos; }))
            << logs();
        // The scheduler now sleeps until its next run, so a live service exists that the exit has
        // to end. It is also the sleeper whose disappearance is checked after the stop.
        ASSERT_TRUE(eventually([&] { return Runtime::global().manual_sleepers() >= 1; }));

        std::string save_request;
        if (leaving == Leaving::ServicesStopped) {
            testing::run(Runtime::global(), shutdown::shutdown_runtime_services(shell_));
            EXPECT_TRUE(eventually([&] { return Runtime::global().manual_sleepers() == 0; }))
                << "the backup scheduler outlived the exit's stop";
        } else {
            // The clock does not move: the 3-second save wait is still on.
            shell_->fire_termination_signal(SIGTERM);
            // The answer is held back until all starts have been tried, so in this pass they are
            // refused while the services have not been stopped yet. The signal's exit is certain
            // from the beginning, which is why the single-instance name is already given up.
            save_request = wait_for_save_request();
            EXPECT_TRUE(shell_->gave_up_single_instance_name());
        }

        struct Case {
            const char* name;
            // An empty result means that the service did start, which never equals the expected
            // text, so a start that slips through fails its case. Where a start reports nothing
            // itself, the lambda looks for the log line and answers with a word instead.
            std::function<std::optional<std::string>()> start; // the refusal, if any
            std::string_view refusal;
        };
        const Case cases[] = {
            {"the browser bridge, switched on in the settings",
             [this] {
                 const nlohmann::json prefs{{"backgroundRunEnabled", false}, {"startWithSystem", false},
                                            {"showNotifications", false},    {"agentNotificationPolicy", "important"},
                                            {"minimizeToTrayOnClose", false}, {"launchMinimized", false},
                                            {"browserBridgeEnabled", true}};
                 auto answer = shell_->call("main", "set_background_prefs_command",
                                            platform::shell::IpcJsonBody{nlohmann::json{{"prefs", prefs}}.dump()});
                 // No answer, success and an error answer are kept apart. The error arrives as a
                 // JSON string and is parsed to get rid of its quotes before the comparison.
                 if (!answer) return std::optional<std::string>("no answer");
                 if (answer->ok) return std::optional<std::string>();
                 return std::optional<std::string>(nlohmann::json::parse(answer->json).get<std::string>());
             },
             "Application error: The browser bridge does not start: Tovalo is shutting down."},
            {"the browser bridge, started by a retry",
             [] {
                 auto started = platform::async::block_on(Runtime::global(), services::browser::lifecycle::start_browser_bridge(), tovalo::testing::kHangGuard);
                 if (!started) return std::optional<std::string>("the start did not end");
                 if (*started) return std::optional<std::string>();
                 return std::optional<std::string>(started->error().to_string());
             },
             "Application error: The browser bridge does not start: Tovalo is shutting down."},
            {"a Codex app-server",
             [this] {
                 agents::codex::auth::owned_runtime::AppOwnedCodexRuntime runtime;
                 runtime.storage_profile_id = "profile-1";
                 runtime.execution_profile_id = "profile-1";
                 auto leased = testing::run(Runtime::global(),
                                            codex_registry::client_lifecycle::lease_codex_app_server_for_runtime(
                                                codex_registry::codex_app_server_registry(*shell_), std::move(runtime)));
                 if (leased) return std::optional<std::string>();
                 return std::optional<std::string>(leased.error().to_string());
             },
             "Validation error: Codex is unavailable while Tovalo is shutting down."},
            {"the backup loop",
             [this] {
                 // Returns nothing, so the refusal can be seen in the log alone. The count near
                 // the end of the pass confirms that this call did not get as far as the first one
                 // did.
                 app_setup::schedule_backup_service(shell_);
                 return std::optional<std::string>(
                     logs().find("INFO app::app_setup: Not scheduling the backup service: the program is leaving\n") !=
                             std::string::npos
                         ? "refused"
                         : "scheduled");
             },
             "refused"},
            {"the device link",
             [this] {
                 auto link = testing::run(Runtime::global(), app_setup::device_link::initialize_connection(shell_));
                 if (!link) return std::optional<std::string>(link.error().to_string());
                 return std::optional<std::string>(
                     logs().find("INFO app::app_setup::device_link::connection: Not starting DeviceLinkClient: the "
                                 "program is leaving\n") != std::string::npos
                         ? "refused"
                         : "started");
             },
             "refused"},
        };
        // The cases share one shell and one log, and each looks for its own message, so an earlier
        // case cannot satisfy a later one.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.start(), std::optional<std::string>(c.refusal));
        }
        EXPECT_FALSE(std::filesystem::exists(socket));
        if (leaving == Leaving::TerminationSignal) {
            acknowledge(save_request, true);
            ASSERT_TRUE(eventually([&] { return shell_->exited_with().has_value(); })) << logs();
        }
        EXPECT_FALSE(std::filesystem::exists(socket));
        // Nothing may be left asleep on the clock: not the parked scheduler, not the save wait
        // that the acknowledgement ended, and nothing newly started. The clock was not moved
        // during the exit, so no sleeper can have gone merely because its time had come.
        EXPECT_EQ(Runtime::global().manual_sleepers(), 0u);
        EXPECT_EQ(logs().find("Starting DeviceLinkClient connection"), std::string::npos);
        // The one line belongs to the schedule made before the exit. The later attempt was turned
        // away before this point, and in the same way no device link client was ever put into the
        // shell.
        EXPECT_EQ(count(logs(), "Initializing backup service (delayed)"), 1u);
        EXPECT_FALSE(shell_->try_state<services::device_link_client::DeviceLinkClient>());
    }
}

} // namespace
} // namespace tovalo::setup_handlers
