/*
 * Saves and reads the seven background preferences through the dispatcher and checks that four
 * things stay in step: the rows in app_settings, the running browser bridge with its socket, the
 * process-wide cache and the start-at-login entry. A save reads its arguments, switches the
 * bridge, writes the rows one after another and only then refreshes the cache and the login entry.
 * The failure tests stop it at different points of that path and check what earlier steps left
 * behind. The bridge, the cache and the app handle are global to the process, so the fixture
 * resets them around the tests.
 */
#include "commands/settings/background_prefs.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "app_setup/background_initialization.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/services/autostart.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"
#include "settings_fixture.hpp"
#include "setup_handlers/phase.hpp"
#include "setup_handlers/shutdown.hpp"
#include "support/async_runtime.hpp"
#include "support/scoped_env.hpp"
#include "utils/statics/process_statics.hpp"

#include <set>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;

// The order matters: rows() returns its values in it, and the failed-write test relies on the
// first three keys being saved before the policy and the rest after it.
const std::vector<std::string_view> kKeys{kBackgroundRunEnabledKey, kStartWithSystemKey,     kShowNotificationsKey,
                                          kAgentNotificationPolicyKey, kMinimizeToTrayOnCloseKey, kLaunchMinimizedKey,
                                          kBrowserBridgeEnabledKey};

using tovalo::testing::ScopedEnv;
namespace lifecycle = services::browser::lifecycle;

// The real browser bridge, owned by this program, with its socket and the
// manifest in the test's own folders.
class BackgroundPrefsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        // The cache and the app handle outlive a single test, so both are emptied before this
        // test's shell is put in place.
        utils::statics::reset_bg_prefs_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        platform::shell::set_global_app_handle(shell);
        // Short timings keep starting and stopping the bridge quick. They are global too, which is
        // why TearDown puts the default ones back.
        lifecycle::set_bridge_timings(lifecycle::BridgeTimings{std::chrono::milliseconds(50), std::chrono::seconds(1),
                                                               std::chrono::seconds(1)});
        // Works in a folder of the test, so switching start at login on does not touch the user's
        // own entries. The fixture keeps a pointer to ask it for its state.
        autostart = std::make_shared<platform::shell::services::Autostart>(dir_.path() / "autostart", "app.tovalo.test",
                                                                          "Tovalo", "/usr/bin/tovalo");
        shell->manage<platform::shell::services::Autostart>(autostart);
    }
    void TearDown() override {
        // The bridge stops first, while the shell, the test folders and the environment overrides
        // it was started with are still in place.
        EXPECT_TRUE(sync_bridge(false));
        // One test runs the real shutdown, which marks the process as shutting down. Left set,
        // that mark would make the bridge refuse to start in the tests that follow.
        setup_handlers::reset_shutdown_phase_for_tests();
        agents::codex::app_server::registry::reset_codex_shutdown_mark_for_tests();
        lifecycle::set_bridge_timings(lifecycle::BridgeTimings{});
        platform::shell::reset_global_app_handle_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
        SettingsCommandsTest::TearDown();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        // The guard limits the wait. A task that does not finish becomes an exception, which
        // googletest reports as a failure of this test instead of the whole run hanging.
        auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
        return std::move(*r);
    }
    Result<void> sync_bridge(bool on) { return await(lifecycle::sync_browser_bridge_runtime(shell, on)); }
    bool bridge_running() { return await(services::browser::command_queue::current_browser_bridge()) != nullptr; }
    // Lies below the folder that XDG_RUNTIME_DIR names for the test. The path is built from dir_,
    // so it stays the same while a test overrides the variable.
    std::filesystem::path socket_path() const { return dir_.path() / "run/Tovalo/browser-bridge/bridge.sock"; }

    json get() {
        auto answer = call("get_background_prefs_command");
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    platform::shell::IpcAnswer set(const json& prefs) {
        return call("set_background_prefs_command", json{{"prefs", prefs}}.dump());
    }
    // Counts only the seven preference keys, so other settings in the table do not disturb a check
    // for zero.
    std::int64_t settings_rows() {
        return count("SELECT COUNT(*) FROM app_settings WHERE key IN ('background_run_enabled', 'start_with_system', "
                     "'show_notifications', 'agent_notification_policy', 'minimize_to_tray_on_close', "
                     "'launch_minimized', 'browser_bridge_enabled')");
    }
    // A key without a row gives nullopt, which keeps "not stored" apart from a stored "false".
    std::vector<std::optional<std::string>> rows() const {
        std::vector<std::optional<std::string>> out;
        for (auto key : kKeys) out.push_back(stored(key));
        return out;
    }

    // The policy is "frequent" because the fallback is "important": a policy that got lost on the
    // way would show.
    static json all_on() {
        return json{{"backgroundRunEnabled", true},    {"startWithSystem", true},  {"showNotifications", true},
                    {"agentNotificationPolicy", "frequent"}, {"minimizeToTrayOnClose", true}, {"launchMinimized", true},
                    {"browserBridgeEnabled", true}};
    }

    std::shared_ptr<platform::shell::services::Autostart> autostart;
    // The overrides are members, so they are in force before SetUp runs and last until the fixture
    // is destroyed, after TearDown has stopped the bridge.
    ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
    ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (dir_.path() / "run").c_str()};
    ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").c_str()};
    ScopedEnv owner_{"TOVALO_BROWSER_BRIDGE_OWNER", "1"};
    ScopedEnv no_disable_{"TOVALO_DISABLE_BROWSER_BRIDGE", nullptr};
    ScopedEnv no_host_{"TOVALO_BROWSER_BRIDGE_HOST", nullptr};
    // A runtime folder too deep for a Unix socket address: the bridge cannot start there.
    std::string unbindable_ = (dir_.path() / std::string(120, 'x')).string();
};

