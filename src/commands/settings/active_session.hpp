// Setting a project's active session: the session must belong to the project;
// the write is ordered against other active-session writes and session
// deletion by the active-session write permit, and its preparation (the check
// and the connection) is bounded in time.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/sql/sql.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

inline constexpr std::chrono::seconds kActiveSessionPreparationLimit{5};

// The accepted session id (trimmed), or none when `session_id` is absent or
// blank. VALIDATION_ERROR for a blank project directory (checked first) and for
// a session of another project; NOT_FOUND_ERROR for an unknown session.
platform::async::Task<Result<std::optional<std::string>>> validate_active_session_belongs_to_project(
    std::shared_ptr<platform::shell::AppHandle> app, std::string project_directory,
    std::optional<std::string> session_id);

struct ActiveSessionPreparation {
    std::optional<std::string> session_id;
    platform::sql::PooledConnection connection;
};

// The preparation's result, or DATABASE_ERROR "Timed out preparing the active
// session update after {} seconds" once `limit` passes on the runtime's clock;
// an abandoned preparation releases what it had acquired.
platform::async::Task<Result<ActiveSessionPreparation>> run_active_session_preparation_with_timeout(
    std::chrono::seconds limit, platform::async::Task<Result<ActiveSessionPreparation>> preparation);

// The whole write: permit, bounded preparation, then the upsert of the
// project's row on the prepared connection.
platform::async::Task<Result<void>> set_active_session_id(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string project_directory,
                                                          std::optional<std::string> session_id);

void register_active_session_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
