// "get_auth_session_snapshot": the sign-in session as the page shows it,
// "refresh_app_jwt_auth0": a token refresh the page asks for, and
// "reconcile_auth_session": the stored session judged against the server.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::session {

// No arguments; the snapshot under the mutation lock, null without a token.
platform::async::Task<ipc::IpcAnswer> get_auth_session_snapshot(ipc::CommandContext ctx);

// No arguments; one token refresh (not serialised with the others); null.
platform::async::Task<ipc::IpcAnswer> refresh_app_jwt_auth0(ipc::CommandContext ctx);

// No arguments; {"status", "session", "error"}: the user fetched without the
// mutation lock held, the verdict taken under it, and discarded ("authenticated"
// or "missing" from the session as it is now) when the token or the server
// changed while the fetch ran.
platform::async::Task<ipc::IpcAnswer> reconcile_auth_session(ipc::CommandContext ctx);

void register_session_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::session
