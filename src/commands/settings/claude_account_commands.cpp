/*
 * Answers the page's requests about Claude accounts by passing them to the account and sign-in
 * services and replying with JSON. Commands that change which accounts exist or which one is
 * active finish with a freshly read list, while claude_auth finishes with the sign-in status of
 * one account. Adding goes through fixed stages: create the account, sign it in, compare it with
 * the others, activate it; a failure before activation deletes the new account again. The helpers
 * hand errors back as values, and the commands turn them into answers.
 */
#include "commands/settings/claude_account_commands.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/sign_in.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "commands/agent_settings/claude_accounts.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::settings {

namespace {

namespace claude_accounts = agents::claude::runtime::accounts;
namespace claude_sign_in = agents::claude::runtime::accounts::sign_in;
using agents::claude::runtime::accounts::ClaudeHome;
using agents::claude::runtime::paths::ClaudePaths;
using agent_settings::ClaudeAuthAction;
using platform::async::Task;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// The fresh list, or its error; a change made before stays.
Task<ipc::IpcAnswer> answer_claude_list(AppPtr app) {
    auto listed = co_await agent_settings::list(std::move(app));
    if (!listed) co_return ipc::answer_serializable(std::move(listed).error());
    // The list is already JSON text at this point, so it goes out raw instead of through a JSON
    // value.
    co_return ipc::IpcAnswer::resolved_raw(agent_settings::to_json_text(*listed));
}

// Removes a new account again; the removal's error wins over `cause`.
Task<AppError> remove_new_claude_account(AppPtr app, ClaudeHome home, AppError cause) {
    // There is no success value: the caller is already failing and only needs to know which error
    // to answer with. `home` is taken by value, so it stays alive in this coroutine until the move
    // into the deletion.
    auto removed = co_await claude_accounts::delete_account(std::move(app), std::move(home));
    if (!removed) co_return std::move(removed).error();
    co_return cause;
}

// Signs the new account in, and refuses it when a signed-in account of this
// computer has the same user and organisation.
Task<Result<void>> add_claude_account(AppPtr app, ClaudePaths paths, ClaudeHome home) {
    // The login has to come first, because the e-mail and organisation compared below are read
    // from the status of the signed-in account. Nothing is deleted here; on an error the caller
    // removes the account.
    auto signed_in = co_await claude_sign_in::login(paths, home);
    if (!signed_in) co_return Err(std::move(signed_in).error());
    auto added = co_await claude_sign_in::status(paths, home);
    if (!added) co_return Err(std::move(added).error());
    auto homes = claude_accounts::all(*app);
    if (!homes) co_return Err(std::move(homes).error());
    // The accounts are asked one after another. A single status that cannot be read fails the
    // whole addition, since the absence of a duplicate would then be unproven.
    for (const ClaudeHome& other : *homes) {
        // Compared with itself, the new account would match its own e-mail and organisation and be
        // refused as its own duplicate.
        if (other == home) continue;
        auto known = co_await claude_sign_in::status(paths, other);
        if (!known) co_return Err(std::move(known).error());
        // Without an e-mail the user is unknown: never a duplicate.
        const bool duplicate = known->logged_in && added->email && known->email == added->email &&
                               known->org_id == added->org_id;
        // Both parts must match: one e-mail under organisations A and B makes two accounts, the
        // same e-mail under A twice makes a duplicate. An account that is signed out does not
        // count, even when its e-mail matches.
        if (!duplicate) continue;
        // The sign-out needs the account still in place, so it happens before the caller deletes
        // it. If it fails, its error is returned instead of the duplicate message.
        auto signed_out = co_await claude_sign_in::logout(paths, home);
        if (!signed_out) co_return Err(std::move(signed_out).error());
        co_return Err(AppError::validation_error("That Claude account is already on this computer."));
    }
    co_return Result<void>{};
}

// The named account, else the active one.
Task<Result<ClaudeHome>> chosen_claude_home(AppPtr app, std::optional<std::string> account_id) {
    // A given id never falls back to the active account: when it cannot be found, that error goes
    // to the caller.
    if (account_id) co_return claude_accounts::find(*app, *account_id);
    co_return co_await claude_accounts::active(std::move(app));
}

Task<ipc::IpcAnswer> claude_accounts_command(ipc::CommandContext ctx) {
    co_return co_await answer_claude_list(ctx.shell);
}

Task<ipc::IpcAnswer> claude_add_account_command(ipc::CommandContext ctx) {
    AppPtr app = ctx.shell;
    auto paths = ClaudePaths::resolve(*app);
    if (!paths) co_return ipc::answer_serializable(std::move(paths).error());
    auto created = co_await claude_accounts::create_account(app);
    if (!created) {
        // The failure carries the error and, if the creation got that far, the home it made.
        // Without a home there is nothing to delete and the error is answered directly.
        auto& failure = created.error();
        // A folder whose preparation failed would list as a signed-out account.
        if (!failure.made) co_return ipc::answer_serializable(std::move(failure.error));
        auto error = co_await remove_new_claude_account(app, std::move(*failure.made), std::move(failure.error));
        co_return ipc::answer_serializable(std::move(error));
    }
    ClaudeHome home = std::move(*created);
    // The helper gets a copy of `home`, because the original is still needed afterwards: for the
    // removal on failure, for the activation on success.
    auto added = co_await add_claude_account(app, *paths, home);
    if (!added) {
        auto error = co_await remove_new_claude_account(app, home, std::move(added).error());
        co_return ipc::answer_serializable(std::move(error));
    }
    // Comes after the sign-in and the duplicate check, so an account refused there was never made
    // active by this command.
    auto activated = co_await claude_accounts::activate(app, home);
    if (!activated) co_return ipc::answer_serializable(std::move(activated).error());
    co_await agent_settings::signed_in_or_out(home);
    co_return co_await answer_claude_list(std::move(app));
}

Task<ipc::IpcAnswer> claude_activate_account_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto account_id = CO_ARG_TRY(args.string("accountId"));
    // Takes the id as text, whereas the add command calls claude_accounts::activate with the home
    // it already holds.
    auto activated = co_await agent_settings::activate(ctx.shell, std::move(account_id));
    if (!activated) co_return ipc::answer_serializable(std::move(activated).error());
    co_return co_await answer_claude_list(ctx.shell);
}

