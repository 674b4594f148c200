#include "commands/settings/background_prefs.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/services/autostart.hpp"
#include "runtime/statics.hpp"
#include "services/browser/lifecycle/runtime_sync.hpp"
#include "settings_fixture.hpp"

#include <mutex>
#include <set>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;

// The browser bridge as the preferences see it: on or off, with starts or
// stops that fail on request.
class ScriptedBridge final : public services::browser::lifecycle::BridgeRuntimeControl {
public:
    platform::async::Task<Result<void>> sync(bool wanted) override {
        std::lock_guard lock(mutex);
        const std::size_t call = calls.size();
        calls.push_back(wanted);
        if (failing_calls.contains(call)) co_return Err(AppError::io_error(fmt::format("bridge call {} failed", call)));
        running = wanted;
        co_return Result<void>{};
    }
    std::mutex mutex;
    std::vector<bool> calls;
    std::set<std::size_t> failing_calls;
    bool running = false;
};

const std::vector<std::string_view> kKeys{kBackgroundRunEnabledKey, kStartWithSystemKey,     kShowNotificationsKey,
                                          kAgentNotificationPolicyKey, kMinimizeToTrayOnCloseKey, kLaunchMinimizedKey,
                                          kBrowserBridgeEnabledKey};

class BackgroundPrefsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        runtime::reset_bg_prefs_for_tests();
        shell->manage<services::browser::lifecycle::BridgeRuntimeControl>(bridge);
        autostart = std::make_shared<platform::shell::services::Autostart>(dir_.path() / "autostart", "app.tovalo.test",
                                                                          "Tovalo", "/usr/bin/tovalo");
        shell->manage<platform::shell::services::Autostart>(autostart);
    }
    void TearDown() override {
        runtime::reset_bg_prefs_for_tests();
        SettingsCommandsTest::TearDown();
    }

    json get() {
        auto answer = call("get_background_prefs_command");
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    platform::shell::IpcAnswer set(const json& prefs) {
        return call("set_background_prefs_command", json{{"prefs", prefs}}.dump());
    }
    std::int64_t settings_rows() {
        return count("SELECT COUNT(*) FROM app_settings WHERE key IN ('background_run_enabled', 'start_with_system', "
                     "'show_notifications', 'agent_notification_policy', 'minimize_to_tray_on_close', "
                     "'launch_minimized', 'browser_bridge_enabled')");
    }
    std::vector<std::optional<std::string>> rows() const {
        std::vector<std::optional<std::string>> out;
        for (auto key : kKeys) out.push_back(stored(key));
        return out;
    }

    static json all_on() {
        return json{{"backgroundRunEnabled", true},    {"startWithSystem", true},  {"showNotifications", true},
                    {"agentNotificationPolicy", "frequent"}, {"minimizeToTrayOnClose", true}, {"launchMinimized", true},
                    {"browserBridgeEnabled", true}};
    }

    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    std::shared_ptr<platform::shell::services::Autostart> autostart;
};

TEST_F(BackgroundPrefsTest, StoredRowsReadStrictly) {
    const json fresh = get();
    EXPECT_EQ(fresh, json::parse(R"({"backgroundRunEnabled":false,"startWithSystem":false,"showNotifications":false,
        "agentNotificationPolicy":"important","minimizeToTrayOnClose":false,"launchMinimized":false,
        "browserBridgeEnabled":false})"));
    // The record's fields come in their declared order.
    EXPECT_EQ(call("get_background_prefs_command").json.substr(0, 24), R"({"backgroundRunEnabled":)");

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
            if (value.is_null()) prefs.erase(key);
            else prefs[key] = value;
        }
        auto answer = set(prefs);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
        EXPECT_EQ(stored(kAgentNotificationPolicyKey), c.stored_policy);
        EXPECT_EQ(stored(kBrowserBridgeEnabledKey), c.stored_bridge);
        EXPECT_EQ(bridge->running, c.stored_bridge == "true");
        EXPECT_EQ(stored(kLaunchMinimizedKey), "true");
    }
}

