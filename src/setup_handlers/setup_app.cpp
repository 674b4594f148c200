/*
 * Brings the program up in a fixed order once the shell calls the hook. Unset steps are first
 * filled with the program's own, then the critical phase runs to its end, and the stored settings,
 * tray, background work and listeners follow. A failed critical phase goes through the fatal step,
 * a language failure or a damaged database returns an error, and slow preferences or a missing
 * tray only log a warning. Steps that are waited for run on the chosen runtime while the calling
 * thread blocks, each under its own limit.
 */
#include "setup_handlers/setup_app.hpp"

#include "app/program.hpp"
#include "app_setup/critical_initialization.hpp"
#include "app_setup/database/bootstrap.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "commands/application/language.hpp"
#include "commands/application/main_window.hpp"
#include "commands/application/window_background.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/app_state.hpp"
#include "setup_handlers/background_initialization.hpp"
#include "setup_handlers/event_listeners.hpp"
#include "setup_handlers/initialization.hpp"
#include "tray/tray_controller.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace tovalo::setup_handlers {
namespace {

constexpr std::string_view kSetupAppLogTarget = "app::setup_handlers::initialization";

bool read_flag(const db_utils::SettingsRepository& settings, std::string_view key) {
    auto value = settings.get_bool_setting(key);
    // Three checks in turn: the read succeeded, the key holds a value, and that value is true. A
    // missing key therefore counts as false, just like a failed read.
    return value && *value && **value;
}

utils::statics::BgPrefs read_preferences(const db_utils::SettingsRepository& settings) {
    utils::statics::BgPrefs prefs;
    prefs.background_run_enabled = read_flag(settings, "background_run_enabled");
    prefs.minimize_to_tray_on_close = read_flag(settings, "minimize_to_tray_on_close");
    prefs.start_with_system = read_flag(settings, "start_with_system");
    prefs.launch_minimized = read_flag(settings, "launch_minimized");
    prefs.show_notifications = read_flag(settings, "show_notifications");
    return prefs;
}

// Fills the program's own step for each member left unset.
void complete(SetupSteps& steps) {
    if (!steps.fatal) steps.fatal = [](std::string_view message) { app::fatal_exit(message); };
    if (!steps.critical_phase) {
        // The pointer is copied out so that the lambda captures it by value and not `steps`, which
        // a step left running at its limit can outlive.
        auto* rt = steps.runtime;
        steps.critical_phase = [rt](AppPtr app) {
            return app_setup::run_critical_initialization(std::move(app), app_setup::CriticalInitOptions{.app_version = std::nullopt, .runtime = rt});
        };
    }
    if (!steps.load_preferences) {
        auto* rt = steps.runtime;
        steps.load_preferences = [rt](std::shared_ptr<db_utils::SettingsRepository> settings) {
            return load_background_preferences(std::move(settings), rt);
        };
    }
    if (!steps.outbox_startup_sweep) steps.outbox_startup_sweep = &chat::outbox::service::commands::spawn_workspace_chat_outbox_startup_sweep;
    if (!steps.deferred_phase) steps.deferred_phase = [](AppPtr app) { start_background_initialization(std::move(app)); };
    if (!steps.start_listeners) {
        steps.start_listeners = [](AppPtr app) {
            event_listeners::start_device_link_after_auth(app);
            event_listeners::register_listeners(app);
        };
    }
    if (!steps.start_attempt_cleanup) {
        steps.start_attempt_cleanup = [](AppPtr app) {
            auto state = app->try_state<runtime::AppState>();
            // The program's assembly registers AppState before the shell calls the hook.
            if (!state) app::fatal_exit("AppState is not registered before the set-up hook");
            event_listeners::start_auth0_cleanup_loop(state->auth0_state_store());
        };
    }
}

// Reports a failed critical phase. The fatal step gets the message first, because the next line
// moves it into the error; that line is reached only when the fatal step returns.
Result<void> stop(SetupSteps& steps, std::string message) {
    steps.fatal(message);
    return std::unexpected(AppError::internal_error(std::move(message)));
}

// Runs a step from a copy that the task itself holds. Start-up gives up on a
// step at its limit and goes on (or stops with its message) even when the step
// cannot be stopped, a blocking database read for one: the step then ends on
// its own after `steps` is gone, so nothing it uses may live there.
template <class R, class Arg>
platform::async::Task<R> owned_step(std::function<platform::async::Task<R>(Arg)> step, Arg arg) {
    co_return co_await step(std::move(arg));
}

} // namespace