Task<ipc::IpcAnswer> claude_remove_account_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto account_id = CO_ARG_TRY(args.string("accountId"));
    AppPtr app = ctx.shell;
    auto home = claude_accounts::find(*app, account_id);
    if (!home) co_return ipc::answer_serializable(std::move(home).error());
    // Refused before anything changes: a signed-in default account would
    // otherwise be signed out and only then refused.
    if (home->is_default()) {
        co_return ipc::answer_serializable(AppError::validation_error("The default Claude account cannot be removed."));
    }
    // Checked before the sign-out, so a refusal leaves the account signed in and in place for the
    // run that uses it.
    if (agents::claude::run::account_in_use(account_id)) {
        co_return ipc::answer_serializable(
            AppError::validation_error("A Claude run is using this account. Stop it or wait for it to finish."));
    }
    auto paths = ClaudePaths::resolve(*app);
    if (!paths) co_return ipc::answer_serializable(std::move(paths).error());
    auto status = co_await claude_sign_in::status(*paths, *home);
    if (!status) co_return ipc::answer_serializable(std::move(status).error());
    // An account that is already signed out goes straight to deletion. A status or sign-out that
    // fails ends the command here, with the account still present.
    if (status->logged_in) {
        auto signed_out = co_await claude_sign_in::logout(*paths, *home);
        if (!signed_out) co_return ipc::answer_serializable(std::move(signed_out).error());
    }
    auto removed = co_await claude_accounts::delete_account(app, std::move(*home));
    if (!removed) co_return ipc::answer_serializable(std::move(removed).error());
    // Reached only when the account is really gone; a failed deletion leaves the models alone.
    co_await agent_settings::invalidate_claude_models();
    co_return co_await answer_claude_list(std::move(app));
}

