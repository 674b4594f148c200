/*
 * Turns the page's Codex profile requests into calls on the account operations, and their results
 * into answers. A body that takes arguments reads them first, then awaits a single operation and
 * answers with its error, with null or with JSON text. Nothing is kept here between calls:
 * profiles and sign-in attempts belong to the operations, and the page carries the profile and
 * login ids from one command to the next. The registration at the end ties each body to the name
 * it is called by.
 */
#include "commands/auth/codex_profiles.hpp"

#include "agents/codex/auth/login.hpp"
#include "agents/codex/auth/login_attempts.hpp"
#include "agents/codex/auth/profile_changes.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/auth/subscription_details.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::auth::codex {

// The context is taken by value so that it lives in the coroutine frame; ctx.shell is still needed
// once the body has been suspended, when a reference to the caller's object could dangle.
platform::async::Task<ipc::IpcAnswer> set_active_codex_auth_profile_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    auto set = co_await agents::codex::auth::set_active_codex_auth_profile(ctx.shell, std::move(profile_id));
    // The error is moved into the answer as a structured value, so the page gets the operation's
    // own failure and not a null that would look like success.
    if (!set) co_return ipc::answer_serializable(std::move(set).error());
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> delete_codex_auth_profile_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    auto deleted = co_await agents::codex::auth::delete_codex_auth_profile(ctx.shell, std::move(profile_id));
    if (!deleted) co_return ipc::answer_serializable(std::move(deleted).error());
    co_return ipc::answer_null();
}

namespace {
namespace codex_auth = agents::codex::auth;

// Records keep their declared key order on the way to the page.
ipc::IpcAnswer answer_codex_ordered(const nlohmann::ordered_json& value) {
    // The text is already JSON, so it is passed on raw; encoding it again would give the page a
    // quoted string. Going through a plain nlohmann::json instead would sort the keys by name.
    return ipc::IpcAnswer::resolved_raw(platform::json::dump(value));
}
} // namespace

platform::async::Task<ipc::IpcAnswer> list_codex_auth_profiles_command(ipc::CommandContext ctx) {
    auto listed = co_await codex_auth::list_codex_auth_profiles(ctx.shell);
    if (!listed) co_return ipc::answer_serializable(std::move(listed).error());
    co_return answer_codex_ordered(codex_auth::to_ordered_json(*listed));
}

platform::async::Task<ipc::IpcAnswer> ensure_pending_codex_auth_profile_command(ipc::CommandContext ctx) {
    auto profile_id = co_await codex_auth::login::ensure_pending_codex_auth_profile(ctx.shell);
    if (!profile_id) co_return ipc::answer_serializable(std::move(profile_id).error());
    // The operation yields a bare id, which is wrapped here in an object: an id "p1" is answered
    // as {"profileId":"p1"}.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["profileId"] = std::move(*profile_id);
    co_return answer_codex_ordered(answer);
}

platform::async::Task<ipc::IpcAnswer> start_codex_login_for_profile_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    auto started = co_await codex_auth::login::start_codex_login_for_profile(ctx.shell, std::move(profile_id));
    if (!started) co_return ipc::answer_serializable(std::move(started).error());
    co_return answer_codex_ordered(codex_auth::login::to_ordered_json(*started));
}

// Both ids are needed, and profileId is read first, so a request that lacks both fails on that
// one. The call reports the state at this moment and does not wait for the sign-in to finish, so
// the page has to ask again after a null.
platform::async::Task<ipc::IpcAnswer> read_codex_login_status_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    std::string login_id = CO_ARG_TRY(args.string("loginId"));
    auto status =
        co_await codex_auth::login_attempts::read_codex_login_status(std::move(profile_id), std::move(login_id));
    if (!status) co_return ipc::answer_serializable(std::move(status).error());
    // The result has two layers. The outer one tells whether the lookup worked, the inner one
    // whether there is a settled record, hence the double dereference below, which is valid only
    // after both checks.
    if (!*status) co_return ipc::answer_null();
    co_return answer_codex_ordered(codex_auth::login_attempts::to_ordered_json(**status));
}

platform::async::Task<ipc::IpcAnswer> cancel_codex_login_for_profile_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    std::string login_id = CO_ARG_TRY(args.string("loginId"));
    // Unlike the start command, the status and cancel calls take no shell: the two ids alone name
    // the attempt.
    auto cancelled =
        co_await codex_auth::login_attempts::cancel_codex_login_for_profile(std::move(profile_id), std::move(login_id));
    if (!cancelled) co_return ipc::answer_serializable(std::move(cancelled).error());
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> read_codex_subscription_details_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    // The flag stays optional on its way down, so the operation itself decides what a missing
    // value means.
    const auto refresh = CO_ARG_TRY(args.optional_boolean("refresh"));
    auto details = co_await codex_auth::subscription_details::read_codex_subscription_details(ctx.shell, refresh);
    if (!details) co_return ipc::answer_serializable(std::move(details).error());
    co_return answer_codex_ordered(codex_auth::subscription_details::to_ordered_json(*details));
}

// The names are the contract with the page: renaming a body is harmless, changing a string breaks
// its callers. A new command needs a line here as well as a declaration in the header.
void register_codex_profile_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("set_active_codex_auth_profile_command", ipc::SpawnedBody(set_active_codex_auth_profile_command)));
    MUST(registry.set("delete_codex_auth_profile_command", ipc::SpawnedBody(delete_codex_auth_profile_command)));
    MUST(registry.set("list_codex_auth_profiles_command", ipc::SpawnedBody(list_codex_auth_profiles_command)));
    MUST(registry.set("ensure_pending_codex_auth_profile_command",
                      ipc::SpawnedBody(ensure_pending_codex_auth_profile_command)));
    MUST(registry.set("start_codex_login_for_profile_command", ipc::SpawnedBody(start_codex_login_for_profile_command)));
    MUST(registry.set("read_codex_login_status_command", ipc::SpawnedBody(read_codex_login_status_command)));
    MUST(registry.set("cancel_codex_login_for_profile_command",
                      ipc::SpawnedBody(cancel_codex_login_for_profile_command)));
    MUST(registry.set("read_codex_subscription_details_command",
                      ipc::SpawnedBody(read_codex_subscription_details_command)));
}

} // namespace tovalo::commands::auth::codex
