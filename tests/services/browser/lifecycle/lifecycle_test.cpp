// The bridge's lifecycle on a real settings table, with the program's global
// application handle, real sockets in a private folder and the scripted
// extension client as a child process.
#include "services/browser/lifecycle/lifecycle.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/startup/bridge_startup.hpp"
#include "services/browser/bridge_app_env.hpp"
#include "services/browser/pending_task.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tovalo::services::browser::lifecycle {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tovalo::testing::ScopedEnv;

// The tests share one process-wide bridge and one global application handle with the code they
// call. A test that replaces the handle therefore puts `app_` back, and a loop over cases stops
// the bridge at the end of each pass so that the next one starts from nothing.
class BridgeLifecycleTest : public tovalo::testing::BridgeAppEnvTest {
protected:
    // The capture is drained after the base set-up, so a search in `logs()` cannot be satisfied by
    // a line logged while the environment was being built.
    void SetUp() override {
        BridgeAppEnvTest::SetUp();
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        BridgeAppEnvTest::TearDown();
        (void)platform::log::capture_take();
    }

    // Asks the command queue for its current bridge and reads neither the setting nor the status
    // document, so both can be checked against this answer.
    bool running() { return run(command_queue::current_browser_bridge()) != nullptr; }
    std::string logs() const { return platform::log::capture_peek(); }
    // Turns either outcome into text, so a call that fails unexpectedly shows its error in the
    // comparison.
    std::string error_of(const Result<json>& r) { return r ? r->dump() : r.error().to_string(); }
    // Makes every later read of the setting fail. It returns void because ASSERT_TRUE needs that,
    // and a failed ASSERT leaves only this helper, not the test that called it.
    void exec_drop() { ASSERT_TRUE(pool_->execute("DROP TABLE app_settings", {})); }
};

// The first row meets all conditions. Each other row changes one thing, and the comparisons are
// exact: "yes" does not make an owner, "TRUE" does not switch on, and a disabling value of "true"
// disables nothing.
TEST_F(BridgeLifecycleTest, EnablementNeedsEveryCondition) {
    struct Case {
        std::string label;
        // Null stands for a variable that is not set, here and for `owner`.
        const char* disable;
        const char* owner;
        // Nothing here means that the row is deleted from the table, which is a different case
        // from a stored value other than "true".
        std::optional<std::string> setting;
        bool handle;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"switched on and owned", nullptr, "1", "true", true, true},
        {"disabled by the environment", "1", "1", "true", true, false},
        {"a disabling value other than 1", "true", "1", "true", true, true},
        {"not the owner", nullptr, nullptr, "true", true, false},
        {"owner variable not exactly 1", nullptr, "yes", "true", true, false},
        {"setting in capitals", nullptr, "1", "TRUE", true, false},
        {"setting absent", nullptr, "1", std::nullopt, true, false},
        {"no application handle yet", nullptr, "1", "true", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both guards last for one pass of the loop, so no row sees the environment of the row
        // before it.
        ScopedEnv disable("TOVALO_DISABLE_BROWSER_BRIDGE", c.disable);
        ScopedEnv owner("TOVALO_BROWSER_BRIDGE_OWNER", c.owner);
        if (c.setting) {
            switch_setting(*c.setting);
        } else {
            ASSERT_TRUE(settings_->delete_setting(kBridgeEnabledKey));
        }
        // Cleared on every pass, since the handle set by the previous row would otherwise still be
        // there for the row that wants none.
        platform::shell::reset_global_app_handle_for_tests();
        if (c.handle) platform::shell::set_global_app_handle(app_);
        auto enabled = run(browser_bridge_enabled());
        // A bridge that is off is a successful answer of false. An error here would mean that the
        // question could not be answered.
        ASSERT_TRUE(enabled) << enabled.error().to_string();
        EXPECT_EQ(*enabled, c.expected);
        // Start-up starts exactly the enabled bridge.
        auto started = run(start_browser_bridge_if_enabled(app_));
        ASSERT_TRUE(started) << started.error().to_string();
        // Start-up returns an optional inside a Result: an error, success with nothing started, or
        // success with the status document, hence the double dereference below. The last row
        // passes `app_` as the argument and still expects no start, because the global handle is
        // missing.
        EXPECT_EQ(started->has_value(), c.expected);
        if (c.expected) {
            EXPECT_EQ((**started)["running"], true);
            EXPECT_EQ((**started)["enabled"], true);
        }
        EXPECT_EQ(running(), c.expected);
        // Runs for the rows that started nothing too, so stopping without a bridge has to succeed.
        ASSERT_TRUE(run(stop_browser_bridge()));
    }
    // The last row ran without a global handle, so it is set again here.
    platform::shell::set_global_app_handle(app_);
}

