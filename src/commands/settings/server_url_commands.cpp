/*
 * Reads and changes the server the desktop talks to. A change passes the URL rules first, then
 * runs under the sign-in mutation lock: a different server ends the current sign-in, the choice is
 * written to the settings table, and only then do the in-memory server and the API clients follow.
 * Database writes run on the blocking pool and are repeated while the database is locked. Reads
 * take no lock.
 */
#include "commands/settings/server_url_commands.hpp"

#include "app_setup/api_clients/api_clients.hpp"
#include "app_setup/server_url/server_url.hpp"
#include "app_setup/server_url/server_url_rules.hpp"
#include "auth/auth_session.hpp"
#include "auth/startup_session.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/app_state.hpp"
#include "runtime/auth0_state_store.hpp"
#include "services/device_link_client/client.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::settings {

namespace {

constexpr std::string_view kServerUrlCommandsLogTarget = "app::commands::settings::server_url";

// The error kind is checked before the text, so another kind of error that happens to quote the
// same words is not retried. The closing parenthesis in "(code: 5)" keeps a longer code such as
// "(code: 51)" from matching.
bool is_locked_database(const AppError& error) {
    if (error.kind() != ErrorKind::DatabaseError && error.kind() != ErrorKind::SqlError) return false;
    const auto text = error.to_string();
    return text.find("database is locked") != std::string::npos || text.find("(code: 5)") != std::string::npos;
}

// A plain function, not a coroutine body: see the spawn_blocking pitfall in docs/architecture.md.
platform::async::Task<Result<void>> write_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                  std::string url) {
    return platform::async::spawn_blocking([settings = std::move(settings), url = std::move(url)] {
        return settings->set_setting(app_setup::server_url::kSelectedServerUrlKey, url);
    });
}

platform::async::Task<ipc::IpcAnswer> get_selected_server_url_command(ipc::CommandContext ctx) {
    std::optional<std::string> url;
    // The settings table comes first; AppState is asked only while no repository is registered.
    // With neither registered the answer is null.
    if (auto settings = ctx.shell->try_state<db_utils::SettingsRepository>()) {
        url = co_await app_setup::server_url::resolve_selected_server_url_from_settings(settings->pool());
    } else if (auto state = ctx.shell->try_state<runtime::AppState>()) {
        url = state->get_server_url();
    }
    if (!url) co_return ipc::answer_null();
    co_return ipc::answer_json(nlohmann::json(*url));
}

// Everything after the URL passed the rules, under the sign-in mutation lock.
platform::async::Task<Result<void>> change_server(std::shared_ptr<platform::shell::AppHandle> app, std::string url) {
    auto state = app->try_state<runtime::AppState>();
    if (!state) co_return Err(AppError::internal_error("AppState not managed in application state"));
    auto guard = co_await auth::auth_session::mutation_lock().lock();

    // Decided before anything changes, because the failure path of the write below needs it too.
    // Choosing the current server again keeps the sign-in, yet still stores the URL, rebuilds the
    // clients and announces the selection.
    const bool signed_out = state->get_server_url() != url;
    if (signed_out) {
        state->auth0_state_store()->clear();
        if (auto client = app->try_state<services::device_link_client::DeviceLinkClient>()) co_await client->shutdown();
        auto tokens = app->try_state<auth::TokenManager>();
        if (!tokens) co_return Err(AppError::internal_error("TokenManager not managed in application state"));
        // A failure here ends the command with the stored and the in-memory server both unchanged.
        auto cleared = co_await auth::auth_session::clear_session(app, std::move(tokens));
        if (!cleared) co_return Err(std::move(cleared).error());
    }

    // Stored before the program switches: a write that fails leaves the
    // server in use and the stored one the same, and the page hears of it.
    if (auto settings = app->try_state<db_utils::SettingsRepository>()) {
        auto persisted = co_await persist_selected_server_url_with_retry(std::move(settings), url);
        if (!persisted) {
            LOG_WARN(kServerUrlCommandsLogTarget, "Failed to persist selected server URL: {}", persisted.error().to_string());
            // The sign-in is gone all the same: the page must learn of that.
            if (signed_out) auth::emit_auth_token_refreshed(*app, "Could not announce the sign-out");
            co_return Err(std::move(persisted).error());
        }
    }

    state->set_server_url(url);
    // Never fails today; a failure would still leave the new server selected in memory.
    auto rebuilt = co_await app_setup::api_clients::reinitialize_api_clients(app, url);
    if (!rebuilt) LOG_WARN(kServerUrlCommandsLogTarget, "Failed to reinitialize API clients: {}", rebuilt.error().to_string());
    // Sent after the switch and the rebuild, so a page that reacts by asking for the server
    // already gets the new one. The lock is still held here.
    auth::emit_auth_token_refreshed(*app, "Could not announce server selection");
    co_return Result<void>{};
}

platform::async::Task<ipc::IpcAnswer> set_selected_server_url_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto given = CO_ARG_TRY(args.string("url"));
    // The rules run before the lock is taken, so a rejected URL leaves the sign-in and the server
    // untouched. Later steps compare and store this normalised form, not the text the page sent.
    auto url = app_setup::server_url::normalize_selected_server_url(given);
    if (!url) co_return ipc::answer_serializable(std::move(url).error());
    auto changed = co_await change_server(ctx.shell, std::move(*url));
    if (!changed) co_return ipc::answer_serializable(std::move(changed).error());
    co_return ipc::answer_null();
}

} // namespace

platform::async::Task<Result<void>> persist_selected_server_url_with_retry(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string url) {
    for (int attempt = 1;; ++attempt) {
        // Both arguments are passed as copies, since each call moves its own into the pool's
        // closure and the next attempt needs them again.
        auto written = co_await write_on_pool(settings, url);
        if (written) co_return Result<void>{};
        // The attempt count is tested before the pause, so the last failure returns at once: three
        // locked attempts mean two pauses, 500 ms of waiting in all.
        if (attempt >= kServerUrlPersistAttempts || !is_locked_database(written.error()))
            co_return Err(std::move(written).error());
        co_await platform::async::sleep(kServerUrlPersistPause);
    }
}

void register_server_url_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_selected_server_url_command", ipc::SpawnedBody(get_selected_server_url_command)));
    MUST(registry.set("set_selected_server_url_command", ipc::SpawnedBody(set_selected_server_url_command)));
}

} // namespace tovalo::commands::settings
