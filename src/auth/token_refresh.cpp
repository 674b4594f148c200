/*
 * Exchanges the app token for a new one at the product server and commits the answer to the
 * session. The expiry check leads into the queue on the refresh lock, and from there into one
 * refresh: snapshot, request, commit or sign-out. The mutation lock is held for the snapshot and
 * again for the last step, but not while the request is out. That last step therefore compares the
 * session with the snapshot and ends in a conflict when the token or the server has changed.
 */
#include "auth/token_refresh.hpp"

#include "auth/auth_session.hpp"
#include "auth/header_utils.hpp"
#include "auth/startup_session.hpp"
#include "auth/token_introspection.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/app_state.hpp"

#include <fmt/format.h>

namespace tovalo::auth {

namespace {

constexpr std::string_view kTokenRefreshLogTarget = "app::auth::token_refresh";
constexpr std::string_view kAccountChanged = "Account changed while refreshing sign-in.";

// Built on first use and shared by the whole process; C++ makes that first construction
// thread-safe.
platform::async::AsyncMutex& refresh_lock() {
    static platform::async::AsyncMutex lock;
    return lock;
}

// Both the input of the request and the yardstick for still_current afterwards, so it must stay as
// it was taken.
struct Snapshot {
    std::string token;
    std::string server_url;
};

struct Parts {
    std::shared_ptr<TokenManager> tokens;
    std::shared_ptr<runtime::AppState> state;
};

// Past this check both pointers are non-null, and the later steps use them without testing again.
// The shared pointers also keep both objects alive while a refresh is suspended.
Result<Parts> parts_of(const platform::shell::AppHandle& app) {
    Parts parts{app.try_state<TokenManager>(), app.try_state<runtime::AppState>()};
    if (!parts.tokens) return Err(AppError::internal_error("TokenManager not managed in application state"));
    if (!parts.state) return Err(AppError::internal_error("AppState not managed in application state"));
    return parts;
}

platform::async::Task<Result<Snapshot>> take_snapshot(Parts parts) {
    // One hold covers both reads, so the token and the server belong to the same sign-in. It ends
    // with this coroutine, before the request goes out.
    auto guard = co_await auth_session::mutation_lock().lock();
    auto token = co_await parts.tokens->get();
    if (!token) co_return Err(AppError::auth_error("No app JWT found"));
    auto server_url = parts.state->get_server_url();
    if (!server_url) co_return Err(AppError::no_server_region());
    co_return Snapshot{std::move(*token), std::move(*server_url)};
}

// Under MUTATION_LOCK: whether the server and the token are still those the refresh began with.
platform::async::Task<bool> still_current(Parts parts, Snapshot snapshot) {
    if (parts.state->get_server_url() != snapshot.server_url) co_return false;
    auto token = co_await parts.tokens->get();
    // An empty optional never equals a string, so a sign-out during the request counts as a change
    // too.
    co_return token == snapshot.token;
}

platform::async::Task<Result<platform::net::HttpResponse>> send_refresh_request(
    std::shared_ptr<platform::shell::AppHandle> app, Parts parts, Snapshot snapshot) {
    const std::string url = fmt::format("{}/api/auth0/refresh-app-token", server_base(snapshot.server_url));
    // At most two sends, with one pause between them. Only a send that fails is repeated; an HTTP
    // answer of any status ends the loop and is judged by the caller.
    for (int attempt = 1;; ++attempt) {
        // Built anew on each pass, because sending moves the request away.
        auto request = platform::net::HttpRequest::post(url);
        request.secret_header("Authorization", "Bearer " + snapshot.token);
        CO_TRY(header_utils::apply_device_binding_headers(request, *app));
        auto sent = co_await parts.state->http_client()->send_async(std::move(request));
        if (sent) co_return sent;
        if (attempt == 2) {
            co_return Err(AppError::network_error(fmt::format("Failed to refresh token: {}", sent.error().detail())));
        }
        co_await platform::async::sleep(kRefreshRetryDelay);
    }
}

platform::async::Task<Result<void>> sign_out_after_401(std::shared_ptr<platform::shell::AppHandle> app, Parts parts,
                                                       Snapshot snapshot) {
    auto guard = co_await auth_session::mutation_lock().lock();
    // The 401 speaks of the snapshot's token only. Without this check, a user who signed in again
    // during the request would lose the new session.
    const bool current = co_await still_current(parts, snapshot);
    if (!current) co_return Err(AppError::conflict(std::string(kAccountChanged)));
    LOG_WARN(kTokenRefreshLogTarget, "Refresh endpoint returned 401, clearing token");
    auto cleared = co_await auth_session::clear_session(app, parts.tokens);
    if (!cleared) co_return Err(std::move(cleared).error());
    // Clearing worked, but the refresh did not: this function has no successful result, so callers
    // never take a sign-out for a fresh token.
    co_return Err(AppError::auth_error("Refresh token invalid or expired"));
}

platform::async::Task<Result<void>> persist_refreshed_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                              Parts parts, Snapshot snapshot,
                                                              runtime::AuthDataResponse answer) {
    auto guard = co_await auth_session::mutation_lock().lock();
    // Checked under the same hold that persists, so no change made under the mutation lock can
    // slip in between and be overwritten by the older account's answer.
    const bool current = co_await still_current(parts, snapshot);
    if (!current) co_return Err(AppError::conflict(std::string(kAccountChanged)));
    auto persisted = co_await auth_session::persist_session(app, parts.tokens, std::move(answer.token),
                                                            std::move(answer.user), snapshot.server_url);
    if (!persisted) co_return Err(std::move(persisted).error());
    // The session is already committed here, so a failed event is only logged and the refresh
    // still succeeds.
    if (auto emitted = app->emit_raw(kAuthTokenRefreshedEvent, "null"); !emitted) {
        LOG_WARN(kTokenRefreshLogTarget, "Failed to emit {} event: {}", kAuthTokenRefreshedEvent, emitted.error().to_string());
    }
    guard.reset();
    LOG_INFO(kTokenRefreshLogTarget, "Token refreshed successfully");
    co_return Result<void>{};
}

// Whole seconds since the Unix epoch on the runtime's wall clock.
platform::async::Task<std::int64_t> now_seconds() {
    auto clock = co_await platform::async::current_clock();
    co_return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
}

} // namespace