// A start-up that found the bridge off says what switches it on in this
// build, and the command it gives does.
TEST_F(BridgeLifecycleTest, TheAdviceOfAStartUpThatFoundTheBridgeOffSwitchesItOn) {
    struct Case {
        std::string label;
        const char* owner;
        const char* disable;
        std::optional<std::string> setting;
        // The command changes only the setting, so it is expected exactly where the stored value
        // is not "true". What the environment lacks goes into `start`.
        bool needs_command;
        std::string start; // the step after the command, or the only one
    };
    // The program's database in its data folder (this fixture's settings
    // table lives in a file beside it).
    const auto database = app_->directories().local_data / "appdata.db";
    // Plain single quotes are enough only for a path without an apostrophe; the next test covers
    // one that has it.
    const std::string command =
        "with Tovalo stopped, run: sqlite3 '" + database.string() + "' \"" + std::string(kSwitchOnStatement) + "\"";
    const std::vector<Case> cases = {
        {"the setting off", "1", nullptr, "false", true, ""},
        {"the setting absent, not the owner", nullptr, nullptr, std::nullopt, true,
         "start Tovalo with TOVALO_BROWSER_BRIDGE_OWNER=1 set"},
        {"switched on, disabled and not the owner", nullptr, "1", "true", false,
         "start Tovalo with TOVALO_BROWSER_BRIDGE_OWNER=1 set and TOVALO_DISABLE_BROWSER_BRIDGE not set to 1"},
        {"every condition met", "1", nullptr, "true", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv owner("TOVALO_BROWSER_BRIDGE_OWNER", c.owner);
        ScopedEnv disable("TOVALO_DISABLE_BROWSER_BRIDGE", c.disable);
        if (c.setting) switch_setting(*c.setting);
        else ASSERT_TRUE(settings_->delete_setting(kBridgeEnabledKey));
        std::string expected = c.needs_command ? command : "";
        // The joiner appears only between two steps. The second row gives the command, "; then "
        // and the owner step; the third gives its start step alone; the last leaves the text
        // empty, as nothing is left to advise.
        if (!c.start.empty()) expected += (expected.empty() ? "" : "; then ") + c.start;
        EXPECT_EQ(run(browser_bridge_switch_on_advice()), expected);
    }
    // The statement switches it on whether the setting is off or absent.
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "absent" : "off");
        if (absent) ASSERT_TRUE(settings_->delete_setting(kBridgeEnabledKey));
        else switch_setting("false");
        // Run directly on the fixture's table. With the row absent the statement has to create it,
        // and with "false" stored it has to replace the value.
        ASSERT_TRUE(pool_->execute(std::string(kSwitchOnStatement), {}));
        // The guards of the loop above have ended, so the owner and disabling variables are the
        // fixture's own here, and the setting alone decides.
        auto started = run(start_browser_bridge_if_enabled(app_));
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_TRUE(started->has_value());
        EXPECT_TRUE(running());
        EXPECT_EQ(run(browser_bridge_switch_on_advice()), "");
        ASSERT_TRUE(run(stop_browser_bridge()));
    }
}

// The database's path goes to the shell as one word, whatever it holds.
TEST_F(BridgeLifecycleTest, TheAdvisedCommandQuotesTheDatabasePathForTheShell) {
    // Each character breaks a simpler quoting: the apostrophe ends a single-quoted word, the
    // double quote ends a double-quoted one, `$` and backticks expand inside double quotes, and
    // the spaces split an unquoted word.
    const auto odd_root = root() / "it's a \"home\" $HOME `x`";
    auto odd = std::make_shared<tovalo::testing::RecordingAppHandle>(odd_root);
    // The fixture's settings are registered with the second handle too, so that the setting can
    // still be looked up while the folders differ.
    odd->manage<db_utils::SettingsRepository>(settings_);
    platform::shell::reset_global_app_handle_for_tests();
    ASSERT_TRUE(platform::shell::set_global_app_handle(odd));
    const std::string advice = run(browser_bridge_switch_on_advice());
    // The usual handle returns before the advice is checked, so a failed check below does not
    // leave the odd one in place.
    platform::shell::reset_global_app_handle_for_tests();
    ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
    const std::string prefix = "with Tovalo stopped, run: sqlite3 ";
    const std::string suffix = " \"" + std::string(kSwitchOnStatement) + "\"";
    // This must hold before the next line, whose length arithmetic assumes both parts. It also
    // shows that the advice has no second step, which would follow the statement.
    ASSERT_TRUE(advice.starts_with(prefix) && advice.ends_with(suffix)) << advice;
    const std::string word = advice.substr(prefix.size(), advice.size() - prefix.size() - suffix.size());
    // What a POSIX shell makes of it, written to a file by printf.
    const auto echoed = root() / "echoed";
    // `word` goes in with its own quotes and no others, so the shell parses it as it would in the
    // advised command. Were it to split, printf would repeat '%s' for each piece and drop the
    // spaces between them, and the comparison would fail.
    const std::string script = "printf '%s' " + word + " > '" + echoed.string() + "'";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    EXPECT_EQ(read_text(echoed), (odd->directories().local_data / "appdata.db").string());
}