platform::async::Task<utils::statics::BgPrefs> load_background_preferences(
    std::shared_ptr<db_utils::SettingsRepository> settings, platform::async::Runtime* runtime) {
    auto& rt = platform::async::Runtime::or_global(runtime);
    // The closure takes over the shared pointer, so the repository lives until the reads end, even
    // if the caller has stopped waiting for them.
    return platform::async::spawn_blocking(rt, [settings = std::move(settings)] { return read_preferences(*settings); });
}

Result<void> setup_app(const std::shared_ptr<platform::shell::Shell>& shell) { return setup_app_with(shell, SetupSteps{}); }

Result<void> setup_app_with(const std::shared_ptr<platform::shell::Shell>& shell, SetupSteps steps) {
    // Must come first: the steps below are called without a check, and calling an empty
    // std::function throws.
    complete(steps);
    auto& rt = platform::async::Runtime::or_global(steps.runtime);
    AppPtr app = shell;

    LOG_INFO(kSetupAppLogTarget, "Starting Tovalo Desktop application");
    LOG_INFO(kSetupAppLogTarget, "App identifier: {}", platform::shell::kAppIdentifier);
    // Set before any step runs, so that code which looks up the global handle finds it; the window
    // close handler, for one, does nothing without it.
    platform::shell::set_global_app_handle(shell);
    LOG_INFO(kSetupAppLogTarget, "Using OS keyring for secure credential storage.");

    {
        // The result has two layers: the outer one is empty when the limit passed, the inner one
        // carries the phase's own error. The outer must be tested first, since reading the inner
        // one of an empty result is not valid.
        auto critical = platform::async::block_on(rt, owned_step(steps.critical_phase, app), steps.critical_limit,
                                                  platform::async::AtLimit::LeaveIt);
        if (!critical) return stop(steps, "CRITICAL: Critical initialization timed out after 60 seconds");
        if (!*critical) {
            return stop(steps, fmt::format("CRITICAL: Critical initialization failed: {}", critical->error().to_string()));
        }
    }

    commands::application::window_background::apply_stored_window_background(shell, &rt);
    // Unlike a failed critical phase, this failure does not call the fatal step: the error goes
    // back to the hook's caller, and none of the later steps are started.
    if (auto language = commands::application::language::initialize(shell); !language) {
        return Err(app_setup::database::refused_if_database_in_use_or_damaged(*shell, "read its settings",
                                                                              std::move(language).error()));
    }
    steps.outbox_startup_sweep(app);

    // Without a registered repository the whole block is skipped and the preferences are never
    // initialized here, which is different from initializing them with defaults.
    if (auto settings = shell->try_state<db_utils::SettingsRepository>()) {
        utils::statics::BgPrefs prefs;
        if (auto loaded = platform::async::block_on(rt, owned_step(steps.load_preferences, settings),
                                                    steps.preferences_limit, platform::async::AtLimit::LeaveIt)) {
            // Only a load that ended in time is copied. After a timeout `prefs` keeps its default
            // values, and a load that finishes later no longer changes what is stored below.
            prefs = *loaded;
        } else {
            LOG_WARN(kSetupAppLogTarget, "Timed out loading background preferences; using defaults");
        }
        utils::statics::bg_prefs_init(prefs);
    }
    // The reads above go on from a failure of SQLite's; one that found the
    // file damaged ends the start.
    if (auto sound = app_setup::database::refuse_if_found_damaged(*shell); !sound) return sound;

    // The tray is optional. When it fails no TrayController is managed, so closing the main window
    // finds none and begins an exit instead of hiding the window.
    if (auto tray = tray::TrayController::init(shell)) {
        shell->manage<tray::TrayController>(std::move(*tray));
    } else {
        LOG_WARN(kSetupAppLogTarget, "The system tray is not available: {}", tray.error().to_string());
    }

    // Background work and listeners start only after the last early return above, so a refused
    // start leaves none of them running. The calls return nothing, so a failure inside them cannot
    // change the hook's result.
    steps.deferred_phase(app);
    steps.start_listeners(app);
    initialization::register_graceful_restart_listener(shell);
    steps.start_attempt_cleanup(app);
    // Gets the raw pointer, which may be null, and not the resolved `rt` that the waits above
    // used.
    commands::application::spawn_main_window_reveal_fallback(shell, steps.runtime);
    return {};
}

} // namespace tovalo::setup_handlers
