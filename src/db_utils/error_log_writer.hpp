// The shared path by which errors become `error_logs` rows: the metadata every
// row carries, and the insert that is skipped while start-up has not yet stored
// the application handle or registered the error log repository.
#pragma once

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

} // namespace tovalo::db_utils
