// Window close, exit and restart. Every way out of the running program goes
// through one graceful shutdown: the page in the main window saves its
// session first (skipped only for the restart that ends a database reset),
// then the runtime services stop (at most 5 seconds) and the shell exits with
// status 0 or restarts. A refused or missing save cancels the shutdown and
// brings the main window back. SHUTDOWN_PHASE (phase.hpp) lets one exit,
// restart or database reset run at a time. A termination signal reaches the
// shell as an exit request like any other; a repeated one no longer waits
// for the page (handle_forced_exit_requested). One that finds the phase held
// ends the program all the same: the shutdown under way exits instead of
// restarting, and a phase handed back to idle begins the exit.
// Once the exit is certain (a termination signal, or the services about to
// stop), a launch is no longer handed to this program: it gives up the
// single-instance name and marks its data folder lock as leaving, so that the
// new launch starts as the program once this one has let go of the folder.
// While the exit may still be cancelled (the page's save) a launch waits for
// the outcome: handed to this program if the exit is cancelled, else told to
// start again once the name is given up.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/shell/shell.hpp"
#include "setup_handlers/events.hpp"
#include "setup_handlers/phase.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::setup_handlers::shutdown {

inline constexpr std::chrono::seconds kRuntimeServicesShutdownLimit{5};

// A window asks to close. Other windows than "main" close as usual; the main
// window is hidden to the tray when the preferences ask for it and a tray
// exists, otherwise the close is prevented and a graceful exit begins. Finds
// the shell through GLOBAL_APP_HANDLE; before the set-up hook stored it, the
// close goes ahead and the exit request that follows is handled instead.
void handle_close_requested(const std::shared_ptr<platform::shell::Window>& window,
                            platform::shell::CloseRequest& request);
void handle_close_requested_for(const std::shared_ptr<platform::shell::Shell>& shell,
                            const std::shared_ptr<platform::shell::Window>& window,
                            platform::shell::CloseRequest& request);

// The run loop is asked to end. Prevented and turned into a graceful exit or
// restart, unless that very kind has already been allowed.
void handle_exit_requested(const std::shared_ptr<platform::shell::Shell>& shell,
                           platform::shell::ExitRequest& request);

// A termination signal came again after the first one's exit request: the
// runtime services are stopped (at most kRuntimeServicesShutdownLimit) and the
// program exits with status 0, without waiting for the page's save. Nothing
// more happens when the services are already stopping.
void handle_forced_exit_requested(const std::shared_ptr<platform::shell::Shell>& shell, int signal);

// Spawns the shutdown task and returns at once. The caller has already moved
// SHUTDOWN_PHASE to 1 (exit) or 2 (restart), or holds the reset reservation.
// From here until the phase is idle again or the single-instance name is
// given up, a launch waits for the exit's outcome (Shell::exit_begun).
void begin_graceful_shutdown(std::shared_ptr<platform::shell::Shell> shell, bool restart, bool skip_frontend_save,
                             std::optional<std::string> request_id);

// Takes SHUTDOWN_PHASE from `from` back to idle: a canceled shutdown, or a
// database reset's reservation released before the reset changed anything.
// The launches that waited for the outcome are handed to this program.
// A termination signal that came while `from` held the phase could only be
// recorded; its exit begins here, unless another exit took the idle phase
// first. False, and nothing done, when the phase was not `from`.
bool return_phase_to_idle(const std::shared_ptr<platform::shell::Shell>& shell, ShutdownPhase from);

// "app-graceful-restart-result" to the main window; a failure is logged.
void emit_graceful_restart_result(const std::shared_ptr<platform::shell::Shell>& shell,
                                  AppGracefulRestartResult result);

// Shows and focuses the main window, ignoring failures.
void restore_main_window_after_canceled_shutdown(const std::shared_ptr<platform::shell::Shell>& shell);

// Records the program's leaving (runtime/program_leaving.hpp), then stops
// the device link, the backup loop, the browser bridge and every Codex
// app-server together: none of them starts again, whoever asks. Returns when
// all have finished or kRuntimeServicesShutdownLimit after it began.
platform::async::Task<void> shutdown_runtime_services(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::setup_handlers::shutdown
