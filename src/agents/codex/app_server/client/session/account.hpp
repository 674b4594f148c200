// Lenient readers of the app-server's account and model answers: an entry or
// member that breaks a rule is left out, never an error.
#pragma once

#include "agents/codex/app_server/types/profile_account.hpp"
#include "runtime/chat_model_option.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::client::session::account {

using types::profile_account::CodexAppServerProfileAccount;

// A string that is not blank, trimmed.
std::optional<std::string> non_empty_string(const nlohmann::json& value);
// None unless the account is a "chatgpt" one.
std::optional<CodexAppServerProfileAccount> profile_account_from_responses(
    const nlohmann::json& account_answer, const std::optional<nlohmann::json>& sessions_answer);
// One "model/list" catalog entry; none when a required member breaks its rule.
std::optional<runtime::ChatModelOption> model_option_from_value(const nlohmann::json& entry);

} // namespace tovalo::agents::codex::app_server::client::session::account
