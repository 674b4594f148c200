// Runs a whole SQL script atomically on one pooled connection: "BEGIN
// IMMEDIATE", the statements one at a time, "COMMIT", or "ROLLBACK" at the
// first failure with an error naming the statement by number and excerpt.
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::db_utils::migration_utils {

inline constexpr std::size_t kStatementExcerptBytes = 200;

// The statement itself up to 200 bytes, else its longest prefix of at most
// 200 bytes that ends on a character boundary, followed by "...".
std::string statement_excerpt(std::string_view statement);

Result<void> execute_script_in_transaction(platform::sql::Pool& pool, std::string_view script);

} // namespace tovalo::db_utils::migration_utils
