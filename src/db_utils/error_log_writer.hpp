// The shared path by which errors become `error_logs` rows: the metadata every
// row carries, the insert that is skipped while start-up has not yet stored
// the application handle or registered the error log repository, and the rows
// for failures that a background activity met and no client will see.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::db_utils {

inline constexpr std::string_view kAppVersion = "2.0.60";
inline constexpr std::string_view kPlatform = "linux";

// {"source", "threadId", "timestamp"} for the calling thread, now.
nlohmann::json base_error_metadata();

// "ThreadId(N)": a small number naming the calling thread, stable for its life.
std::string current_thread_id_text();

// Inserts one row when the handle and the repository exist; failures are dropped.
// Blocking: call it from the blocking pool.
void write_error_row(const std::string& level, const std::string& error_type, const std::string& message,
                     const std::optional<std::string>& context, const std::string& metadata_json);

// Writes one `error_logs` row (nothing before start-up registered the
// repository). The table admits only ERROR/WARN/INFO/DEBUG, so the row's level
// is "ERROR" and the severity (utils::content::error_severity) is kept in its metadata under "severity",
// where the caller's metadata cannot hide it. Never fails.
// The error is taken by value: the body runs when first awaited, after a temporary would be gone.
platform::async::Task<void> log_error_to_db(AppError error, std::optional<std::string> context,
                                            std::optional<nlohmann::json> metadata);
// The same, blocking, for code already on the blocking pool.
void log_error_to_db_blocking(const AppError& error, std::optional<std::string> context,
                              const std::optional<nlohmann::json>& metadata);

} // namespace tovalo::db_utils
