/*
 * Two routes lead to a restart, and both must first win the same process-wide shutdown phase by
 * swapping it from Idle to RestartInProgress. The page's request wins it and starts the shutdown
 * in one call. The reset reservation wins it early and holds it while the database work runs; its
 * end then either starts the restart or gives the phase back.
 */
#include "setup_handlers/destructive_reset.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "setup_handlers/phase.hpp"
#include "setup_handlers/shutdown.hpp"

namespace tovalo::setup_handlers {

namespace {
constexpr std::string_view kDestructiveResetLogTarget = "app::setup_handlers";
}

void request_graceful_restart(const std::shared_ptr<platform::shell::Shell>& shell, std::string request_id) {
    // Reading the phase and swapping it are separate steps. If another caller leaves Idle in
    // between, the swap fails and the loop reads the new phase, so the page gets an answer that
    // fits it.
    for (;;) {
        const auto phase = shutdown_phase();
        if (phase == ShutdownPhase::RestartAllowed) {
            shutdown::emit_graceful_restart_result(
                shell, {std::move(request_id), AppGracefulRestartOutcome::Restarting, std::nullopt});
            return;
        }
        if (phase != ShutdownPhase::Idle) {
            shutdown::emit_graceful_restart_result(shell, {std::move(request_id), AppGracefulRestartOutcome::Canceled,
                                                           AppGracefulRestartCancellationReason::ShutdownInProgress});
            return;
        }
        if (compare_and_swap_shutdown_phase(ShutdownPhase::Idle, ShutdownPhase::RestartInProgress)) break;
    }
    shutdown::begin_graceful_shutdown(shell, true, false, std::move(request_id));
}

std::expected<DestructiveDatabaseResetRestartReservation, DestructiveDatabaseResetRestartReservationError>
DestructiveDatabaseResetRestartReservation::acquire(std::shared_ptr<platform::shell::Shell> shell) {
    // Unlike the page's request, this makes a single attempt: any phase but Idle is an error for
    // the caller.
    if (!compare_and_swap_shutdown_phase(ShutdownPhase::Idle, ShutdownPhase::RestartInProgress))
        return std::unexpected(DestructiveDatabaseResetRestartReservationError{});
    return DestructiveDatabaseResetRestartReservation(std::move(shell));
}

// The null shell left in `other` marks it as no longer the owner. acquire() moves a temporary into
// its result, and without that mark the temporary's destructor would hand back the phase just won.
DestructiveDatabaseResetRestartReservation::DestructiveDatabaseResetRestartReservation(
    DestructiveDatabaseResetRestartReservation&& other) noexcept
    : shell_(std::move(other.shell_)), mutation_began_(other.mutation_began_),
      restart_requested_(other.restart_requested_) {
    other.shell_.reset();
}

void DestructiveDatabaseResetRestartReservation::restart() && {
    // Set first, because the destructor still runs on this object and must neither start a second
    // shutdown nor release the phase.
    restart_requested_ = true;
    shutdown::begin_graceful_shutdown(shell_, true, true, std::nullopt);
}

DestructiveDatabaseResetRestartReservation::~DestructiveDatabaseResetRestartReservation() {
    if (!shell_ || restart_requested_) return;
    if (mutation_began_) {
        LOG_WARN(kDestructiveResetLogTarget, "Database reset stopped after mutation began; continuing the reserved restart");
        shutdown::begin_graceful_shutdown(std::move(shell_), true, true, std::nullopt);
        return;
    }
    // Nothing was changed on disk, so the phase is handed back, naming the one this reservation
    // took.
    if (!shutdown::return_phase_to_idle(shell_, ShutdownPhase::RestartInProgress))
        LOG_WARN(kDestructiveResetLogTarget, "Database-reset restart reservation could not return its phase to idle");
}

} // namespace tovalo::setup_handlers
