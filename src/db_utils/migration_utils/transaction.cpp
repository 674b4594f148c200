/*
 * Runs a script as one transaction on a single connection, so that either all its statements take
 * effect or none. The script is split first and its statements run in order; the first failure
 * rolls back and is reported with its position and a shortened text. Scripts must not hold their
 * own BEGIN or COMMIT.
 */
#include "db_utils/migration_utils/transaction.hpp"

#include "db_utils/migration_utils/script_parser.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils::migration_utils {

namespace sql = platform::sql;

std::string statement_excerpt(std::string_view statement) {
    if (statement.size() <= kStatementExcerptBytes) return std::string(statement);
    // `statement[cut]` is the first byte left out. If a two-byte character starts at 199, byte 200
    // is a continuation byte and the cut moves back to 199.
    std::size_t cut = kStatementExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(statement[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}...", statement.substr(0, cut));
}

Result<void> execute_script_in_transaction(sql::Pool& pool, std::string_view script) {
    auto conn = pool.acquire();
    if (!conn) {
        return Err(AppError::database_error(
            fmt::format("Failed to acquire database connection: {}", sql::error_text(conn.error())))
                       .caused_by(conn.error()));
    }
    // Immediate mode takes the write lock now, so a competing writer shows up here and not halfway
    // through the script. The guard is declared after `conn` and so destroyed before the
    // connection is released.
    auto tx = sql::Transaction::begin(**conn, sql::TransactionMode::Immediate);
    if (!tx) {
        return Err(AppError::database_error(
            fmt::format("Failed to begin transaction: {}", sql::error_text(tx.error())))
                       .caused_by(tx.error()));
    }
    const std::vector<std::string> statements = split_sqlite_script(script);
    for (std::size_t k = 0; k < statements.size(); ++k) {
        auto r = (*tx)->execute_batch(statements[k]);
        if (!r) {
            // The message is built before the rollback, whose own result is dropped so that the
            // statement's failure is the one reported.
            AppError e = AppError::database_error(fmt::format("Failed to execute statement {} of {}: {}\nStatement: {}",
                                                              k + 1, statements.size(), sql::error_text(r.error()),
                                                              statement_excerpt(statements[k])))
                             .caused_by(r.error());
            (void)tx->rollback();
            return Err(std::move(e));
        }
    }
    // A failed COMMIT is rolled back by the guard when SQLite left the
    // transaction open, so the connection goes back to the pool clean.
    if (auto r = tx->commit(); !r) {
        return Err(sql::database_error("Failed to commit transaction", r.error()));
    }
    return {};
}

} // namespace tovalo::db_utils::migration_utils
