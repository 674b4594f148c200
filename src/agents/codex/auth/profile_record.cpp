/*
 * Turns a stored profile row into the record that is shown, and that record into JSON. `from_row`
 * derives the sign-in mode, the sign-in flag and the fallback label from one status test, so they
 * cannot disagree; the active mark, delete permission and session count come from the caller. The
 * list overload of `to_ordered_json` relies on the single-record one, so both give a profile the
 * same shape.
 */
#include "agents/codex/auth/service.hpp"

#include "db_utils/settings_repository.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::auth {

namespace {
constexpr std::string_view kCodexProfileRecordAuthenticatedStatus = "authenticated";
} // namespace


CodexAuthProfile CodexAuthProfile::from_row(const db_utils::CodexProfile& row, bool is_active_agent_chat,
                                            bool can_delete, std::int64_t owned_session_link_count) {
    // Only this exact status counts as signed in; a row in another state keeps its account fields
    // but gets no `auth_mode`.
    const bool signed_in = row.status == kCodexProfileRecordAuthenticatedStatus;
    CodexAuthProfile profile;
    profile.profile_id = row.profile_id;
    profile.label = codex_profile_label(row.display_name, row.account_email, signed_in);
    if (signed_in) profile.auth_mode = "chatgpt";
    profile.account_id = row.account_id;
    profile.email = row.account_email;
    profile.name = row.display_name;
    profile.plan_type = row.account_plan_type;
    profile.workspace_name = row.workspace_name;
    profile.workspace_kind = row.workspace_kind;
    profile.is_authenticated = signed_in;
    profile.is_active_agent_chat = is_active_agent_chat;
    profile.can_delete = can_delete;
    profile.owned_session_link_count = owned_session_link_count;
    // `error_message` is left unset, so a record made here is written with a null `errorMessage`.
    return profile;
}

namespace {
// Null stands for an absent value only; an empty string stays `""`.
nlohmann::ordered_json codex_profile_optional_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}
} // namespace

nlohmann::ordered_json to_ordered_json(const CodexAuthProfile& profile) {
    // An ordered object keeps its members as inserted, so the order of the assignments below is
    // the order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["profileId"] = profile.profile_id;
    out["label"] = profile.label;
    out["authMode"] = codex_profile_optional_json(profile.auth_mode);
    out["accountId"] = codex_profile_optional_json(profile.account_id);
    out["email"] = codex_profile_optional_json(profile.email);
    out["name"] = codex_profile_optional_json(profile.name);
    out["planType"] = codex_profile_optional_json(profile.plan_type);
    out["workspaceName"] = codex_profile_optional_json(profile.workspace_name);
    out["workspaceKind"] = codex_profile_optional_json(profile.workspace_kind);
    out["isAuthenticated"] = profile.is_authenticated;
    out["isActiveAgentChat"] = profile.is_active_agent_chat;
    out["canDelete"] = profile.can_delete;
    out["ownedSessionLinkCount"] = profile.owned_session_link_count;
    out["errorMessage"] = codex_profile_optional_json(profile.error_message);
    return out;
}

nlohmann::ordered_json to_ordered_json(const std::vector<CodexAuthProfile>& profiles) {
    // Starting from an array makes an empty list come out as `[]`; a default-constructed value
    // would be `null`.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& profile : profiles) out.push_back(to_ordered_json(profile));
    return out;
}

} // namespace tovalo::agents::codex::auth
