// The notifications the actor reads by name before the turn table: thread
// settings, a thread's end, and a finished sign-in.
#pragma once

#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::agents::codex::app_server::notifications::settings {

// A thread's model, effort and access as the app-server reports them.
struct CodexAppServerEffectiveThreadSettings {
    std::string model;
    std::optional<std::string> effort;
    // Set exactly for ":danger-full-access" with the approval policy "never".
    bool auto_accept = false;
    std::optional<runtime::ChatAccessMode> access_mode; // none for an unknown profile
    bool operator==(const CodexAppServerEffectiveThreadSettings&) const = default;
};

// `effort_member` is "effort" in notifications, "reasoningEffort" in the
// replies that open a thread. None when anything required is unusable.
std::optional<CodexAppServerEffectiveThreadSettings> parse_effective_thread_settings(const nlohmann::json& settings,
                                                                                     std::string_view effort_member);

struct NotSettingsNotification {
    bool operator==(const NotSettingsNotification&) const = default;
};
struct MalformedWithoutThread {
    bool operator==(const MalformedWithoutThread&) const = default;
};
struct MalformedWithThread {
    std::string thread_id;
    bool operator==(const MalformedWithThread&) const = default;
};
struct ValidThreadSettings {
    std::string thread_id;
    CodexAppServerEffectiveThreadSettings settings;
    bool operator==(const ValidThreadSettings&) const = default;
};
using ThreadSettingsNotification =
    std::variant<NotSettingsNotification, MalformedWithoutThread, MalformedWithThread, ValidThreadSettings>;

// "thread/settings/updated" only; the thread id is trimmed.
ThreadSettingsNotification parse_thread_settings_notification(const nlohmann::json& message);

// The trimmed "threadId" of "thread/closed" or "thread/deleted".
std::optional<std::string> lifecycle_notification_thread_id(const nlohmann::json& message);

struct CodexAppServerLoginCompletion {
    std::optional<std::string> login_id;
    bool success = false;
    std::optional<std::string> error;
    bool operator==(const CodexAppServerLoginCompletion&) const = default;
};

// "account/login/completed" with a boolean "success"; none otherwise.
std::optional<CodexAppServerLoginCompletion> parse_account_login_completion(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::notifications::settings
