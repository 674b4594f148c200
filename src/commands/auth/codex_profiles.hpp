// The Codex profile commands of the page: choosing, deleting and listing the
// profiles, handing out a signed-out one to sign in with, the browser sign-in
// (start, status, cancel) and the signed-in profiles' subscription details.
// Each body is a thin shell over the Codex account operation of its name.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::codex {

platform::async::Task<ipc::IpcAnswer> set_active_codex_auth_profile_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> delete_codex_auth_profile_command(ipc::CommandContext ctx);
// No arguments: the array of profile records.
platform::async::Task<ipc::IpcAnswer> list_codex_auth_profiles_command(ipc::CommandContext ctx);
// No arguments: {"profileId"} of a signed-out profile that is not the active one.
platform::async::Task<ipc::IpcAnswer> ensure_pending_codex_auth_profile_command(ipc::CommandContext ctx);
// {"profileId"}: {"authUrl", "loginId"}.
platform::async::Task<ipc::IpcAnswer> start_codex_login_for_profile_command(ipc::CommandContext ctx);
// {"profileId", "loginId"}: the settled record, or null while the sign-in runs.
platform::async::Task<ipc::IpcAnswer> read_codex_login_status_command(ipc::CommandContext ctx);
// {"profileId", "loginId"}: null once the cancelled sign-in has settled.
platform::async::Task<ipc::IpcAnswer> cancel_codex_login_for_profile_command(ipc::CommandContext ctx);
// {"refresh": boolean, absent or null}: the details of every signed-in profile.
platform::async::Task<ipc::IpcAnswer> read_codex_subscription_details_command(ipc::CommandContext ctx);

void register_codex_profile_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::codex
