#include "commands/auth/session.hpp"

#include "auth/auth_session.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"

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

platform::async::Task<ipc::IpcAnswer> refresh_app_jwt_auth0(ipc::CommandContext ctx) {
    auto refreshed = co_await tovalo::auth::refresh_app_jwt_via_server(ctx.shell);
    if (!refreshed) co_return ipc::answer_serializable(std::move(refreshed).error());
    LOG_INFO("app::commands::auth::session", "App JWT refreshed successfully via Auth0");
    co_return ipc::answer_null();
}

void register_session_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_auth_session_snapshot", ipc::SpawnedBody(get_auth_session_snapshot)));
    MUST(registry.set("refresh_app_jwt_auth0", ipc::SpawnedBody(refresh_app_jwt_auth0)));
}

} // namespace tovalo::commands::auth::session
