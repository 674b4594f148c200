// Whether a table has a column, with the table name bound, never spliced.
#pragma once

#include "error/app_error.hpp"

#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::db_utils::migration_utils {

// Column names compare under ASCII case folding; a missing table has no columns.
Result<bool> has_column(platform::sql::Pool& pool, std::string_view table, std::string_view column);

} // namespace tovalo::db_utils::migration_utils
