// The Claude account settings shared by the account commands of the
// interface and the remote API: the account list, the switch of the active
// account, the refresh after a sign-in or sign-out, and the action argument
// of "claude_auth".
#pragma once

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::agent_settings {

// Every account, the default one first, then the added ones oldest first;
// exactly one is active.
struct ClaudeAccounts {
    std::vector<agents::claude::runtime::accounts::snapshot::ClaudeAccount> accounts;
    bool operator==(const ClaudeAccounts&) const = default;
};

// {"accounts": [...]}, each account with all its members.
nlohmann::ordered_json to_ordered_json(const ClaudeAccounts& accounts);
std::string to_json_text(const ClaudeAccounts& accounts);
nlohmann::json to_json_value(const ClaudeAccounts& accounts);

enum class ClaudeAuthAction { Status, Login, Cancel, Logout };

std::string_view wire_name(ClaudeAuthAction action);
// "login" or {"login": null}, the names in lower case exactly; the JSON
// error of the decoder otherwise (it lists the four names).
Result<ClaudeAuthAction> read_claude_auth_action(const nlohmann::json& value);

// The runtime paths, the active account and every account, then one reading
// per account side by side. A failed reading shows in its row only.
platform::async::Task<Result<ClaudeAccounts>> list(std::shared_ptr<platform::shell::AppHandle> app);

// Finds the account, makes it active and drops the Claude model lists, which
// depend on the active account. The first failure ends it.
platform::async::Task<Result<void>> activate(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::string account_id);

// After `home` signed in or out: the Claude model lists, then the account's
// cached reading, are dropped so that both are read afresh.
platform::async::Task<void> signed_in_or_out(agents::claude::runtime::accounts::ClaudeHome home);

// Drops every Claude model list.
platform::async::Task<void> invalidate_claude_models();

} // namespace tovalo::commands::agent_settings
