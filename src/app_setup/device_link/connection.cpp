/*
 * Starts, restarts and stops the device link, one run at a time under restart_lock. A start checks
 * its preconditions in order (leaving, pool, setting, token, server URL), then points the shared
 * client at the server, asks prepare_connection_start whether a new task is due, disconnects the
 * old transport and lets replace_connection_task swap the tasks. The stop for the exit takes the
 * same lock, so it cannot run in the middle of a start.
 */
#include "app_setup/device_link/connection.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "app_setup/device_link/power.hpp"
#include "app_setup/device_link/task_state.hpp"
#include "app_setup/server_url/server_url.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/program_leaving.hpp"
#include "services/device_link_client/client.hpp"
#include "services/mobile/availability_power.hpp"

namespace tovalo::app_setup::device_link {

namespace async = platform::async;
using services::device_link_client::DeviceLinkClient;

namespace {

constexpr std::string_view kConnectionLogTarget = "app::app_setup::device_link::connection";

async::Task<std::optional<std::string>> read_token(std::shared_ptr<platform::shell::AppHandle> app) {
    auto tokens = app->try_state<auth::TokenManager>();
    // A missing token manager reads the same as being signed out: the start is skipped without an
    // error.
    if (!tokens) co_return std::nullopt;
    auto token = co_await tokens->get();
    co_return token;
}

async::Task<void> restart_after_server_change(std::shared_ptr<platform::shell::AppHandle> app) {
    auto started = co_await initialize_connection(std::move(app));
    // This runs detached, so the log line is the only place where the failure shows.
    if (!started)
        LOG_WARN(kConnectionLogTarget, "Failed to reinitialize DeviceLinkClient after server change: {}",
                 started.error().debug_string());
}

} // namespace

std::shared_ptr<tovalo::api_clients::ServerProxyClient> current_proxy_client(const platform::shell::AppHandle& app) {
    auto slot = app.try_state<tovalo::api_clients::ServerProxyClientSlot>();
    if (!slot) return nullptr;
    return slot->get();
}

async::Task<std::optional<std::string>> resolve_server_url(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::shared_ptr<platform::sql::Pool> pool) {
    // The order matters: the link follows the server that the API calls use now, even if the
    // environment or the settings name another. The settings are read only when the first two give
    // nothing.
    if (auto client = current_proxy_client(*app)) co_return std::string(client->base_url());
    if (auto override_url = server_url::resolve_server_url_override_from_env()) co_return override_url;
    auto selected = co_await server_url::resolve_selected_server_url_from_settings(std::move(pool));
    co_return selected;
}

void ensure_client(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& server_url) {
    // One client object serves all restarts; a changed server only updates its address, and no
    // second client is registered.
    if (auto client = app->try_state<DeviceLinkClient>()) {
        client->set_server_url(server_url);
        return;
    }
    auto created = services::device_link_client::new_device_link_client(app, server_url);
    if (app->manage<DeviceLinkClient>(std::move(created))) return;
    // Another caller registered its client first: use that one.
    if (auto client = app->try_state<DeviceLinkClient>()) client->set_server_url(server_url);
}

namespace {

async::Task<Result<void>> start_connection(std::shared_ptr<platform::shell::AppHandle> app) {
    auto state = device_link_task_state(*app);
    // Held to the end of the coroutine, across every wait below, so a second caller looks at the
    // link only after this start has finished its work.
    auto guard = co_await state->restart_lock.lock();
    // Whoever asks (a sign-in, a server change, the API clients' restart, the
    // supervisor): a link started now would outlive the exit. Looked at under
    // the lock that the exit's stop takes after the leaving is recorded.
    if (tovalo::runtime::program_leaving()) {
        LOG_INFO(kConnectionLogTarget, "Not starting DeviceLinkClient: the program is leaving");
        co_return Result<void>{};
    }
    LOG_INFO(kConnectionLogTarget, "Starting DeviceLinkClient connection...");

    auto pool = app->try_state<platform::sql::Pool>();
    // This and the later skips return success, so a caller cannot tell a skip from a start. The
    // supervisor's later passes try again once the missing piece is there.
    if (!pool) {
        LOG_INFO(kConnectionLogTarget, "SQLite pool not yet available, deferring DeviceLinkClient start");
        co_return Result<void>{};
    }
    auto enabled = co_await mobile_access_is_enabled(app);
    if (!enabled) co_return Err(std::move(enabled).error());
    auto power = app->try_state<services::mobile::MobileAvailabilityPower>();
    if (!*enabled) {
        if (power) power->disable_for_remote_access();
        LOG_INFO(kConnectionLogTarget, "Device not discoverable or remote access disabled, skipping DeviceLinkClient");
        co_return Result<void>{};
    }
    // Follows the setting and not the link: it is switched on even if the token or the server URL
    // then turns out to be missing.
    if (power) power->enable_for_remote_access();

    auto token = co_await read_token(app);
    if (!token) {
        LOG_INFO(kConnectionLogTarget, "No authentication token available, skipping DeviceLinkClient");
        co_return Result<void>{};
    }
    auto server_url = co_await resolve_server_url(app, std::move(pool));
    if (!server_url) {
        LOG_INFO(kConnectionLogTarget, "No selected server URL, skipping DeviceLinkClient");
        co_return Result<void>{};
    }
    LOG_INFO(kConnectionLogTarget, "Using server URL for DeviceLinkClient: {}", *server_url);
    ensure_client(app, *server_url);

    // Has to come before the disconnect: it judges whether the present transport is connected and
    // fresh, which could no longer be seen afterwards. An empty answer leaves the working link
    // untouched.
    auto generation = prepare_connection_start(*app, *server_url);
    if (!generation) co_return Result<void>{};
    std::uint64_t transport_generation = 0;
    auto client = app->try_state<DeviceLinkClient>();
    if (client) {
        // Ends the old transport so that the old task's loop can finish; replace_connection_task
        // waits for that end and would otherwise wait on a loop that is still being served. The
        // number returned here goes to the new task's start.
        auto disconnected = co_await client->disconnect_transport();
        transport_generation = disconnected;
    }
    co_await replace_connection_task(app, std::move(*server_url), *generation, transport_generation);
    LOG_INFO(kConnectionLogTarget, "DeviceLinkClient started successfully");
    co_return Result<void>{};
}

} // namespace

async::Task<Result<void>> initialize_connection(std::shared_ptr<platform::shell::AppHandle> app) {
    auto started = co_await start_connection(std::move(app));
    co_return started;
}

async::Task<bool> stop_device_link_for_exit(std::shared_ptr<platform::shell::AppHandle> app) {
    // The guard is kept until shutdown() is done. A start queued behind it then finds
    // program_leaving() true and gives up, provided the leaving was recorded before this call.
    auto state = device_link_task_state(*app);
    // A start under way holds the lock: it ends first, and its client is shut down here.
    auto guard = co_await state->restart_lock.lock();
    auto client = app->try_state<DeviceLinkClient>();
    if (!client) co_return false;
    co_await client->shutdown();
    co_return true;
}

async::Task<void> restart_after_api_clients_reinitialized(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::shared_ptr<auth::TokenManager> token_manager) {
    auto token = co_await token_manager->get();
    // Only the presence of a token counts here; its value is dropped and start_connection reads it
    // afresh.
    if (!token) co_return;
    // Spawned rather than awaited, so the caller does not wait for the restart lock or for the old
    // task to end.
    async::spawn(restart_after_server_change(std::move(app)));
}

} // namespace tovalo::app_setup::device_link
