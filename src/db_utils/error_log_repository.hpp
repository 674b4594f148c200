// Appends rows to the application's error log table. One operation, never a
// read: recording an error must not depend on anything but the insert.
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::db_utils {

class ErrorLogRepository {
public:
    explicit ErrorLogRepository(std::shared_ptr<platform::sql::Pool> pool) : pool_(std::move(pool)) {}

    // One row; `id` and `timestamp` take their column defaults. A level other
    // than "ERROR", "WARN", "INFO" or "DEBUG" is refused by the table.
    // Failures are the SQL layer's error, unlogged and not retried.
    Result<void> insert_error(std::string level, std::optional<std::string> error_type, std::string message,
                              std::optional<std::string> context, std::optional<std::string> stack,
                              std::optional<std::string> metadata, std::optional<std::string> app_version,
                              std::optional<std::string> platform);

private:
    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::db_utils