TEST_F(BackgroundPrefsTest, ArgumentFormsAndRefusals) {
    // The positional form: six values leave the bridge switch off.
    auto six = set(json::array({true, false, true, "frequent", false, true}));
    ASSERT_TRUE(six.ok) << six.json;
    EXPECT_EQ(stored(kShowNotificationsKey), "true");
    EXPECT_EQ(stored(kBrowserBridgeEnabledKey), "false");
    for (auto key : kKeys) ASSERT_TRUE(settings->delete_setting(key));
    bridge->calls.clear();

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
        const auto text = json::parse(answer.json).get<std::string>();
        EXPECT_NE(text.find("invalid args `prefs` for command `set_background_prefs_command`"), std::string::npos) << text;
        EXPECT_NE(text.find(r.names), std::string::npos) << text;
        EXPECT_EQ(settings_rows(), 0);
        EXPECT_TRUE(bridge->calls.empty());
    }
}

TEST_F(BackgroundPrefsTest, SuccessRefreshesTheCacheAndStartAtLogin) {
    ASSERT_TRUE(runtime::bg_prefs_init(runtime::BgPrefs{}));
    ASSERT_TRUE(set(all_on()).ok);
    const runtime::BgPrefs all{true, true, true, true, true};
    EXPECT_EQ(runtime::bg_prefs_get(), all);
    EXPECT_TRUE(autostart->is_enabled());

    json off = all_on();
    off["startWithSystem"] = false;
    ASSERT_TRUE(set(off).ok);
    EXPECT_FALSE(runtime::bg_prefs_get()->start_with_system);
    EXPECT_FALSE(autostart->is_enabled());
}

TEST_F(BackgroundPrefsTest, AFailedWriteKeepsEarlierRowsAndRestoresTheBridge) {
    ASSERT_TRUE(runtime::bg_prefs_init(runtime::BgPrefs{}));
    store(kBrowserBridgeEnabledKey, "true");
    store(kLaunchMinimizedKey, "false");
    bridge->running = true;
    refuse_writes_of(kAgentNotificationPolicyKey, "policy row refused");

    struct Case {
        std::string label;
        bool new_bridge;
        std::set<std::size_t> failing_calls;
        std::string answer_starts;
        std::string answer_ends;
    };
    const std::vector<Case> cases = {
        {"restore succeeds", false, {}, "Database error: Failed to set app setting", "policy row refused"},
        {"restore fails too", false, {1}, "Database error: Failed to set app setting",
         "policy row refused; failed to restore browser bridge runtime: IO error: bridge call 1 failed"},
        {"bridge stays on", true, {}, "Database error: Failed to set app setting", "policy row refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bridge->calls.clear();
        bridge->failing_calls = c.failing_calls;
        bridge->running = true;
        json prefs = all_on();
        prefs["browserBridgeEnabled"] = c.new_bridge;
        auto answer = set(prefs);
        ASSERT_FALSE(answer.ok);
        const auto text = json::parse(answer.json).get<std::string>();
        EXPECT_TRUE(text.starts_with(c.answer_starts)) << text;
        EXPECT_TRUE(text.ends_with(c.answer_ends)) << text;
        // The bridge went to the new state, then back to the stored one.
        EXPECT_EQ(bridge->calls, (std::vector<bool>{c.new_bridge, true}));
        EXPECT_EQ(bridge->running, c.failing_calls.empty() || c.new_bridge);
        EXPECT_EQ(rows(), (std::vector<std::optional<std::string>>{"true", "true", "true", std::nullopt, std::nullopt,
                                                                    "false", "true"}));
        EXPECT_EQ(runtime::bg_prefs_get(), runtime::BgPrefs{});
        EXPECT_FALSE(autostart->is_enabled());
    }
}

TEST_F(BackgroundPrefsTest, ABridgeThatCannotStartStoresNothing) {
    bridge->failing_calls = {0};
    auto answer = set(all_on());
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json("IO error: bridge call 0 failed").dump());
    EXPECT_EQ(bridge->calls, std::vector<bool>{true});
    EXPECT_EQ(settings_rows(), 0);
}

TEST_F(BackgroundPrefsTest, AnUnreadableBridgeSwitchChangesNothing) {
    exec("DROP TABLE app_settings");
    auto answer = set(all_on());
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("app_settings"), std::string::npos) << answer.json;
    EXPECT_TRUE(bridge->calls.empty());
}

} // namespace
} // namespace tovalo::commands::settings
