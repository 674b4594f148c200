/*
 * Answers whether a table has a given column by reading SQLite's own column list and comparing
 * names one by one.
 */
#include "db_utils/migration_utils/schema_inspection.hpp"

#include "platform/sql/sql.hpp"
#include "platform/text/ascii.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils::migration_utils {

namespace sql = platform::sql;

using platform::text::ascii_iequals;

Result<bool> has_column(sql::Pool& pool, std::string_view table, std::string_view column) {
    auto rows = pool.query("SELECT name FROM pragma_table_info(?)", {table});
    if (!rows) {
        return Err(AppError::database_error(
            fmt::format("Failed to query table info for '{}': {}", table, sql::error_text(rows.error())))
                       .caused_by(rows.error()));
    }
    for (const auto& row : *rows) {
        auto name = row.text("name");
        if (!name) {
            return Err(sql::database_error("Failed to read column name", name.error()));
        }
        if (ascii_iequals(*name, column)) return true;
    }
    return false;
}

} // namespace tovalo::db_utils::migration_utils