TEST_F(BridgeLifecycleTest, SwitchingStartsAndStopsTheBridge) {
    // The manifest is written only when a host program can be found, so one is installed before
    // the first start.
    const auto host = install_host_program();
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    auto first = run(command_queue::current_browser_bridge());
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(socket_path()));
    const auto manifest = home() / ".config/google-chrome/NativeMessagingHosts/com.tovalo.browser_bridge.json";
    EXPECT_TRUE(std::filesystem::exists(manifest));

    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    // The same bridge as before: switching on twice leaves the running one in place instead of
    // replacing it.
    EXPECT_EQ(run(command_queue::current_browser_bridge()), first);

    // A deleted socket comes back and the manifest is written again.
    std::filesystem::remove(manifest);
    // The socket goes after the manifest, because binding it again is what rewrites the manifest.
    // In the other order the new manifest could be the one removed, and the wait below would never
    // end.
    std::filesystem::remove(socket_path());
    EXPECT_TRUE(tovalo::testing::eventually([&] { return std::filesystem::exists(manifest); }));
    // Read once, without waiting, so the message has to be logged before the manifest is back.
    EXPECT_NE(logs().find("Browser bridge socket was deleted; bound it again"), std::string::npos);

    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, false)));
    EXPECT_FALSE(running());
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, false)));

    // Held off by the environment, switching on stops it.
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    {
        ScopedEnv disable("TOVALO_DISABLE_BROWSER_BRIDGE", "1");
        // The call reports success although it stopped the bridge; only the state tells the two
        // outcomes apart.
        ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
        EXPECT_FALSE(running());
    }
    // Not the owner: nothing starts.
    ScopedEnv not_owner("TOVALO_BROWSER_BRIDGE_OWNER", nullptr);
    // The block above left nothing running, so this checks that no bridge is started, not that one
    // is stopped.
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    EXPECT_FALSE(running());
}

TEST_F(BridgeLifecycleTest, AManifestFailureOnlyWarnsAndAFailedBindCanBeRetried) {
    // No host program can be found: the bridge runs without a manifest.
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    EXPECT_TRUE(running());
    EXPECT_NE(logs().find("WARN app::services::browser::lifecycle: Failed to install Chrome native messaging host: "),
              std::string::npos)
        << logs();
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, false)));
    {
        // A Unix socket address on Linux holds a path of at most 108 bytes, so a folder name of
        // 120 makes the bind fail whatever the root is.
        const auto deep = root() / std::string(120, 'r');
        ScopedEnv long_runtime("XDG_RUNTIME_DIR", deep.c_str());
        auto failed = run(sync_browser_bridge_runtime(app_, true));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().to_string().starts_with("Network error: Failed to start browser bridge socket '"))
            << failed.error().to_string();
        // A failed start must leave no bridge registered. The retry below then succeeds with the
        // same call, once the guard has restored the runtime folder.
        EXPECT_FALSE(running());
    }
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    EXPECT_TRUE(running());
}

TEST_F(BridgeLifecycleTest, CallsGoThroughTheRunningBridge) {
    auto call = [&](std::string action) {
        return run(bridge_calls::call_user_browser_with_timeout(std::move(action), json{{"url", "https://example.com"}}, 3s));
    };
    switch_setting("false");
    auto disabled = call("extract");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(disabled.error().detail(), kDisabledText);

    switch_setting("true");
    // Writing the setting starts nothing by itself, so the call now gets past the first refusal
    // and meets the second.
    auto not_running = call("extract");
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().detail(), kNotRunningText);

    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    // The script maps an action to the result the client returns for it. Whether the client polls
    // before or after the call is queued does not matter, as the call waits up to 3 s.
    auto client = extension({"--script", R"({"extract":{"success":true,"title":"Example"}})"});
    auto answered = call("extract");
    ASSERT_TRUE(answered) << answered.error().to_string() << client.output();
    EXPECT_EQ(*answered, json({{"success", true}, {"title", "Example"}}));
    EXPECT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
}

