/*
 * Turns the app-server's JSON answers into account and model records, and asks it for the model
 * catalog. Optional text goes through one reader that trims it and treats blank or non-string
 * values as absent, so no blank text is copied into a record. The account record starts from the
 * account answer and is filled up from the selected session, while the catalog request converts
 * its entries one by one and keeps those that pass.
 */
#include "agents/codex/app_server/client/session/account.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

using json = nlohmann::json;
using json_members::member;

namespace client::session::account {

namespace {

std::optional<std::string> non_empty_member(const json& object, const char* name) {
    const json* value = member(object, name);
    return value ? non_empty_string(*value) : std::nullopt;
}

// Prefers the session named by activeSessionId and falls back to the first one flagged isActive
// when that id is absent, blank or matches nothing. With id "s2", a list of s1 flagged active and
// s2 gives s2. The result points into the given answer, so it must not outlive it.
const json* selected_session(const json& sessions_answer) {
    const json* sessions = member(sessions_answer, "sessions");
    if (!sessions || !sessions->is_array()) return nullptr;
    if (auto active_id = non_empty_member(sessions_answer, "activeSessionId")) {
        for (const json& session : *sessions) {
            const std::string* id = json_members::string_member(session, "sessionId");
            if (id && *id == *active_id) return &session;
        }
    }
    for (const json& session : *sessions) {
        const json* active = member(session, "isActive");
        if (active && active->is_boolean() && active->get<bool>()) return &session;
    }
    return nullptr;
}

} // namespace

std::optional<std::string> non_empty_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto trimmed = utils::text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<CodexAppServerProfileAccount> profile_account_from_responses(
    const json& account_answer, const std::optional<json>& sessions_answer) {
    const json* account = member(account_answer, "account");
    if (!account || account->is_null()) return std::nullopt;
    const std::string* type = json_members::string_member(*account, "type");
    if (!type || *type != "chatgpt") return std::nullopt;

    CodexAppServerProfileAccount out;
    out.email = non_empty_member(*account, "email");
    out.plan_type = non_empty_member(*account, "planType");
    // From here on a missing piece ends the reading but not the result: what was gathered so far
    // is returned.
    if (!sessions_answer) return out;
    const json* session = selected_session(*sessions_answer);
    if (!session) return out;
    // The account's own email wins; the session only fills a gap.
    if (!out.email) out.email = non_empty_member(*session, "email");
    out.user_id = non_empty_member(*session, "userId");
    out.display_name = non_empty_member(*session, "displayName");
    out.selected_workspace_account_id = non_empty_member(*session, "selectedWorkspaceAccountId");
    if (!out.selected_workspace_account_id) return out;
    const json* workspaces = member(*session, "workspaces");
    if (!workspaces || !workspaces->is_array()) return out;
    // If no workspace carries the selected id, the id stays set while name and kind are left
    // unset.
    for (const json& workspace : *workspaces) {
        const std::string* account_id = json_members::string_member(workspace, "accountId");
        if (!account_id || *account_id != *out.selected_workspace_account_id) continue;
        out.workspace_name = non_empty_member(workspace, "name");
        out.workspace_kind = non_empty_member(workspace, "kind");
        break;
    }
    return out;
}

std::optional<runtime::ChatModelOption> model_option_from_value(const json& entry) {
    runtime::ChatModelOption option;
    // A "model" of the wrong type is a broken entry, not a reason to use "id".
    const json* model = member(entry, "model");
    if (!model) model = member(entry, "id");
    auto name = model ? non_empty_string(*model) : std::nullopt;
    if (!name) return std::nullopt;
    option.model = std::move(*name);

    const json* efforts = member(entry, "supportedReasoningEfforts");
    if (!efforts || !efforts->is_array()) return std::nullopt;
    // One effort without readable text rejects the whole model rather than shortening its list; an
    // empty array passes and gives a model with no efforts.
    for (const json& effort : *efforts) {
        auto text = non_empty_member(effort, "reasoningEffort");
        if (!text) return std::nullopt;
        option.supported_reasoning_efforts.push_back(std::move(*text));
    }
    // Required, but not compared with the list above.
    option.default_reasoning_effort = non_empty_member(entry, "defaultReasoningEffort");
    if (!option.default_reasoning_effort) return std::nullopt;

    // A missing or non-boolean flag means false and does not reject the entry.
    const json* is_default = member(entry, "isDefault");
    option.is_default = is_default && is_default->is_boolean() && is_default->get<bool>();
    option.display_name = non_empty_member(entry, "displayName");
    option.description = non_empty_member(entry, "description");
    return option;
}

} // namespace client::session::account

platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> CodexAppServerClient::list_models() {
    json params = json::object();
    params["includeHidden"] = false;
    auto answer = co_await request("model/list", std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    std::vector<runtime::ChatModelOption> out;
    const json* data = member(*answer, "data");
    // A failed request is an error, but an answer without a data array is an empty list. Below,
    // order is kept and rejected entries vanish silently: three entries with the second lacking
    // its efforts give two models.
    if (!data || !data->is_array()) co_return out;
    for (const json& entry : *data) {
        if (auto option = client::session::account::model_option_from_value(entry)) out.push_back(std::move(*option));
    }
    co_return out;
}

} // namespace tovalo::agents::codex::app_server
