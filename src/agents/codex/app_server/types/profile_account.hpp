// The account snapshot of one Codex profile, as its app-server reports it.
#pragma once

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::types::profile_account {

struct CodexAppServerProfileAccount {
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
    std::optional<std::string> user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> selected_workspace_account_id;
    std::optional<std::string> workspace_name;
    std::optional<std::string> workspace_kind;
    bool operator==(const CodexAppServerProfileAccount&) const = default;
};

} // namespace tovalo::agents::codex::app_server::types::profile_account