TEST_F(BridgeLifecycleTest, StoppingEndsALongPollAndAWaitingCall) {
    switch_setting("true");
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    ASSERT_TRUE(bridge::browser_bridge_ipc_secret()); // as the host program makes it
    auto client = extension({"--polls", "1"});
    // Waits until the poll has reached the bridge; a stop before that would not be ending a long
    // poll.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto status = run(browser_bridge_status());
        return status && !(*status)["lastClientSeenAt"].is_null();
    }));
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, false)));
    // A poll left to its own wait would end with an empty reply, not "closed".
    EXPECT_NE(client.wait(tovalo::testing::kHangGuard), -1);
    EXPECT_EQ(client.output(), "closed\n");
    EXPECT_FALSE(std::filesystem::exists(socket_path()));

    // A call that waits for the extension fails as soon as the bridge stops.
    ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
    // Started on the runtime so that this thread can stop the bridge meanwhile. No client is
    // connected, so the command stays pending and nothing but the stop or the 20 s can end it.
    tovalo::testing::PendingTask<Result<json>> waiting(
        platform::async::Runtime::global(), call_user_browser_with_timeout("click", json::object(), 20s));
    // The call is queued before the stop, so the stop is what ends it.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto status = run(browser_bridge_status());
        return status && (*status)["pendingCommandCount"] == 1;
    }));
    ASSERT_TRUE(run(stop_browser_bridge()));
    auto failed = waiting.get();
    // Two layers: an empty optional means that the call hung, while the Result inside holds the
    // failure expected here.
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_NE(failed->error().to_string().find("Browser extension command channel closed."), std::string::npos)
        << failed->error().to_string();
}

TEST_F(BridgeLifecycleTest, TheStatusDocumentForEveryState) {
    const std::string never = "No Chrome extension client has connected to the desktop browser bridge in this app run.";
    struct Case {
        std::string label;
        std::string setting;
        bool start;
        bool enabled;
        bool running;
        std::string last_finding;
    };
    const std::vector<Case> cases = {
        {"disabled", "false", false, false, false, "Desktop browser bridge is disabled in Settings > Connections."},
        {"enabled, not started", "true", false, true, false,
         "Desktop browser bridge is enabled but has not started in this app run."},
        {"running, never polled", "true", true, true, true, never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        switch_setting(c.setting);
        if (c.start) {
            ASSERT_TRUE(run(sync_browser_bridge_runtime(app_, true)));
        }
        auto status = run(bridge_calls::browser_bridge_status());
        ASSERT_TRUE(status) << status.error().to_string();
        EXPECT_EQ((*status)["ok"], true);
        EXPECT_EQ((*status)["enabled"], c.enabled);
        EXPECT_EQ((*status)["running"], c.running);
        // The counts are present and zero without a bridge as well, so a reader of the document
        // needs no special case for a stopped one.
        EXPECT_EQ((*status)["pendingCommandCount"], 0);
        EXPECT_EQ((*status)["inFlightCommandCount"], 0);
        EXPECT_TRUE((*status)["lastClientSeenAt"].is_null());
        EXPECT_TRUE((*status)["lastClientLabel"].is_null());
        EXPECT_EQ((*status)["nativeHostName"], "com.tovalo.browser_bridge");
        const auto& findings = (*status)["diagnosticFindings"];
        ASSERT_FALSE(findings.empty());
        // Only the last finding is compared, as the one that describes the state; others may stand
        // before it.
        EXPECT_EQ(findings.back(), c.last_finding);
        EXPECT_TRUE((*status)["diagnosticSummary"].get<std::string>().ends_with(c.last_finding));
        ASSERT_TRUE(run(stop_browser_bridge()));
    }
    // A status that is not an object passes unchanged.
    EXPECT_EQ(error_of(run(status_with_runtime_flags(json::array({1}), true))), "[1]");
}

TEST_F(BridgeLifecycleTest, AnUnreadableSettingFailsEveryQuestion) {
    exec_drop();
    // EXPECT_FALSE on a Result checks for an error, not for an answer of false: an unreadable
    // setting must not pass for a bridge that is switched off.
    EXPECT_FALSE(run(browser_bridge_enabled()));
    EXPECT_FALSE(run(browser_bridge_status()));
    EXPECT_FALSE(run(start_browser_bridge_if_enabled(app_)));
    auto call = run(call_user_browser_with_timeout("extract", json::object(), 1s));
    ASSERT_FALSE(call);
    // The database error reaches the caller under its own code, unlike the EXTERNAL_SERVICE_ERROR
    // of a disabled bridge.
    EXPECT_EQ(call.error().code(), "DATABASE_ERROR");
}

} // namespace
} // namespace tovalo::services::browser::lifecycle
