#include "app_setup/background_initialization.hpp"

#include "agents/codex/warm_up/warm_up.hpp"
#include "app_setup/api_clients/api_clients.hpp"
#include "app_setup/backup_scheduling.hpp"
#include "app_setup/device_link/connection.hpp"
#include "app_setup/file_management.hpp"
#include "app_setup/server_url/server_url.hpp"
#include "app_setup/service_start_gate.hpp"
#include "auth/startup_session.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/app_state.hpp"
#include "services/activity_signal/activity_signal.hpp"
#include "services/browser/startup/bridge_startup.hpp"
#include "utils/locking/manager.hpp"
#include "utils/statics/process_statics.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::app_setup {
namespace {

constexpr std::string_view kLogTarget = "app::app_setup";
constexpr std::string_view kSessionTarget = "app::auth::startup_session";

platform::async::Task<std::optional<std::string>> selected_from_settings(AppPtr app) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return std::nullopt;
    auto url = co_await server_url::resolve_selected_server_url_from_settings(settings->pool());
    co_return url;
}

// Writes `value` under `key` only when the key has no row; a failed read changes nothing.
void fill_if_missing(const db_utils::SettingsRepository& settings, std::string_view key, std::string_view value,
                     std::string_view failure_text) {
    auto stored = settings.get_setting(key);
    if (!stored || stored->has_value()) return;
    if (auto written = settings.set_setting(key, value); !written) {
        LOG_WARN(kLogTarget, "{}: {}", failure_text, written.error().to_string());
    }
}

// False when the task must end: the cell is set but nothing is registered.
bool ensure_file_lock_manager(platform::shell::AppHandle& app) {
    if (app.try_state<utils::locking::FileLockManager>()) {
        LOG_INFO(kLogTarget, "File lock manager skipped (already initialized)");
        return true;
    }
    // Setting the cell a second time would stop the program; here it only ends the phase.
    if (utils::statics::file_lock_manager()) {
        LOG_ERROR(kLogTarget, "{}", AppError::internal_error("Failed to set FILE_LOCK_MANAGER").to_string());
        return false;
    }
    file_management::initialize_file_lock_manager(app);
    LOG_INFO(kLogTarget, "File lock manager initialized (deferred phase)");
    return true;
}

} // namespace

void complete_deferred_steps(DeferredSteps& s) {
    if (!s.start_browser_bridge) s.start_browser_bridge = &services::browser::start_browser_bridge_if_enabled;
    if (!s.restore_sign_in) s.restore_sign_in = &auth::load_persisted_token_or_continue;
    if (!s.warm_up) s.warm_up = &agents::codex::warm_codex_app_server_then_sweep_command_outputs_in_background;
    if (!s.schedule_backups) s.schedule_backups = [](AppPtr app) { schedule_backup_service(std::move(app)); };
    if (!s.server_url_override) {
        s.server_url_override = [] { return server_url::resolve_server_url_override_from_env(); };
    }
    if (!s.selected_server_url) s.selected_server_url = &selected_from_settings;
    if (!s.ensure_fresh_token) {
        s.ensure_fresh_token = [](AppPtr app, std::chrono::seconds margin) {
            return auth::ensure_fresh_token(std::move(app), margin);
        };
    }
    if (!s.emit_token_refreshed) s.emit_token_refreshed = &auth::emit_auth_token_refreshed;
    if (!s.reinitialize_api_clients) s.reinitialize_api_clients = &api_clients::reinitialize_api_clients;
    if (!s.initialize_connection) s.initialize_connection = &device_link::initialize_connection;
}

platform::async::Task<void> sync_runtime_settings_to_database(AppPtr app) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    auto state = app->try_state<runtime::AppState>();
    if (!settings || !state) co_return;
    if (auto url = state->get_server_url()) {
        fill_if_missing(*settings, "selected_server_url", *url, "Failed to sync server URL to DB");
    }
    if (state->get_onboarding_completed() == std::optional<bool>(true)) {
        fill_if_missing(*settings, "onboarding_completed", "true", "Failed to sync onboarding status to DB");
    }
}

platform::async::Task<void> refresh_restored_auth_and_emit(AppPtr app, DeferredSteps steps) {
    complete_deferred_steps(steps);
    std::optional<std::string> token;
    if (auto tokens = app->try_state<auth::TokenManager>()) token = co_await tokens->get();
    if (token) {
        auto fresh = co_await steps.ensure_fresh_token(app, kRestoredTokenMargin);
        if (!fresh) {
            LOG_WARN(kSessionTarget,
                     "Failed to refresh restored auth token during startup; continuing with current auth state: {}",
                     fresh.error().to_string());
        }
    }
    steps.emit_token_refreshed(*app, "Failed to emit auth token restored event after startup keyring restore");
}

platform::async::Task<void> run_background_initialization(AppPtr app, DeferredSteps steps) {
    complete_deferred_steps(steps);
    LOG_INFO(kLogTarget, "Starting background initialization phase...");
    const bool restored = co_await steps.restore_sign_in(app);
    // Each start goes through the gate that a termination request or the
    // shutdown closes; the first one it refuses ends the phase, which would
    // only start more for nobody.
    if (!co_await start_through_gate("the Codex warm-up", [&]() -> platform::async::Task<void> {
            steps.warm_up(app);
            co_return;
        }))
        co_return;

    LOG_INFO(kLogTarget, "Deferred initialization started");
    if (!ensure_file_lock_manager(*app)) co_return;
    if (!co_await start_through_gate("the backup schedule", [&]() -> platform::async::Task<void> {
            steps.schedule_backups(app);
            co_return;
        }))
        co_return;
    co_await sync_runtime_settings_to_database(app);
    LOG_INFO(kLogTarget, "Deferred initialization completed successfully");
    if (!co_await start_through_gate("the daily usage signal", []() -> platform::async::Task<void> {
            services::activity_signal::start_daily_usage_signal();
            co_return;
        }))
        co_return;

    std::optional<std::string> url = steps.server_url_override();
    if (url) {
        LOG_INFO(kLogTarget, "Using transient server URL override from environment during startup: {}", *url);
    } else {
        url = co_await steps.selected_server_url(app);
        if (url) LOG_INFO(kLogTarget, "Resolved selected server URL during startup: {}", *url);
    }
    if (!url) {
        LOG_INFO(kLogTarget, "No selected server URL or saved region found; skipping API client initialization");
        co_return;
    }
    if (auto state = app->try_state<runtime::AppState>()) state->set_server_url(*url);

    if (restored) co_await refresh_restored_auth_and_emit(app, steps);

    if (!co_await start_through_gate("the API clients", [&]() -> platform::async::Task<void> {
            auto clients = co_await steps.reinitialize_api_clients(app, *url);
            if (!clients) {
                LOG_WARN(kLogTarget, "Failed to initialize API clients with resolved server URL during startup: {}",
                         clients.error().to_string());
            }
        }))
        co_return;
    if (!co_await start_through_gate("the device link", [&]() -> platform::async::Task<void> {
            auto link = co_await steps.initialize_connection(app);
            if (!link) LOG_WARN(kLogTarget, "failed_to_start_device_link_client error={}", link.error().debug_string());
        }))
        co_return;
    LOG_INFO(kLogTarget, "Background initialization completed");
}

} // namespace tovalo::app_setup
