/*
 * Binds the eight values to one parameterised INSERT and runs it on the shared pool; TRY passes a
 * failure to the caller, and success carries no value.
 */
#include "db_utils/error_log_repository.hpp"

#include "platform/sql/sql.hpp"

namespace tovalo::db_utils {

Result<void> ErrorLogRepository::insert_error(std::string level, std::optional<std::string> error_type,
                                              std::string message, std::optional<std::string> context,
                                              std::optional<std::string> stack, std::optional<std::string> metadata,
                                              std::optional<std::string> app_version,
                                              std::optional<std::string> platform) {
    // The placeholders are matched by position, so the values must keep the column order: swapping
    // context and stack would still compile.
    TRY(pool_->execute("INSERT INTO error_logs (level, error_type, message, context, stack, metadata, "
                       "app_version, platform) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       {std::move(level), std::move(error_type), std::move(message), std::move(context),
                        std::move(stack), std::move(metadata), std::move(app_version), std::move(platform)}));
    return {};
}

} // namespace tovalo::db_utils
