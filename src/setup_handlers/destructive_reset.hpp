// The restart asked for by the page, and the reservation with which a
// database reset owns the restart phase: once the reset has begun to change
// the database files it always ends in a restart, without the save step.
#pragma once

#include "error/app_error.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class Shell;
}

namespace tovalo::setup_handlers {

// Answers "restarting" when a restart is already allowed, "canceled" with
// "shutdownInProgress" while another exit or restart runs, and otherwise
// begins a graceful restart that answers the page with `request_id`.
void request_graceful_restart(const std::shared_ptr<platform::shell::Shell>& shell, std::string request_id);

inline constexpr std::string_view kResetReservationErrorMessage =
    "Database reset cannot start while an application shutdown or restart is already in progress";

struct DestructiveDatabaseResetRestartReservationError {
    std::string message() const { return std::string(kResetReservationErrorMessage); }
};

class DestructiveDatabaseResetRestartReservation {
public:
    // Takes SHUTDOWN_PHASE from idle to restart in progress, or fails.
    static std::expected<DestructiveDatabaseResetRestartReservation, DestructiveDatabaseResetRestartReservationError>
    acquire(std::shared_ptr<platform::shell::Shell> shell);

    DestructiveDatabaseResetRestartReservation(DestructiveDatabaseResetRestartReservation&& other) noexcept;
    DestructiveDatabaseResetRestartReservation& operator=(DestructiveDatabaseResetRestartReservation&&) = delete;
    DestructiveDatabaseResetRestartReservation(const DestructiveDatabaseResetRestartReservation&) = delete;
    // Released without restart(): a reset that had begun changing files
    // still restarts; one that had not returns the phase to idle, and begins
    // the exit of a termination signal that came while it was held.
    ~DestructiveDatabaseResetRestartReservation();

    // Set before the first change to the database files.
    void mark_mutation_began() { mutation_began_ = true; }
    // Begins the restart without the save step; consumes the reservation.
    void restart() &&;

private:
    explicit DestructiveDatabaseResetRestartReservation(std::shared_ptr<platform::shell::Shell> shell)
        : shell_(std::move(shell)) {}

    std::shared_ptr<platform::shell::Shell> shell_; // null once moved from
    bool mutation_began_ = false;
    bool restart_requested_ = false;
};

} // namespace tovalo::setup_handlers
