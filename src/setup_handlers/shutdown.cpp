#include "setup_handlers/shutdown.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "app_setup/backup_scheduling.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "app_setup/device_link/connection.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "commands/application/language.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/program_leaving.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"
#include "setup_handlers/frontend_save.hpp"
#include "setup_handlers/phase.hpp"
#include "tray/tray_controller.hpp"
#include "utils/seams/step_hook.hpp"
#include "utils/statics/process_statics.hpp"

namespace tovalo::setup_handlers::shutdown {

namespace async = platform::async;
using platform::shell::Shell;

namespace {

constexpr std::string_view kLogTarget = "app::setup_handlers::shutdown";
constexpr std::chrono::milliseconds kSendsUnderWayPoll{20};

std::optional<AppGracefulRestartCancellationReason> reason_for(FrontendSessionSaveOutcome outcome) {
    switch (outcome) {
    case FrontendSessionSaveOutcome::Saved: return std::nullopt;
    case FrontendSessionSaveOutcome::Refused: return AppGracefulRestartCancellationReason::SessionSaveFailed;
    case FrontendSessionSaveOutcome::TimedOut: return AppGracefulRestartCancellationReason::SessionSaveTimedOut;
    case FrontendSessionSaveOutcome::ListenerClosed:
    case FrontendSessionSaveOutcome::PageEnded:
        return AppGracefulRestartCancellationReason::AcknowledgementListenerClosed;
    case FrontendSessionSaveOutcome::NotRequested: return AppGracefulRestartCancellationReason::RequestEmissionFailed;
    }
    return AppGracefulRestartCancellationReason::RequestEmissionFailed;
}

// Hides the main window to the tray when the preferences ask for it and a tray exists.
bool hide_to_tray(Shell& shell, platform::shell::Window& window) {
    const auto prefs = utils::statics::bg_prefs_get();
    if (!prefs) return false;
    if (!shell.try_state<tray::TrayController>()) return false;
    if (!prefs->background_run_enabled && !prefs->minimize_to_tray_on_close) return false;
    (void)window.hide();
    if (prefs->show_notifications) {
        const auto& texts = commands::application::language::messages(shell);
        (void)shell.show_notification(texts.hidden_notification_title, texts.hidden_notification_body);
    }
    return true;
}

// Takes the phase from idle to `target`; false when another exit, restart or
// reset holds it.
bool leave_idle(ShutdownPhase target) {
    for (;;) {
        if (shutdown_phase() != ShutdownPhase::Idle) return false;
        if (compare_and_swap_shutdown_phase(ShutdownPhase::Idle, target)) return true;
    }
}

// The exit is certain: a launch from now on is not handed to this program,
// which is leaving, but starts as the program itself, and waits for this one
// to let go of the data folder instead of refusing.
void hand_over_to_the_next_launch(Shell& shell) {
    app_setup::database::mark_data_folder_locks_leaving();
    shell.give_up_single_instance_name();
    utils::seams::reached_step("shutdown: handed over to the next launch");
}

async::Task<void> graceful_shutdown_task(std::shared_ptr<Shell> shell, bool restart, bool skip_frontend_save,
                                         std::optional<std::string> request_id) {
#ifdef TOVALO_TEST_SEAMS
    const GracefulShutdownTaskCountForTests counted;
#endif
    if (skip_frontend_save) {
        LOG_INFO(kLogTarget, "Skipping frontend save for the destructive database-reset restart");
    } else {
        FrontendSessionSaveOutcome outcome = FrontendSessionSaveOutcome::NotRequested;
        auto pending = request_frontend_session_save(shell);
        if (pending) {
            utils::seams::reached_step("shutdown: waiting for the page's save");
            outcome = co_await wait_for_frontend_session_save(std::move(*pending), kFrontendSessionSaveLimit);
        }
        const bool saved = outcome == FrontendSessionSaveOutcome::Saved;
        const bool terminating = termination_requested();
        const bool exit_claimed = final_shutdown_claimed();
        log_frontend_session_save_outcome(outcome, !saved && !terminating && !exit_claimed);
        if (!saved && terminating) {
            // The system is ending the program whatever the page says: staying
            // up would only wait for its SIGKILL, with the services unstopped.
            LOG_WARN(kLogTarget, "The page did not save before a termination signal's exit; exiting anyway");
            restart = false;
        } else if (!saved) {
            // A forced exit began meanwhile: there is no shutdown left to cancel.
            if (exit_claimed) co_return;
            const auto in_progress = restart ? ShutdownPhase::RestartInProgress : ShutdownPhase::ExitInProgress;
            utils::seams::reached_step("shutdown: canceling, the phase still held");
            if (!return_phase_to_idle(shell, in_progress))
                LOG_WARN(kLogTarget, "Shutdown save failed after its shutdown phase had already changed");
            restore_main_window_after_canceled_shutdown(shell);
            if (request_id)
                emit_graceful_restart_result(
                    shell, {std::move(*request_id), AppGracefulRestartOutcome::Canceled, reason_for(outcome)});
            co_return;
        }
    }
    // A forced exit that began meanwhile stops the services and exits itself.
    if (!claim_final_shutdown()) co_return;
    hand_over_to_the_next_launch(*shell);
    if (request_id)
        emit_graceful_restart_result(shell, {std::move(*request_id), AppGracefulRestartOutcome::Restarting, std::nullopt});
    co_await shutdown_runtime_services(shell);
    // A termination signal during a restart asked for the end: a program
    // started anew would be exactly what the signal's sender stopped. Also a
    // database reset's restart: the next start finds the files as the reset
    // left them, as the restarted program would have.
    if (restart && termination_requested()) {
        LOG_WARN(kLogTarget, "A termination signal came during the restart; exiting instead");
        restart = false;
    }
    store_shutdown_phase(restart ? ShutdownPhase::RestartAllowed : ShutdownPhase::ExitAllowed);
    if (restart) {
        LOG_INFO(kLogTarget, "Restarting application");
        shell->request_restart();
    } else {
        LOG_INFO(kLogTarget, "Exiting application");
        shell->request_exit(0);
    }
}

async::Task<void> forced_exit_task(std::shared_ptr<Shell> shell) {
    co_await shutdown_runtime_services(shell);
    store_shutdown_phase(ShutdownPhase::ExitAllowed);
    LOG_INFO(kLogTarget, "Exiting application");
    shell->request_exit(0);
}

// Each branch holds a sender of `done`; the waiter learns that all ended
// when the channel closes.
async::Task<void> stop_device_link(std::shared_ptr<platform::shell::AppHandle> app, async::Sender<int> done) {
    if (co_await app_setup::device_link::stop_device_link_for_exit(std::move(app)))
        LOG_INFO(kLogTarget, "DeviceLinkClient shutdown complete");
    (void)done;
}

async::Task<void> stop_backup_loop(std::shared_ptr<platform::shell::AppHandle> app, async::Sender<int> done) {
    co_await app_setup::stop_backup_loop_for_exit(std::move(app));
    (void)done;
}

async::Task<void> stop_codex(std::shared_ptr<platform::shell::AppHandle> app, async::Sender<int> done) {
    co_await agents::codex::app_server::registry::shutdown_codex_app_server_for_app_exit(std::move(app));
    LOG_INFO(kLogTarget, "Codex app-server shutdown complete");
    (void)done;
}

// The bridge's socket file goes with it; left behind, it would stand until
// the next start. Stopping no bridge says nothing.
async::Task<void> stop_browser_bridge_for_exit(async::Sender<int> done) {
    const bool running = (co_await services::browser::command_queue::current_browser_bridge()) != nullptr;
    auto stopped = co_await services::browser::lifecycle::stop_browser_bridge();
    if (!stopped) {
        LOG_WARN(kLogTarget, "Failed to stop the browser bridge: {}", stopped.error().to_string());
    } else if (running) {
        LOG_INFO(kLogTarget, "Browser bridge shutdown complete");
    }
    (void)done;
}

async::Task<void> wait_until_closed(std::shared_ptr<async::Receiver<int>> done) {
    for (;;) {
        auto value = co_await done->recv();
        if (!value) break;
    }
}

// The outbox's sends under way end once the services they use have stopped:
// a turn whose app-server went fails and is settled, a send the exit refused
// puts its entry back as it was, and a drain starts no new send. Their end is
// awaited, so that the exit stops no runtime under a send half written.
async::Task<void> wait_for_sends_under_way() {
    utils::seams::reached_step("shutdown: waiting for the sends under way");
    while (chat::outbox::storage::drain_state::any_send_under_way()) co_await async::sleep(kSendsUnderWayPoll);
}

} // namespace

void handle_close_requested(const std::shared_ptr<platform::shell::Window>& window,
                            platform::shell::CloseRequest& request) {
    auto shell = std::dynamic_pointer_cast<Shell>(platform::shell::global_app_handle());
    if (!shell) return;
    handle_close_requested_for(shell, window, request);
}

void handle_close_requested_for(const std::shared_ptr<Shell>& shell, const std::shared_ptr<platform::shell::Window>& window,
                            platform::shell::CloseRequest& request) {
    if (!window || window->label() != platform::shell::kMainWindowLabel) return;
    request.prevent();
    if (hide_to_tray(*shell, *window)) return;
    // A close while another exit or restart runs is swallowed.
    if (!leave_idle(ShutdownPhase::ExitInProgress)) return;
    begin_graceful_shutdown(shell, false, false, std::nullopt);
}

void handle_exit_requested(const std::shared_ptr<Shell>& shell, platform::shell::ExitRequest& request) {
    // Also when another exit or restart already runs: that one then ends in
    // the exit, whatever the page answers. A reset's reservation holding the
    // phase hands the exit on when it is released (return_phase_to_idle).
    if (request.from_termination_signal()) {
        mark_termination_requested();
        hand_over_to_the_next_launch(*shell);
    }
    const bool restart = request.is_restart();
    const auto target = restart ? ShutdownPhase::RestartInProgress : ShutdownPhase::ExitInProgress;
    const auto allowed = restart ? ShutdownPhase::RestartAllowed : ShutdownPhase::ExitAllowed;
    for (;;) {
        const auto phase = shutdown_phase();
        if (phase != ShutdownPhase::Idle) {
            if (phase != allowed) request.prevent();
            return;
        }
        if (compare_and_swap_shutdown_phase(ShutdownPhase::Idle, target)) break;
    }
    request.prevent();
    begin_graceful_shutdown(shell, restart, false, std::nullopt);
}

void handle_forced_exit_requested(const std::shared_ptr<Shell>& shell, int signal) {
    // A close, restart or reset that starts now would only be cut short.
    (void)leave_idle(ShutdownPhase::ExitInProgress);
    const auto phase = shutdown_phase();
    if (phase == ShutdownPhase::ExitAllowed || phase == ShutdownPhase::RestartAllowed || !claim_final_shutdown()) {
        LOG_INFO(kLogTarget, "Received {} again; the program is already stopping its services",
                 platform::shell::termination_signal_name(signal));
        return;
    }
    LOG_WARN(kLogTarget, "Received {} again; stopping the services and exiting without waiting for the page",
             platform::shell::termination_signal_name(signal));
    async::spawn(forced_exit_task(shell));
}

bool return_phase_to_idle(const std::shared_ptr<Shell>& shell, ShutdownPhase from) {
    if (!compare_and_swap_shutdown_phase(from, ShutdownPhase::Idle)) return false;
    shell->exit_cancelled();
    // The exit request records the signal before it looks at the phase, and
    // this looks at the record after the phase is idle: at least one of the
    // two sees the other, and leave_idle lets only one of them begin the exit.
    if (termination_requested() && leave_idle(ShutdownPhase::ExitInProgress)) {
        LOG_INFO(kLogTarget, "A termination signal came while the shutdown phase was held; exiting now");
        begin_graceful_shutdown(shell, false, false, std::nullopt);
    }
    return true;
}

void begin_graceful_shutdown(std::shared_ptr<Shell> shell, bool restart, bool skip_frontend_save,
                             std::optional<std::string> request_id) {
    // Before the caller returns to the loop: a launch the loop handles next
    // already waits for the exit's outcome.
    shell->exit_begun();
    async::spawn(graceful_shutdown_task(std::move(shell), restart, skip_frontend_save, std::move(request_id)));
}

void emit_graceful_restart_result(const std::shared_ptr<Shell>& shell, AppGracefulRestartResult result) {
    auto emitted = shell->emit_to_raw(platform::shell::kMainWindowLabel, kGracefulRestartResultEvent,
                                      graceful_restart_result_payload(result));
    if (!emitted)
        LOG_WARN(kLogTarget, "Failed to report graceful restart result to the frontend: {}", emitted.error().to_string());
}

void restore_main_window_after_canceled_shutdown(const std::shared_ptr<Shell>& shell) {
    auto window = shell->get_window(platform::shell::kMainWindowLabel);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

async::Task<void> shutdown_runtime_services(std::shared_ptr<platform::shell::AppHandle> app) {
    const auto deadline = (co_await async::current_clock())->monotonic_now() + kRuntimeServicesShutdownLimit;
    utils::seams::reached_step("shutdown: stopping the services");
    // No service starts any more, whoever asks: each start looks under the
    // lock its stop below takes, so a start under way ends first and is
    // stopped, and a later one is refused.
    tovalo::runtime::mark_program_leaving();
    // No structured binding here: g++ 12 mishandles them in coroutine bodies.
    auto ends = async::channel<int>(1);
    auto done = std::make_shared<async::Receiver<int>>(std::move(ends.second));
    // Every branch starts before any is awaited, so a slow one never delays the others.
    async::spawn(stop_device_link(app, ends.first));
    async::spawn(stop_backup_loop(app, ends.first));
    async::spawn(stop_browser_bridge_for_exit(ends.first));
    async::spawn(stop_codex(app, std::move(ends.first)));
    auto finished = co_await async::timeout_at(deadline, wait_until_closed(done));
    if (finished) finished = co_await async::timeout_at(deadline, wait_for_sends_under_way());
    if (!finished) {
        LOG_WARN(kLogTarget, "Shutdown cleanup timed out after 5 seconds");
    } else {
        LOG_INFO(kLogTarget, "Shutdown cleanup completed successfully");
    }
}

} // namespace tovalo::setup_handlers::shutdown