TEST_F(BackgroundPrefsTest, StoredRowsReadStrictly) {
    const json fresh = get();
    EXPECT_EQ(fresh, json::parse(R"({"backgroundRunEnabled":false,"startWithSystem":false,"showNotifications":false,
        "agentNotificationPolicy":"important","minimizeToTrayOnClose":false,"launchMinimized":false,
        "browserBridgeEnabled":false})"));
    // The record's fields come in their declared order.
    EXPECT_EQ(call("get_background_prefs_command").json.substr(0, 24), R"({"backgroundRunEnabled":)");

    // Only the exact text "true" counts as on. Capitals, a leading blank and "1" all read as
    // false, without an error. The policy is more lenient: blanks and line ends around it are
    // dropped.
    store(kShowNotificationsKey, "TRUE");
    store(kLaunchMinimizedKey, " true");
    store(kBackgroundRunEnabledKey, "1");
    store(kMinimizeToTrayOnCloseKey, "true");
    store(kAgentNotificationPolicyKey, " frequent\n");
    const json read = get();
    EXPECT_FALSE(read["showNotifications"]);
    EXPECT_FALSE(read["launchMinimized"]);
    EXPECT_FALSE(read["backgroundRunEnabled"]);
    EXPECT_TRUE(read["minimizeToTrayOnClose"]);
    EXPECT_EQ(read["agentNotificationPolicy"], "frequent");

    // Trimming is all the leniency there is: the case must match, and an unknown policy falls back
    // to "important".
    store(kAgentNotificationPolicyKey, "Frequent");
    EXPECT_EQ(get()["agentNotificationPolicy"], "important");
}

