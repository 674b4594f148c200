#include "commands/auth/session.hpp"

#include "auth/auth_session.hpp"
#include "commands/auth/account.hpp"
#include "commands/auth/models.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "runtime/app_state.hpp"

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

namespace {

using models::AuthSessionReconcileResponse;
using models::AuthSessionReconcileStatus;

ipc::IpcAnswer answer_reconciled(const AuthSessionReconcileResponse& response) {
    return ipc::IpcAnswer::resolved_raw(models::to_json_text(response));
}

} // namespace

platform::async::Task<ipc::IpcAnswer> reconcile_auth_session(ipc::CommandContext ctx) {
    namespace auth_session = tovalo::auth::auth_session;
    auto tokens = ctx.shell->try_state<tovalo::auth::TokenManager>();
    if (!tokens) {
        co_return ipc::answer_serializable(AppError::internal_error("TokenManager not managed in application state"));
    }
    auto state = ctx.shell->try_state<runtime::AppState>();
    if (!state) co_return ipc::answer_serializable(AppError::internal_error("AppState not managed in application state"));

    auto guard = co_await auth_session::mutation_lock().lock();
    auto before = co_await auth_session::load_session_snapshot(ctx.shell, tokens);
    if (!before) co_return ipc::answer_serializable(std::move(before).error());
    const auto token_before = co_await tokens->get();
    const auto server_before = state->get_server_url();
    guard.reset();
    if (!*before) co_return answer_reconciled({AuthSessionReconcileStatus::Missing, std::nullopt, std::nullopt});

    // Without the lock: the fetch may refresh the token, which takes it.
    auto fetched = co_await auth0::get_user_info_with_app_jwt(ctx.shell);

    guard = co_await auth_session::mutation_lock().lock();
    const auto token_now = co_await tokens->get();
    const auto server_now = state->get_server_url();
    if (token_now != token_before || server_now != server_before) {
        // Renewed or replaced while the fetch ran: that result speaks of a
        // session that is gone, so only the present one is reported.
        auto current = co_await auth_session::load_session_snapshot(ctx.shell, tokens);
        if (!current) co_return ipc::answer_serializable(std::move(current).error());
        if (!*current) co_return answer_reconciled({AuthSessionReconcileStatus::Missing, std::nullopt, std::nullopt});
        co_return answer_reconciled({AuthSessionReconcileStatus::Authenticated, std::move(*current), std::nullopt});
    }
    if (fetched) {
        if (!token_now) co_return answer_reconciled({AuthSessionReconcileStatus::Missing, std::nullopt, std::nullopt});
        auto persisted =
            co_await auth_session::persist_session(ctx.shell, tokens, *token_now, std::move(*fetched), server_before);
        if (!persisted) co_return ipc::answer_serializable(std::move(persisted).error());
        co_return answer_reconciled({AuthSessionReconcileStatus::Authenticated, std::move(*persisted), std::nullopt});
    }
    if (auth0::is_token_refusal(fetched.error())) {
        auto cleared = co_await auth_session::clear_session(ctx.shell, tokens);
        if (!cleared) co_return ipc::answer_serializable(std::move(cleared).error());
        co_return answer_reconciled({AuthSessionReconcileStatus::SignedOut, std::nullopt, fetched.error().to_string()});
    }
    co_return answer_reconciled({AuthSessionReconcileStatus::Offline, std::move(*before), fetched.error().to_string()});
}

void register_session_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_auth_session_snapshot", ipc::SpawnedBody(get_auth_session_snapshot)));
    MUST(registry.set("refresh_app_jwt_auth0", ipc::SpawnedBody(refresh_app_jwt_auth0)));
    MUST(registry.set("reconcile_auth_session", ipc::SpawnedBody(reconcile_auth_session)));
}

} // namespace tovalo::commands::auth::session
