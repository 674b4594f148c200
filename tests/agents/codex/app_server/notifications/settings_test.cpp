// The notifications read by name: thread settings, a thread's end and a
// finished sign-in.
#include "agents/codex/app_server/notifications/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tovalo::agents::codex::app_server::notifications::settings {
namespace {

using json = nlohmann::json;
using runtime::ChatAccessMode;

// The least that still parses: the absent case below reads it without an effort or a profile.
// Tests add or replace single members on it, and the blanks around gpt mean that an accepted parse
// also shows the model being trimmed.
json base_settings() { return json{{"approvalPolicy", "on-request"}, {"model", " gpt "}}; }

TEST(EffectiveThreadSettings, PermissionProfilesAndPolicies) {
    struct Case {
        json profile;
        const char* policy;
        // nullopt here does not mean a failed parse. The settings are still accepted, but their
        // profile and policy match no known access mode.
        std::optional<ChatAccessMode> mode;
        bool auto_accept;
    };
    // The mode comes from profile and policy together: full access with "never" is Unrestricted,
    // with "on-request" it is FullAccess. In this table auto_accept is true just for full access
    // with "never"; ":workspace" with "never" gives FullAuto and leaves it false. The padded row
    // shows both strings being trimmed before they are compared.
    const std::vector<Case> cases = {
        {{{"id", ":danger-full-access"}}, "never", ChatAccessMode::Unrestricted, true},
        {{{"id", " :danger-full-access "}}, " never ", ChatAccessMode::Unrestricted, true},
        {{{"id", ":danger-full-access"}}, "on-request", ChatAccessMode::FullAccess, false},
        {{{"id", ":workspace"}}, "never", ChatAccessMode::FullAuto, false},
        {{{"id", ":read-only"}}, "on-request", ChatAccessMode::ReadOnly, false},
        {{{"id", ":custom"}}, "never", std::nullopt, false},
        {nullptr, "never", std::nullopt, false},
    };
    for (const auto& c : cases) {
        json settings = base_settings();
        settings["approvalPolicy"] = c.policy;
        // The nullptr row stores an explicit JSON null here, which is a different input from the
        // missing member read after the loop. Both must give no mode.
        settings["activePermissionProfile"] = c.profile;
        auto parsed = parse_effective_thread_settings(settings, "effort");
        ASSERT_TRUE(parsed) << c.profile;
        EXPECT_EQ(parsed->access_mode, c.mode) << c.profile << " " << c.policy;
        EXPECT_EQ(parsed->auto_accept, c.auto_accept) << c.profile << " " << c.policy;
        EXPECT_EQ(parsed->model, "gpt");
    }
    auto absent = parse_effective_thread_settings(base_settings(), "effort");
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, (CodexAppServerEffectiveThreadSettings{"gpt", std::nullopt, false, std::nullopt}));
}

TEST(EffectiveThreadSettings, WhatRejectsTheWhole) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    // Each row changes one member of settings that would otherwise parse, so the verdict belongs
    // to that member. Null effort counts as not given, whereas a blank or numeric one rejects
    // everything. Null is no excuse for approvalPolicy, and a profile that is present and not null
    // must be an object with a non-blank id.
    const std::vector<Case> cases = {
        {"effort", "", false},
        {"effort", "   ", false},
        {"effort", 3, false},
        {"effort", nullptr, true},
        {"effort", " high ", true},
        {"approvalPolicy", " ", false},
        {"approvalPolicy", nullptr, false},
        {"model", "", false},
        {"model", 1, false},
        {"activePermissionProfile", json::object(), false},
        {"activePermissionProfile", {{"id", "  "}}, false},
        {"activePermissionProfile", "x", false},
    };
    for (const auto& c : cases) {
        json settings = base_settings();
        settings[c.key] = c.value;
        EXPECT_EQ(parse_effective_thread_settings(settings, "effort").has_value(), c.accepted) << c.key << " " << c.value;
    }
    // Both effort names are present. Had the parser looked at "effort" as well, its empty string
    // would have rejected the whole, as in the table above, and there would be no value to
    // dereference.
    json with_effort = base_settings();
    with_effort["reasoningEffort"] = " high ";
    with_effort["effort"] = "";
    // Only the named member counts.
    EXPECT_EQ(parse_effective_thread_settings(with_effort, "reasoningEffort")->effort, "high");
}

