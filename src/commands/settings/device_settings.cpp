/*
 * Reads and changes the remote access switch, with the database work moved to the blocking pool.
 * An update keeps a fixed order: the row is stored, the keep-awake control follows, an existing
 * link client is brought in line, and only then, if access is allowed, a connection start is
 * spawned. Errors up to and including the storing are answered to the page; later link failures
 * are only logged, because the choice is already saved by then.
 */
#include "commands/settings/device_settings.hpp"

#include "app_setup/device_link/connection.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/user_records.hpp"
#include "services/device_link_client/client.hpp"
#include "services/device_link_client/relay/outbound_events.hpp"
#include "services/mobile/availability_power.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::settings {

namespace {

constexpr std::string_view kLogTarget = "app::commands::settings::device_settings";

using services::device_link_client::DeviceLinkClient;

Result<void> rotate_forgotten_device_identity_if_needed(const platform::shell::AppHandle& app,
                                                        const db_utils::SettingsRepository& settings) {
    const auto forgotten = TRY(settings.get_bool_setting(db_utils::kDeviceForgottenByServerKey));
    // A missing row and a stored false both mean that the identity is still good and nothing is
    // cleared.
    if (!forgotten || !*forgotten) return {};
    // The next connection must register afresh under a new identity.
    tovalo::auth::device_link::session_persistence::clear_session(app);
    TRY(auth::device_id_manager::clear(app));
    // Reset last on purpose: if clearing the identity fails, TRY leaves before this line, the flag
    // stays set, and the next attempt to allow access repeats the replacement.
    TRY(settings.set_device_forgotten_by_server(false));
    return {};
}

Result<void> store_switch_blocking(const std::shared_ptr<platform::shell::AppHandle>& app,
                                   const db_utils::SettingsRepository& settings, bool allow) {
    // Runs before the switch is stored, so a failed replacement also keeps access from being saved
    // as allowed. Turning access off skips it and leaves the flag for the next time access is
    // allowed.
    if (allow) TRY(rotate_forgotten_device_identity_if_needed(*app, settings));
    TRY(settings.update_device_settings(runtime::DeviceSettings{allow}));
    return {};
}

// Plain functions, not coroutine bodies: see the spawn_blocking pitfall in docs/architecture.md.
platform::async::Task<Result<runtime::DeviceSettings>> read_device_settings_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The closure owns a share of the repository, which therefore lives until the pool has run the
    // job, whatever happens to the caller.
    return platform::async::spawn_blocking([settings = std::move(settings)] { return settings->get_device_settings(); });
}

platform::async::Task<Result<void>> store_on_pool(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<db_utils::SettingsRepository> settings, bool allow) {
    // Replacing the identity and storing the switch form one pool job, run in sequence on the same
    // thread. The closure holds both pointers, so the references passed on stay valid throughout.
    return platform::async::spawn_blocking([app = std::move(app), settings = std::move(settings), allow] {
        return store_switch_blocking(app, *settings, allow);
    });
}

platform::async::Task<ipc::IpcAnswer> get_device_settings_command(ipc::CommandContext ctx) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto stored = co_await read_device_settings_on_pool(std::move(*settings));
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_json(runtime::to_json_value(*stored));
}

// With true, a forgotten identity is replaced, the row becomes true, the power control is enabled,
// an existing client announces visibility and the connection start is spawned. With false, the row
// becomes false, the power control is disabled and an existing client revokes access and shuts
// down; nothing is spawned.
platform::async::Task<ipc::IpcAnswer> update_device_settings_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.value("settings"));
    auto requested = runtime::read_device_settings(value);
    if (!requested) co_return args.error_for("settings", requested.error().detail()).answer();
    const bool allow = requested->allow_remote_access;

    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto stored = co_await store_on_pool(ctx.shell, std::move(*settings), allow);
    // The power control and the link are touched only past this point, so a failed save leaves
    // both as they were.
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());

    // The power control may not be registered; the switch is then stored and the link adjusted
    // without it.
    if (auto power = ctx.shell->try_state<services::mobile::MobileAvailabilityPower>()) {
        if (allow) {
            power->enable_for_remote_access();
        } else {
            power->disable_for_remote_access();
        }
    }
    // Awaited, unlike the start below: when access is turned off, the page's answer waits for the
    // revocation attempt, and when it is turned on, an existing client has been handed its event
    // before the start is spawned.
    co_await sync_existing_device_link_client(ctx.shell, allow);
    // The page gets its answer without waiting for the registration with the server.
    if (allow) platform::async::spawn(start_device_link_if_enabled(ctx.shell));
    co_return ipc::answer_null();
}

} // namespace

platform::async::Task<void> sync_existing_device_link_client(std::shared_ptr<platform::shell::AppHandle> app,
                                                             bool allow_remote_access) {
    auto client = app->try_state<DeviceLinkClient>();
    if (!client) co_return;
    if (allow_remote_access) {
        const auto event = services::device_link_client::relay::outbound_events::device_visibility_event(true);
        // An event that is not admitted is not sent again here; the caller still goes on to start
        // the connection.
        auto admitted = client->admit_event_with_transport_recovery(event.event_type, event.payload, false);
        if (!admitted) {
            LOG_WARN(kLogTarget, "Failed to send device visibility event after settings update: {}",
                     admitted.error().debug_string());
        }
        co_return;
    }
    auto revoked = co_await client->revoke_remote_access_and_shutdown();
    if (!revoked) {
        LOG_WARN(kLogTarget, "Remote access is disabled locally, but the server revocation frame failed: {}",
                 revoked.error().debug_string());
    }
}

platform::async::Task<void> start_device_link_if_enabled(std::shared_ptr<platform::shell::AppHandle> app) {
    auto started = co_await app_setup::device_link::initialize_connection(std::move(app));
    // The update command spawns this task and keeps no result, so the log is the only place where
    // a failure shows.
    if (!started) {
        LOG_WARN(kLogTarget, "Failed to (re)start DeviceLinkClient after settings update: {}",
                 started.error().debug_string());
    }
}

void register_device_settings_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_device_settings", ipc::SpawnedBody(get_device_settings_command)));
    MUST(registry.set("update_device_settings", ipc::SpawnedBody(update_device_settings_command)));
}

} // namespace tovalo::commands::settings
