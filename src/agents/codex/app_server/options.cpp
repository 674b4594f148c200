/*
 * Fills JSON request params for starting or resuming a thread, starting a turn and updating thread
 * settings. Small helpers each write one group of members into the object the caller passes, and
 * the functions for each request combine the groups it takes. A choice that was not given leaves
 * its member out instead of sending an empty value.
 */
#include "agents/codex/app_server/options.hpp"

#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::options {

using json = nlohmann::json;
using runtime::ChatAccessMode;

namespace {

void set_present(json& params, const char* key, const std::optional<std::string>& text) {
    // A missing or blank text leaves params untouched, so a value already under the key stays.
    if (!text || utils::text::is_blank(*text)) return;
    params[key] = std::string(utils::text::trim(*text));
}

// Ephemeral threads never write and never ask.
void apply_ephemeral_or_access(json& params, const CodexAppServerRequestOptions& options) {
    // An ephemeral request does not look at access_mode: even Unrestricted is sent as ":read-only"
    // with "never".
    if (options.ephemeral) {
        params["permissions"] = ":read-only";
        params["approvalPolicy"] = "never";
    } else {
        apply_access_mode_options(params, options.access_mode);
    }
}

void set_exact_history(json& params, const CodexAppServerRequestOptions& options) {
    // The history sources travel only together with a path. Without a usable path they are left
    // out, even when the list has entries.
    if (!options.path || utils::text::is_blank(*options.path)) return;
    params["path"] = std::string(utils::text::trim(*options.path));
    params["historySources"] = history_sources_json(options.history_sources);
}

} // namespace

json history_sources_json(const std::vector<db_utils::CodexHistorySource>& sources) {
    // Starting from an array makes an empty list come out as [] and not as null.
    json out = json::array();
    for (const auto& source : sources) out.push_back(json{{"rolloutId", source.thread_id}, {"path", source.rollout_path}});
    return out;
}

void apply_cwd_and_model_options(json& params, const CodexAppServerRequestOptions& options) {
    set_present(params, "cwd", options.cwd);
    set_present(params, "model", options.model);
}

void apply_access_mode_options(json& params, ChatAccessMode mode) {
    switch (mode) {
    // Unrestricted and FullAccess send the same permissions and differ only in the policy.
    // Unrestricted returns early to keep "never"; the other modes break out of the switch and get
    // "on-request" below it.
    case ChatAccessMode::Unrestricted:
        params["permissions"] = ":danger-full-access";
        params["approvalPolicy"] = "never";
        return;
    case ChatAccessMode::FullAccess: params["permissions"] = ":danger-full-access"; break;
    case ChatAccessMode::FullAuto: params["permissions"] = ":workspace"; break;
    case ChatAccessMode::ReadOnly: params["permissions"] = ":read-only"; break;
    }
    params["approvalPolicy"] = "on-request";
}

void apply_developer_instructions(json& params, const CodexAppServerRequestOptions& options) {
    set_present(params, "developerInstructions", options.developer_instructions);
}

void apply_thread_start_options(json& params, const CodexAppServerRequestOptions& options) {
    // Effort and service tier are not written here; apply_turn_options adds them to the turn's own
    // params.
    apply_cwd_and_model_options(params, options);
    if (options.ephemeral) params["ephemeral"] = true;
    apply_developer_instructions(params, options);
    if (!options.dynamic_tools.empty()) params["dynamicTools"] = json(options.dynamic_tools);
    apply_ephemeral_or_access(params, options);
}

void apply_thread_resume_options(json& params, const CodexAppServerRequestOptions& options) {
    set_present(params, "cwd", options.cwd);
    set_exact_history(params, options);
    apply_developer_instructions(params, options);
}

void apply_turn_options(json& params, const CodexAppServerRequestOptions& options) {
    apply_cwd_and_model_options(params, options);
    set_present(params, "effort", options.effort);
    // The outer optional decides whether the member is sent, the inner one what it holds: not
    // given leaves the key out, given as none writes null, and a name is written as a string.
    if (options.service_tier) params["serviceTier"] = *options.service_tier ? json(**options.service_tier) : json();
    apply_ephemeral_or_access(params, options);
}

json thread_settings_update_params(const std::string& thread_id, const CodexAppServerThreadSettingsUpdate& update) {
    json params = json::object();
    params["threadId"] = thread_id;
    set_present(params, "model", update.model);
    set_present(params, "effort", update.effort);
    // An access mode sets permissions and approval policy as a pair; without one, neither is
    // mentioned in the update.
    if (update.access_mode) apply_access_mode_options(params, *update.access_mode);
    return params;
}

} // namespace tovalo::agents::codex::app_server::options
