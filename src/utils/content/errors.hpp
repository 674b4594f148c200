// User-facing wording of errors, and the severity a failure is filed under.
// The rows themselves are written by db_utils/error_log_writer.hpp.
#pragma once

#include "error/app_error.hpp"

#include <optional>
#include <string>

namespace tovalo::utils::content {

// A sentence a user can act on, chosen from the variant and keywords of its detail.
std::string format_user_error(const AppError& error);

// The level a background failure is filed under: "CRITICAL", "SECURITY",
// "BILLING" or "ERROR".
std::string_view error_severity(const AppError& error);

} // namespace tovalo::utils::content