// The result is a view into the argument and lives no longer than its buffer. "host//" gives
// "host", and "///" gives an empty view.
std::string_view server_base(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    return server_url;
}

#ifdef TOVALO_TEST_SEAMS
TokenRefresh::~TokenRefresh() = default;
#endif

platform::async::Task<Result<void>> refresh_app_jwt_via_server(std::shared_ptr<platform::shell::AppHandle> app) {
    const Parts parts = CO_TRY(parts_of(*app));
    auto snapshot = co_await take_snapshot(parts);
    if (!snapshot) co_return Err(std::move(snapshot).error());
    auto response = co_await send_refresh_request(app, parts, *snapshot);
    if (!response) co_return Err(std::move(response).error());
    // Tested before the general status check, since only a 401 ends the session; a 403 or a 500
    // leaves the token in place.
    if (response->status == 401) {
        auto signed_out = co_await sign_out_after_401(app, parts, std::move(*snapshot));
        co_return signed_out;
    }
    if (response->status < 200 || response->status > 299) {
        // An answer that is not text is shown as far as it reads.
        co_return Err(AppError::external_service_error(
            fmt::format("Token refresh failed: {}", platform::text::from_utf8_lossy(response->body))));
    }
    // Parsed before the commit takes the mutation lock, so a malformed body changes nothing.
    auto answer = runtime::read_auth_data_response_text(response->body);
    if (!answer) {
        co_return Err(AppError::json_error(fmt::format("Failed to parse refresh response: {}", answer.error().detail())));
    }
    auto committed = co_await persist_refreshed_session(app, parts, std::move(*snapshot), std::move(*answer));
    co_return committed;
}

platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app) {
#ifdef TOVALO_TEST_SEAMS
    if (auto scripted = app->try_state<TokenRefresh>()) {
        auto refreshed = co_await scripted->refresh_with_dedup(std::move(app));
        co_return refreshed;
    }
#endif
    // Held until the refresh has finished, request included. The order is refresh lock, then
    // mutation lock; code that took them the other way round could deadlock with this.
    auto guard = co_await refresh_lock().lock();
    LOG_DEBUG(kTokenRefreshLogTarget, "Acquired refresh lock, performing refresh");
    auto refreshed = co_await refresh_app_jwt_via_server(std::move(app));
    co_return refreshed;
}

platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::chrono::seconds threshold) {
#ifdef TOVALO_TEST_SEAMS
    if (auto scripted = app->try_state<TokenRefresh>()) {
        auto fresh = co_await scripted->ensure_fresh_token(std::move(app), threshold);
        co_return fresh;
    }
#endif
    auto tokens = app->try_state<TokenManager>();
    // No manager or no token means there is nothing to keep fresh, which is success and not an
    // error.
    if (!tokens) co_return Result<void>{};
    // This read only decides whether to refresh; the refresh reads the token again for its
    // snapshot.
    auto token = co_await tokens->get();
    if (!token) co_return Result<void>{};
    // An expiry that cannot be decoded goes straight to the refresh. The margin itself counts as
    // expiring: with a threshold of 60 at time 1000, an expiry of 1061 returns here and 1060
    // refreshes.
    if (auto exp = token_introspection::decode_exp(*token)) {
        const std::int64_t now = co_await now_seconds();
        // exp > now first: the difference of an expiry far in the past would overflow.
        if (*exp > now && *exp - now > threshold.count()) co_return Result<void>{};
    }
    LOG_DEBUG(kTokenRefreshLogTarget, "Token expiring within {} seconds, refreshing proactively", threshold.count());
    auto refreshed = co_await refresh_with_dedup(std::move(app));
    co_return refreshed;
}

} // namespace tovalo::auth
