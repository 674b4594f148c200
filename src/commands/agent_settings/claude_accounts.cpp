/*
 * Lists the Claude accounts, switches the active one and keeps the cached model lists and account
 * readings in step with it. list and activate are chains over the runtime's account functions: the
 * first error is returned and the later steps are skipped. A successful switch ends by dropping
 * the model lists; a sign-in or sign-out drops them first and then the account's cached reading.
 * The remaining functions turn the account list into JSON and map the action names to enum values
 * and back.
 */
#include "commands/agent_settings/claude_accounts.hpp"

#include "agents/claude/runtime/catalog.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "chat/approvals/permissions.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::commands::agent_settings {

namespace accounts = agents::claude::runtime::accounts;
using platform::async::Task;

namespace {

// In the order of declaration of `ClaudeAuthAction`.
constexpr std::array<std::string_view, 4> kClaudeAuthActionNames{"status", "login", "cancel", "logout"};

} // namespace

nlohmann::ordered_json to_ordered_json(const ClaudeAccounts& accounts) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& account : accounts.accounts) rows.push_back(accounts::snapshot::to_ordered_json(account));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accounts"] = std::move(rows);
    return out;
}

std::string to_json_text(const ClaudeAccounts& accounts) { return to_ordered_json(accounts).dump(); }

// Converting to the default nlohmann type sorts each object's members by key; to_json_text keeps
// their insertion order.
nlohmann::json to_json_value(const ClaudeAccounts& accounts) { return nlohmann::json(to_ordered_json(accounts)); }

std::string_view wire_name(ClaudeAuthAction action) { return kClaudeAuthActionNames[static_cast<std::size_t>(action)]; }

Result<ClaudeAuthAction> read_claude_auth_action(const nlohmann::json& value) {
    const std::size_t index = TRY(chat::approvals::permissions::read_unit_variant(value, kClaudeAuthActionNames));
    // The offset in the name table is the enum value: "cancel" stands at offset 2 and
    // ClaudeAuthAction::Cancel is 2, so table and enum must change together.
    return static_cast<ClaudeAuthAction>(index);
}

Task<Result<ClaudeAccounts>> list(std::shared_ptr<platform::shell::AppHandle> app) {
    auto paths = agents::claude::runtime::paths::ClaudePaths::resolve(*app);
    if (!paths) co_return Err(std::move(paths).error());
    auto rows = co_await accounts::snapshot::list(std::move(app), std::move(*paths));
    if (!rows) co_return Err(std::move(rows).error());
    co_return ClaudeAccounts{std::move(*rows)};
}

Task<Result<void>> activate(std::shared_ptr<platform::shell::AppHandle> app, std::string account_id) {
    auto home = accounts::find(*app, account_id);
    if (!home) co_return Err(std::move(home).error());
    auto activated = co_await accounts::activate(std::move(app), std::move(*home));
    if (!activated) co_return Err(std::move(activated).error());
    co_await invalidate_claude_models();
    co_return Result<void>{};
}

// `home` is taken by value because it is read after the await, when a caller's object could be
// gone.
Task<void> signed_in_or_out(accounts::ClaudeHome home) {
    // The lists first: a listing that runs in between then reads the
    // account's old state at worst, never models of the old sign-in.
    co_await invalidate_claude_models();
    accounts::snapshot::forget(home.account_id());
}

Task<void> invalidate_claude_models() {
    auto catalogs = agents::claude::runtime::catalog::catalogs();
    co_await catalogs->invalidate();
}

} // namespace tovalo::commands::agent_settings