TEST(ThreadSettingsNotification, Outcomes) {
    auto message = [](json params) { return json{{"method", "thread/settings/updated"}, {"params", std::move(params)}}; };
    json valid_settings = base_settings();
    valid_settings["effort"] = "low";
    // The method lacks the final "d" of "updated". A different method is told apart from a
    // malformed message of the right method, which the next checks cover.
    EXPECT_EQ(parse_thread_settings_notification(json{{"method", "thread/settings/update"}}),
              ThreadSettingsNotification(NotSettingsNotification{}));
    EXPECT_EQ(parse_thread_settings_notification(json{{"method", "thread/settings/updated"}}),
              ThreadSettingsNotification(MalformedWithoutThread{}));
    // The settings are valid, but a blank thread id leaves no thread to report, so the result is
    // the one for missing params.
    EXPECT_EQ(parse_thread_settings_notification(message({{"threadId", "  "}, {"threadSettings", valid_settings}})),
              ThreadSettingsNotification(MalformedWithoutThread{}));
    // Once the id is readable, a failure keeps it, trimmed from " t " to "t". Missing settings and
    // the incomplete ones in the next check, which have a model but no approvalPolicy, end the
    // same way.
    EXPECT_EQ(parse_thread_settings_notification(message({{"threadId", " t "}})),
              ThreadSettingsNotification(MalformedWithThread{"t"}));
    EXPECT_EQ(parse_thread_settings_notification(message({{"threadId", "t"}, {"threadSettings", {{"model", "m"}}}})),
              ThreadSettingsNotification(MalformedWithThread{"t"}));
    EXPECT_EQ(parse_thread_settings_notification(message({{"threadId", " t "}, {"threadSettings", valid_settings}})),
              ThreadSettingsNotification(
                  ValidThreadSettings{"t", CodexAppServerEffectiveThreadSettings{"gpt", "low", false, std::nullopt}}));
}

TEST(LifecycleNotificationThreadId, OnlyClosedAndDeletedWithAThread) {
    // The thread id is taken as json rather than as a string, so that the number 3 can be sent in
    // its place.
    auto message = [](const char* method, json thread_id) {
        return json{{"method", method}, {"params", {{"threadId", std::move(thread_id)}}}};
    };
    EXPECT_EQ(lifecycle_notification_thread_id(message("thread/closed", " t ")), "t");
    EXPECT_EQ(lifecycle_notification_thread_id(message("thread/deleted", "t")), "t");
    EXPECT_EQ(lifecycle_notification_thread_id(message("thread/deleted", "  ")), std::nullopt);
    EXPECT_EQ(lifecycle_notification_thread_id(message("thread/deleted", 3)), std::nullopt);
    EXPECT_EQ(lifecycle_notification_thread_id(message("thread/started", "t")), std::nullopt);
    EXPECT_EQ(lifecycle_notification_thread_id(json{{"method", "thread/closed"}}), std::nullopt);
}

TEST(AccountLoginCompletion, NeedsABooleanSuccess) {
    auto message = [](json params) { return json{{"method", "account/login/completed"}, {"params", std::move(params)}}; };
    // A wrongly typed optional member is dropped without failing the message: the error 5 here and
    // the loginId 1 in the next check both become nullopt. success is stricter, since the string
    // "true" is not converted and yields no completion at all.
    EXPECT_EQ(parse_account_login_completion(message({{"success", true}, {"loginId", "l"}, {"error", 5}})),
              (CodexAppServerLoginCompletion{"l", true, std::nullopt}));
    EXPECT_EQ(parse_account_login_completion(message({{"success", false}, {"loginId", 1}, {"error", "denied"}})),
              (CodexAppServerLoginCompletion{std::nullopt, false, "denied"}));
    EXPECT_EQ(parse_account_login_completion(message({{"success", "true"}})), std::nullopt);
    EXPECT_EQ(parse_account_login_completion(json{{"method", "account/login/completed"}}), std::nullopt);
    EXPECT_EQ(parse_account_login_completion(json{{"method", "account/login/started"}, {"params", {{"success", true}}}}),
              std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::notifications::settings