TEST_F(BackgroundPrefsTest, SavingStoresNormalFormsAndSwitchesTheBridge) {
    struct Case {
        std::string label;
        json changes; // applied to all_on(); null removes the key
        std::string stored_policy;
        std::string stored_bridge;
    };
    // The cases run in turn on one database and one bridge. The fourth takes a running bridge down
    // only by leaving the switch out, since a missing switch means off.
    const std::vector<Case> cases = {
        {"policy with blanks", {{"agentNotificationPolicy", " frequent "}}, "frequent", "true"},
        {"policy in capitals", {{"agentNotificationPolicy", "Frequent"}}, "important", "true"},
        {"another policy", {{"agentNotificationPolicy", "always"}}, "important", "true"},
        {"no policy, no bridge switch", {{"agentNotificationPolicy", nullptr}, {"browserBridgeEnabled", nullptr}},
         "important", "false"},
        {"bridge off", {{"browserBridgeEnabled", false}}, "frequent", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json prefs = all_on();
        for (const auto& [key, value] : c.changes.items()) {
            // Null in the table of cases stands for a missing key; it is erased here and does not
            // reach the command as null.
            if (value.is_null()) prefs.erase(key);
            else prefs[key] = value;
        }
        auto answer = set(prefs);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
        EXPECT_EQ(stored(kAgentNotificationPolicyKey), c.stored_policy);
        EXPECT_EQ(stored(kBrowserBridgeEnabledKey), c.stored_bridge);
        // The running bridge must agree with the stored switch after each save, not only with the
        // one that was sent.
        EXPECT_EQ(bridge_running(), c.stored_bridge == "true");
        EXPECT_EQ(stored(kLaunchMinimizedKey), "true");
    }
}

TEST_F(BackgroundPrefsTest, ArgumentFormsAndRefusals) {
    // The positional form: six values leave the bridge switch off.
    auto six = set(json::array({true, false, true, "frequent", false, true}));
    ASSERT_TRUE(six.ok) << six.json;
    EXPECT_EQ(stored(kShowNotificationsKey), "true");
    EXPECT_EQ(stored(kBrowserBridgeEnabledKey), "false");
    // The positional save above stored rows. They are removed so that a count of zero after a
    // refusal proves that the refused call wrote nothing.
    for (auto key : kKeys) ASSERT_TRUE(settings->delete_setting(key));
    // The bridge has to run beforehand, or a refusal that stopped it would go unnoticed.
    ASSERT_TRUE(sync_bridge(true));

    struct Refusal {
        std::string label;
        json prefs;
        std::string names;
    };
    json no_launch = all_on();
    no_launch.erase("launchMinimized");
    json wrong_policy = all_on();
    wrong_policy["agentNotificationPolicy"] = 1;
    json text_flag = all_on();
    text_flag["showNotifications"] = "true";
    // Five positional values are one short: six are accepted above because only the last field,
    // the bridge switch, may be left out.
    const std::vector<Refusal> refusals = {
        {"missing required field", no_launch, "missing field `launchMinimized`"},
        {"string for a boolean", text_flag, "expected a boolean"},
        {"number for the policy", wrong_policy, "expected a string"},
        {"five positional values", json::array({true, true, true, "important", true}), "invalid length 5"},
        {"not a record", json("on"), "invalid type"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        auto answer = set(r.prefs);
        EXPECT_FALSE(answer.ok);
        // Refused arguments answer with a plain JSON string, not with an object that has a code
        // and a message.
        const auto text = json::parse(answer.json).get<std::string>();
        EXPECT_NE(text.find("invalid args `prefs` for command `set_background_prefs_command`"), std::string::npos) << text;
        EXPECT_NE(text.find(r.names), std::string::npos) << text;
        EXPECT_EQ(settings_rows(), 0);
        EXPECT_TRUE(bridge_running()) << "refused before the bridge was touched";
    }
}

TEST_F(BackgroundPrefsTest, SuccessRefreshesTheCacheAndStartAtLogin) {
    // The cache starts with the default values, so the values found after the save must have been
    // put there by it.
    ASSERT_TRUE(utils::statics::bg_prefs_init(utils::statics::BgPrefs{}));
    ASSERT_TRUE(set(all_on()).ok);
    const utils::statics::BgPrefs all{true, true, true, true, true};
    EXPECT_EQ(utils::statics::bg_prefs_get(), all);
    EXPECT_TRUE(autostart->is_enabled());

    json off = all_on();
    off["startWithSystem"] = false;
    ASSERT_TRUE(set(off).ok);
    EXPECT_FALSE(utils::statics::bg_prefs_get()->start_with_system);
    EXPECT_FALSE(autostart->is_enabled());
}

TEST_F(BackgroundPrefsTest, AFailedWriteKeepsEarlierRowsAndRestoresTheBridge) {
    ASSERT_TRUE(utils::statics::bg_prefs_init(utils::statics::BgPrefs{}));
    // Both seeded rows come after the policy in the order of saving. The launch row holds "false"
    // while the save sends "true", so a write that went on past the failure would show.
    store(kBrowserBridgeEnabledKey, "true");
    store(kLaunchMinimizedKey, "false");
    // The policy is the fourth key: three rows are written before the refusal and three are not
    // reached.
    refuse_writes_of(kAgentNotificationPolicyKey, "policy row refused");

    struct Case {
        std::string label;
        bool new_bridge;
        bool restore_can_bind;
        std::string answer_ends;
        bool running_after;
    };
    // The first case stops the bridge, fails at the policy row and starts the bridge again. In the
    // second that start fails as well, and the answer joins both errors with a semicolon. In the
    // third the bridge was to stay on.
    const std::vector<Case> cases = {
        {"switched off, then restored", false, true, "policy row refused", true},
        {"switched off, restore fails too", false, false,
         "policy row refused; failed to restore browser bridge runtime: Network error: Failed to start browser bridge "
         "socket '",
         false},
        {"left on", true, true, "policy row refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts the bridge back to running for each case, since the second one ends with it
        // stopped.
        ASSERT_TRUE(sync_bridge(true));
        json prefs = all_on();
        prefs["browserBridgeEnabled"] = c.new_bridge;
        std::optional<ScopedEnv> unbindable;
        // In force only for the call. It is lifted right after, so that the next case can bind its
        // socket in the normal folder.
        if (!c.restore_can_bind) unbindable.emplace("XDG_RUNTIME_DIR", unbindable_.c_str());
        auto answer = set(prefs);
        unbindable.reset();
        ASSERT_FALSE(answer.ok);
        const auto text = json::parse(answer.json).get<std::string>();
        EXPECT_TRUE(text.starts_with("Database error: Failed to set app setting")) << text;
        EXPECT_NE(text.find(c.answer_ends), std::string::npos) << text;
        EXPECT_EQ(bridge_running(), c.running_after);
        EXPECT_EQ(std::filesystem::exists(socket_path()), c.running_after);
        // Traced in the order of kKeys: three rows saved as "true", the policy refused, the tray
        // row not reached, and the seeded "false" and "true" unchanged. The rows saved before the
        // failure are not rolled back.
        EXPECT_EQ(rows(), (std::vector<std::optional<std::string>>{"true", "true", "true", std::nullopt, std::nullopt,
                                                                    "false", "true"}));
        // The cache and the login entry follow the last row, so a failed save leaves both as they
        // were.
        EXPECT_EQ(utils::statics::bg_prefs_get(), utils::statics::BgPrefs{});
        EXPECT_FALSE(autostart->is_enabled());
    }
}

TEST_F(BackgroundPrefsTest, ABridgeThatCannotStartStoresNothing) {
    // The folder name alone has 120 characters, more than the 108 bytes that a Unix socket address
    // holds for its path on Linux.
    ScopedEnv unbindable("XDG_RUNTIME_DIR", unbindable_.c_str());
    auto answer = set(all_on());
    ASSERT_FALSE(answer.ok);
    const auto text = json::parse(answer.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("Network error: Failed to start browser bridge socket '")) << text;
    EXPECT_FALSE(bridge_running());
    // The bridge starts before the first row is written, so its failure ends the save with an
    // empty table.
    EXPECT_EQ(settings_rows(), 0);
}

TEST_F(BackgroundPrefsTest, AnUnreadableBridgeSwitchChangesNothing) {
    ASSERT_TRUE(sync_bridge(true));
    // Without the table the stored bridge switch cannot be read. The save asks for the bridge to
    // go off, so finding it still running shows that the read comes before the switching.
    exec("DROP TABLE app_settings");
    json off = all_on();
    off["browserBridgeEnabled"] = false;
    auto answer = set(off);
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("app_settings"), std::string::npos) << answer.json;
    EXPECT_TRUE(bridge_running());
}

TEST_F(BackgroundPrefsTest, StartUpAndThePreferencesDriveTheBridge) {
    store(kBrowserBridgeEnabledKey, "true");
    app_setup::DeferredSteps steps;
    // Fills in the steps that the program's start-up would run, so the bridge is started here by
    // the same function and not by the fixture's helper.
    app_setup::complete_deferred_steps(steps);
    auto started = await(steps.start_browser_bridge(shell));
    ASSERT_TRUE(started) << started.error().to_string();
    // Two layers: the result says that the step did not fail, the optional inside it that it has a
    // bridge state to report.
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ((**started)["running"], true);
    EXPECT_TRUE(bridge_running());

    // The same bridge that start-up began is now driven by the preferences: off removes its socket
    // file, and on creates it again.
    json off = all_on();
    off["browserBridgeEnabled"] = false;
    ASSERT_TRUE(set(off).ok);
    EXPECT_FALSE(bridge_running());
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    ASSERT_TRUE(set(all_on()).ok);
    EXPECT_TRUE(bridge_running());
    EXPECT_TRUE(std::filesystem::exists(socket_path()));
}

// Once the shutdown has stopped the services, switching the bridge on through
// the settings starts nothing and leaves no socket file behind: the bridge's
// stop for the exit refuses the start, and, as for any bridge that cannot
// start, nothing is stored.
TEST_F(BackgroundPrefsTest, SwitchingTheBridgeOnAfterTheShutdownStartsNothing) {
    // Runs on the global runtime, which the fixture's own helpers use for the bridge too. TearDown
    // takes the resulting shutdown marks back.
    tovalo::testing::run(platform::async::Runtime::global(), setup_handlers::shutdown::shutdown_runtime_services(shell));
    auto answer = set(all_on());
    ASSERT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json).get<std::string>(),
              "Application error: The browser bridge does not start: Tovalo is shutting down.");
    EXPECT_FALSE(bridge_running());
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    EXPECT_EQ(settings_rows(), 0);
}

} // namespace
} // namespace tovalo::commands::settings
