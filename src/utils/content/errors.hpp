// User-facing wording of errors, and error-log rows for failures that a
// background activity met and no client will see.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::utils::content {

// A sentence a user can act on, chosen from the variant and keywords of its detail.
std::string format_user_error(const AppError& error);

// The level a background failure is filed under: "CRITICAL", "SECURITY",
// "BILLING" or "ERROR".
std::string_view error_severity(const AppError& error);

// Writes one `error_logs` row (nothing before start-up registered the
// repository). The table admits only ERROR/WARN/INFO/DEBUG, so the row's level
// is "ERROR" and the severity above is kept in its metadata under "severity",
// where the caller's metadata cannot hide it. Never fails.
// The error is taken by value: the body runs when first awaited, after a temporary would be gone.
platform::async::Task<void> log_error_to_db(AppError error, std::optional<std::string> context,
                                            std::optional<nlohmann::json> metadata);
// The same, blocking, for code already on the blocking pool.
void log_error_to_db_blocking(const AppError& error, std::optional<std::string> context,
                              const std::optional<nlohmann::json>& metadata);

} // namespace tovalo::utils::content
