#include "commands/auth/codex_profiles.hpp"

#include "agents/codex/auth/profile_changes.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tovalo::commands::auth::codex {

platform::async::Task<ipc::IpcAnswer> set_active_codex_auth_profile_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string profile_id = CO_ARG_TRY(args.string("profileId"));
    auto set = co_await agents::codex::auth::set_active_codex_auth_profile(ctx.shell, std::move(profile_id));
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

void register_codex_profile_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("set_active_codex_auth_profile_command", ipc::SpawnedBody(set_active_codex_auth_profile_command)));
    MUST(registry.set("delete_codex_auth_profile_command", ipc::SpawnedBody(delete_codex_auth_profile_command)));
}

} // namespace tovalo::commands::auth::codex
