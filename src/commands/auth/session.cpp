#include "commands/auth/session.hpp"

#include "auth/auth_session.hpp"
#include "auth/token_manager.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

namespace tovalo::commands::auth::session {

platform::async::Task<ipc::IpcAnswer> get_auth_session_snapshot(ipc::CommandContext ctx) {
    auto tokens = ctx.shell->try_state<tovalo::auth::TokenManager>();
    if (!tokens) {
        co_return ipc::answer_serializable(AppError::internal_error("TokenManager not managed in application state"));
    }
    auto guard = co_await tovalo::auth::auth_session::mutation_lock().lock();
    auto snapshot = co_await tovalo::auth::auth_session::load_session_snapshot(ctx.shell, std::move(tokens));
    guard.reset();
    if (!snapshot) co_return ipc::answer_serializable(std::move(snapshot).error());
    if (!*snapshot) co_return ipc::answer_null();
    co_return ipc::IpcAnswer::resolved_raw(tovalo::auth::auth_session::to_json_text(**snapshot));
}

void register_session_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_auth_session_snapshot", ipc::SpawnedBody(get_auth_session_snapshot)));
}

} // namespace tovalo::commands::auth::session