Task<ipc::IpcAnswer> claude_auth_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto action_value = CO_ARG_TRY(args.value("action"));
    auto action = agent_settings::read_claude_auth_action(action_value);
    // An unreadable action is reported as an error of the argument "action", before any account is
    // looked up.
    if (!action) co_return args.error_for("action", action.error().detail()).answer();
    auto account_id = CO_ARG_TRY(args.optional_string("accountId"));
    AppPtr app = ctx.shell;

    auto paths = ClaudePaths::resolve(*app);
    if (!paths) co_return ipc::answer_serializable(std::move(paths).error());
    // Resolved for every action, even those that change nothing on the account, because the
    // closing status query needs a home.
    auto home = co_await chosen_claude_home(app, std::move(account_id));
    if (!home) co_return ipc::answer_serializable(std::move(home).error());

    // Each action that succeeds leaves the switch and meets the same status query. Login, for
    // example, runs login, signed_in_or_out and then status, while Status runs only the last.
    switch (*action) {
        case ClaudeAuthAction::Status: break;
        case ClaudeAuthAction::Login: {
            auto signed_in = co_await claude_sign_in::login(*paths, *home);
            if (!signed_in) co_return ipc::answer_serializable(std::move(signed_in).error());
            co_await agent_settings::signed_in_or_out(*home);
            break;
        }
        // Receives no home, so here the chosen account matters only for the status that follows.
        case ClaudeAuthAction::Cancel: claude_sign_in::cancel_login(); break;
        case ClaudeAuthAction::Logout: {
            auto signed_out = co_await claude_sign_in::logout(*paths, *home);
            if (!signed_out) co_return ipc::answer_serializable(std::move(signed_out).error());
            co_await agent_settings::signed_in_or_out(*home);
            break;
        }
    }
    // Queried after the action so that the answer shows its effect. This is the last use of
    // `home`, which is why it may be moved.
    auto status = co_await claude_sign_in::status(*paths, std::move(*home));
    if (!status) co_return ipc::answer_serializable(std::move(status).error());
    co_return ipc::IpcAnswer::resolved_raw(claude_sign_in::to_json_text(*status));
}

Task<ipc::IpcAnswer> claude_sign_in_link_command(ipc::CommandContext) {
    auto link = claude_sign_in::login_link();
    // Having no link is a normal answer: the page receives JSON null, not an error.
    co_return ipc::answer_json(link ? nlohmann::json(std::move(*link)) : nlohmann::json(nullptr));
}

Task<ipc::IpcAnswer> claude_sign_in_code_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto code = CO_ARG_TRY(args.string("code"));
    auto submitted = co_await claude_sign_in::submit_login_code(std::move(code));
    if (!submitted) co_return ipc::answer_serializable(std::move(submitted).error());
    // Null only says that the code was submitted without an error; the account's state is what
    // claude_auth reports.
    co_return ipc::answer_null();
}

} // namespace

void register_claude_account_commands(ipc::CommandRegistry& registry) {
    // The first argument is the name by which the command is called, so renaming one here requires
    // the same change in its callers.
    MUST(registry.set("claude_accounts", ipc::SpawnedBody(claude_accounts_command)));
    MUST(registry.set("claude_add_account", ipc::SpawnedBody(claude_add_account_command)));
    MUST(registry.set("claude_activate_account", ipc::SpawnedBody(claude_activate_account_command)));
    MUST(registry.set("claude_remove_account", ipc::SpawnedBody(claude_remove_account_command)));
    MUST(registry.set("claude_auth", ipc::SpawnedBody(claude_auth_command)));
    MUST(registry.set("claude_sign_in_link", ipc::SpawnedBody(claude_sign_in_link_command)));
    MUST(registry.set("claude_sign_in_code", ipc::SpawnedBody(claude_sign_in_code_command)));
}

} // namespace tovalo::commands::settings
