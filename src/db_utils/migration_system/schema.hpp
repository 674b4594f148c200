// The fresh-install schema: the one definition of the database format. Run as
// a whole through execute_script_in_transaction on a new database file; every
// statement is idempotent, so a second run changes nothing.
#pragma once

#include <string_view>

namespace tovalo::db_utils::migration_system {

extern const std::string_view kConsolidatedSchema;

} // namespace tovalo::db_utils::migration_system
