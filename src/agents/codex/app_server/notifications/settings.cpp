/*
 * Turns raw app-server messages into typed records for thread settings, a thread's end and a
 * finished sign-in. Each notification parser compares the method name first, so a message of
 * another kind ends there, and only then looks into the params. The settings object goes through
 * one parser that can serve thread-opening replies too, since the name of the effort member is
 * passed in. No state is kept between calls, and a wrong shape shows in the return value.
 */
#include "agents/codex/app_server/notifications/settings.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::notifications::settings {

using json_members::member;
using json_members::optional_string_member;
using json_members::string_member;

namespace {

// A string that is not blank, trimmed.
std::optional<std::string> present_text(const nlohmann::json& object, const char* name) {
    const std::string* text = string_member(object, name);
    if (!text || utils::text::is_blank(*text)) return std::nullopt;
    return std::string(utils::text::trim(*text));
}

bool is_method(const nlohmann::json& message, std::string_view name) {
    const std::string* method = string_member(message, "method");
    return method && *method == name;
}

// Gives a reference into the message, or to a static null value when there are no params, so the
// result must not outlive the message.
const nlohmann::json& params_of(const nlohmann::json& message) {
    static const nlohmann::json kNoParams;
    const nlohmann::json* params = member(message, "params");
    return params ? *params : kNoParams;
}

} // namespace

std::optional<CodexAppServerEffectiveThreadSettings> parse_effective_thread_settings(const nlohmann::json& settings,
                                                                                     std::string_view effort_member) {
    auto policy = present_text(settings, "approvalPolicy");
    auto model = present_text(settings, "model");
    // The approval policy is required even though only one profile below looks at it.
    if (!policy || !model) return std::nullopt;
    CodexAppServerEffectiveThreadSettings out;
    out.model = std::move(*model);
    const std::string effort_key(effort_member);
    // An absent or null effort means that none was reported. One that is present but blank or not
    // a string makes the whole settings unusable, so it is not mistaken for no effort.
    if (const nlohmann::json* effort = member(settings, effort_key.c_str()); effort && !effort->is_null()) {
        out.effort = present_text(settings, effort_key.c_str());
        if (!out.effort) return std::nullopt;
    }
    if (const nlohmann::json* profile = member(settings, "activePermissionProfile"); profile && !profile->is_null()) {
        auto id = present_text(*profile, "id");
        if (!id) return std::nullopt;
        // The comparison uses the trimmed id. An id that matches none of the three leaves
        // access_mode empty, while a profile without a usable id has already failed above.
        if (*id == ":workspace") {
            out.access_mode = runtime::ChatAccessMode::FullAuto;
        } else if (*id == ":read-only") {
            out.access_mode = runtime::ChatAccessMode::ReadOnly;
        } else if (*id == ":danger-full-access") {
            // The policy "never" gives auto_accept true and Unrestricted; "on-request" gives false
            // and FullAccess.
            out.auto_accept = *policy == "never";
            out.access_mode = out.auto_accept ? runtime::ChatAccessMode::Unrestricted : runtime::ChatAccessMode::FullAccess;
        }
    }
    return out;
}

ThreadSettingsNotification parse_thread_settings_notification(const nlohmann::json& message) {
    if (!is_method(message, "thread/settings/updated")) return NotSettingsNotification{};
    const nlohmann::json* params = member(message, "params");
    if (!params) return MalformedWithoutThread{};
    auto thread_id = present_text(*params, "threadId");
    if (!thread_id) return MalformedWithoutThread{};
    const nlohmann::json* settings = member(*params, "threadSettings");
    // From here on the thread is known, so a failure carries its id and can be tied to that
    // thread.
    if (!settings) return MalformedWithThread{std::move(*thread_id)};
    auto parsed = parse_effective_thread_settings(*settings, "effort");
    if (!parsed) return MalformedWithThread{std::move(*thread_id)};
    return ValidThreadSettings{std::move(*thread_id), std::move(*parsed)};
}

std::optional<std::string> lifecycle_notification_thread_id(const nlohmann::json& message) {
    if (!is_method(message, "thread/deleted") && !is_method(message, "thread/closed")) return std::nullopt;
    return present_text(params_of(message), "threadId");
}

std::optional<CodexAppServerLoginCompletion> parse_account_login_completion(const nlohmann::json& message) {
    if (!is_method(message, "account/login/completed")) return std::nullopt;
    const nlohmann::json* params = member(message, "params");
    if (!params) return std::nullopt;
    const nlohmann::json* success = member(*params, "success");
    // A "success" of another type, such as the text "true", gives no completion instead of a
    // guessed outcome.
    if (!success || !success->is_boolean()) return std::nullopt;
    return CodexAppServerLoginCompletion{optional_string_member(*params, "loginId"), success->get<bool>(),
                                         optional_string_member(*params, "error")};
}

} // namespace tovalo::agents::codex::app_server::notifications::settings
