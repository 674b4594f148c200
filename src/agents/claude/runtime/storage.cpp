/*
 * Keeps the link between an app session and a native Claude session in claude_sessions, and reads
 * a session's operations from claude_operations. The functions at the end of the file are thin
 * wrappers: each moves its arguments into a closure that spawn_blocking runs, and the closure
 * calls the matching blocking helper above. Database failures, missing links and malformed rows
 * come back as error results.
 */
#include "agents/claude/runtime/storage.hpp"

#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::agents::claude::runtime::storage {

using platform::async::Runtime;
using platform::async::Task;
using platform::sql::Pool;

namespace {

// SQLite reports a primary key and a UNIQUE column alike.
bool is_unique_violation(const AppError& error) {
    // The error kind alone does not tell a duplicate from other SQL failures, so the message text
    // decides. If that wording changed, duplicates would be passed on as plain SQL errors.
    return error.kind() == ErrorKind::SqlError &&
           error.detail().find("UNIQUE constraint failed") != std::string::npos;
}

Result<std::string> read_binding(Pool& pool, const std::string& app_session_id) {
    auto row = TRY(pool.query_optional(
        "SELECT native_session_id FROM claude_sessions WHERE app_session_id = ?", {app_session_id}));
    // A session without a row is an error here, while read_owner answers the opposite lookup with
    // an empty optional: there, an unowned conversation is a normal result.
    if (!row) return Err(AppError::validation_error("This is not a Claude session."));
    return row->text("native_session_id");
}

Result<std::optional<std::string>> read_owner(Pool& pool, const std::string& native_session_id) {
    auto row = TRY(pool.query_optional(
        "SELECT app_session_id FROM claude_sessions WHERE native_session_id = ?", {native_session_id}));
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(row->text("app_session_id")));
}

Result<void> insert_binding(Pool& pool, const std::string& app_session_id, const std::string& native_session_id) {
    auto inserted = pool.execute(
        "INSERT INTO claude_sessions(app_session_id, native_session_id) VALUES (?, ?)",
        {app_session_id, native_session_id});
    if (inserted) return {};
    // The insert itself detects the duplicate, with no lookup before it, so no other writer can
    // slip in between a check and the write.
    if (is_unique_violation(inserted.error())) {
        return Err(AppError::conflict("This Claude conversation is already open in another session."));
    }
    return Err(std::move(inserted).error());
}

Result<std::unordered_map<std::string, ClaudeOperation>> read_operations(Pool& pool,
                                                                          const std::string& app_session_id) {
    auto rows = TRY(pool.query(
        "SELECT * FROM claude_operations WHERE app_session_id = ? ORDER BY created_at", {app_session_id}));
    // Rows arrive oldest first and a later one replaces an earlier one with the same
    // native_message_id: of two rows created at 10 and 20, the one from 20 stays. The map itself
    // does not keep the time order.
    std::unordered_map<std::string, ClaudeOperation> operations;
    for (const auto& row : rows) {
        // One row that cannot be converted fails the whole read, so callers never get a partial
        // map.
        ClaudeOperation operation = TRY(operation_from_row(row));
        // Copied out first, because the operation that holds the id is moved into the map by the
        // next statement.
        std::string key = operation.native_message_id;
        operations.insert_or_assign(std::move(key), std::move(operation));
    }
    return operations;
}

} // namespace

Result<ClaudeOperation> operation_from_row(const platform::sql::Row& row) {
    ClaudeOperation operation;
    operation.operation_id = TRY(row.text("operation_id"));
    operation.native_message_id = TRY(row.text("native_message_id"));
    operation.run_id = TRY(row.text("run_id"));
    operation.display_text = TRY(row.text("display_text"));
    operation.created_at = TRY(row.i64("created_at"));
    const std::string attachments = TRY(row.text("attachments"));
    // The column holds JSON text, and both parsing and conversion can throw; the catch turns that
    // into an error result. "[]" gives an empty list, while "{}" or "null" is refused by the array
    // check. The elements themselves are not checked.
    try {
        nlohmann::json parsed = nlohmann::json::parse(attachments);
        if (!parsed.is_array()) {
            return Err(AppError::json_error(
                "invalid type: attachments must be a JSON array, found " + std::string(parsed.type_name())));
        }
        operation.attachments = parsed.get<std::vector<nlohmann::json>>();
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::json_error(e.what()));
    }
    return operation;
}

Task<Result<std::string>> binding(std::shared_ptr<Pool> pool, std::string app_session_id, Runtime* runtime) {
    // The closure owns the id and a share of the pool, because this function's parameters may be
    // gone before the blocking work runs.
    return platform::async::spawn_blocking(
        Runtime::or_global(runtime),
        [pool = std::move(pool), id = std::move(app_session_id)] { return read_binding(*pool, id); });
}

Task<Result<std::optional<std::string>>> owner(std::shared_ptr<Pool> pool, std::string native_session_id,
                                               Runtime* runtime) {
    return platform::async::spawn_blocking(
        Runtime::or_global(runtime),
        [pool = std::move(pool), id = std::move(native_session_id)] { return read_owner(*pool, id); });
}

Task<Result<void>> create_binding(std::shared_ptr<Pool> pool, std::string app_session_id,
                                  std::string native_session_id, Runtime* runtime) {
    return platform::async::spawn_blocking(Runtime::or_global(runtime),
                                           [pool = std::move(pool), app = std::move(app_session_id),
                                            native = std::move(native_session_id)] {
                                               return insert_binding(*pool, app, native);
                                           });
}

Task<Result<std::unordered_map<std::string, ClaudeOperation>>> operations(std::shared_ptr<Pool> pool,
                                                                          std::string app_session_id,
                                                                          Runtime* runtime) {
    return platform::async::spawn_blocking(
        Runtime::or_global(runtime),
        [pool = std::move(pool), id = std::move(app_session_id)] { return read_operations(*pool, id); });
}

} // namespace tovalo::agents::claude::runtime::storage
