#include "db_utils/migration_utils/schema_inspection.hpp"

#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils::migration_utils {

namespace sql = platform::sql;

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
} // namespace

Result<bool> has_column(sql::Pool& pool, std::string_view table, std::string_view column) {
    auto rows = pool.query("SELECT name FROM pragma_table_info(?)", {table});
    if (!rows) {
        return Err(AppError::database_error(
            fmt::format("Failed to query table info for '{}': {}", table, sql::error_text(rows.error()))));
    }
    for (const auto& row : *rows) {
        auto name = row.text("name");
        if (!name) {
            return Err(AppError::database_error(fmt::format("Failed to read column name: {}", sql::error_text(name.error()))));
        }
        if (ascii_iequals(*name, column)) return true;
    }
    return false;
}

} // namespace tovalo::db_utils::migration_utils
