/*
 * Runs SQL text on a SQLite connection and returns rows that own their data. The execute and query
 * functions all go through one loop, which prepares, binds and steps each statement of the text in
 * turn. Errors from preparing and stepping pass through one function that also records database
 * damage in a shared sink. Rows copy their values out of the statement, so they outlive it; their
 * typed readers find a column by name, then check for null, then for the type. Connections are
 * opened without SQLite's own mutex, so two threads must not use one at the same time.
 */
#include "platform/sql/sql.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>

namespace tovalo::platform::sql {

namespace {

std::string db_error_text(sqlite3* db, int rc) {
    // sqlite3_errmsg describes the latest call on the connection, so the text must be taken before
    // anything else uses it. Without a handle only the general text for the code is available.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fmt::format("error returned from database: (code: {}) {}", rc, msg ? msg : "unknown error");
}

AppError db_error(sqlite3* db, int rc) { return AppError::sql_error(db_error_text(db, rc)).with_sqlite_code(rc); }

// Finalizes the statement on every way out of the loop body, early error returns included.
struct StmtGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StmtGuard() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

// A comment or a lone semicolon is not blank here; SQLite gets to read it and yields no statement.
bool is_blank_tail(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// Which value of the list a placeholder takes: "$N" and "?N" name their value;
// a bare "?" takes the next position, which SQLite already gives as its index.
Result<std::size_t> value_index(sqlite3_stmt* stmt, int param) {
    const char* name = sqlite3_bind_parameter_name(stmt, param);
    // SQLite counts placeholders from 1, the value list from 0.
    if (!name) return static_cast<std::size_t>(param - 1);
    std::string_view n(name);
    if (n.size() >= 2 && (n[0] == '$' || n[0] == '?')) {
        std::size_t v = 0;
        for (std::size_t i = 1; i < n.size(); ++i) {
            if (n[i] < '0' || n[i] > '9')
                return Err(AppError::sql_error(fmt::format("unsupported named parameter {}", n)));
            v = v * 10 + static_cast<std::size_t>(n[i] - '0');
            // Testing after each digit keeps v from overflowing, however long the number is. "$12"
            // gives 1, then 12, and ends as index 11.
            if (v > 100000) return Err(AppError::sql_error(fmt::format("parameter {} out of range", n)));
        }
        // Without this, "$0" would wrap around to a huge index.
        if (v == 0) return Err(AppError::sql_error(fmt::format("parameter {} out of range", n)));
        return v - 1;
    }
    // Names such as ":name" and "@name" end here, since values are given by position only.
    return Err(AppError::sql_error(fmt::format("unsupported named parameter {}", n)));
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int p = 1; p <= count; ++p) {
        // The placeholder's index and its value can differ: in "$2, $1" SQLite gives "$2" index 1,
        // and it takes the second value.
        std::size_t idx = TRY(value_index(stmt, p));
        // Only missing values are an error; surplus ones are ignored. That lets several statements
        // in one text share a list, each using the part it names.
        if (idx >= params.size()) {
            return Err(AppError::sql_error(fmt::format(
                "statement expects at least {} parameters but {} were given", idx + 1, params.size())));
        }
        const Value& v = params[idx];
        int rc = SQLITE_OK;
        switch (v.type()) {
        case Value::Type::Null: rc = sqlite3_bind_null(stmt, p); break;
        case Value::Type::Integer: rc = sqlite3_bind_int64(stmt, p, *v.integer()); break;
        case Value::Type::Real: rc = sqlite3_bind_double(stmt, p, *v.real()); break;
        case Value::Type::Text:
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on
            // the lifetime of the parameters. The explicit length keeps embedded zero bytes.
            rc = sqlite3_bind_text64(stmt, p, v.text()->data(), v.text()->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Value::Type::Blob:
            // An empty vector may have no data pointer, which SQLite would bind as NULL.
            rc = v.blob()->empty() ? sqlite3_bind_zeroblob(stmt, p, 0)
                                   : sqlite3_bind_blob64(stmt, p, v.blob()->data(), v.blob()->size(), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) return Err(db_error(db, rc));
    }
    return {};
}

Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
        // The text is fetched before its length, because fetching may convert it to UTF-8 and
        // change the number of bytes.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(std::string(p ? p : "", static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
        // SQLite returns a null pointer for an empty blob; with length 0 the range is simply
        // empty.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(Blob(p, p + n));
    }
    default: return Value();
    }
}

} // namespace

std::string_view type_name(Value::Type type) {
    switch (type) {
    case Value::Type::Null: return "NULL";
    case Value::Type::Integer: return "INTEGER";
    case Value::Type::Real: return "REAL";
    case Value::Type::Text: return "TEXT";
    case Value::Type::Blob: return "BLOB";
    }
    return "NULL";
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, bool create, bool read_only) {
    // A relative name starting with "file:" would be read as a URI if the
    // library were built with URIs on by default; "./" keeps it a plain path.
    std::string name = path.string();
    if (name.rfind("file:", 0) == 0) name = "./" + name;
    // With SQLITE_OPEN_EXRESCODE even the open call reports extended result codes, which is why
    // failure() masks them.
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    // Read-only wins over create, as SQLite does not accept the two flags together.
    if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still leaves a handle that holds the message, so the error is
        // built first and the handle closed afterwards.
        AppError e = db_error(db, rc);
        sqlite3_close_v2(db);
        return Err(std::move(e));
    }
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

AppError Connection::failure(int rc) const {
    // The low byte of an extended code is its primary code: 267 & 0xff is 11, SQLITE_CORRUPT. All
    // kinds of corruption are caught this way.
    if (damage_sink_ && (rc & 0xff) == SQLITE_CORRUPT) {
        // The exchange succeeds only while the sink holds 0, so the first damage code stays and
        // later ones do not replace it.
        int none = 0;
        (void)damage_sink_->compare_exchange_strong(none, rc);
    }
    return db_error(db_, rc);
}

// False inside an open transaction. It can become true without a COMMIT, since SQLite rolls back
// by itself after some errors, such as a full disk.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Returns the changes summed over all statements. The first error stops the run, and statements
// already finished stay in effect unless the caller opened a transaction around them.
Result<std::uint64_t> Connection::run(std::string_view sql, const Params& params, std::vector<Row>* rows,
                                      bool first_row_only) {
    std::uint64_t changes = 0;
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end && !is_blank_tail(std::string_view(cursor, static_cast<std::size_t>(end - cursor)))) {
        StmtGuard g;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &g.stmt, &tail);
        if (rc != SQLITE_OK) return Err(failure(rc));
        // The tail points just past the statement prepared, so "A; B" runs A in this round and B
        // in the next.
        cursor = tail ? tail : end;
        if (!g.stmt) continue; // only a comment or blanks
        // Every statement is bound from the start of the same list; "$1" means the same value in
        // each of them.
        TRY(bind_all(db_, g.stmt, params));
        // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
        // so a statement that changes no rows itself (DDL) must not add it again.
        const auto total_before = sqlite3_total_changes64(db_);
        std::shared_ptr<const std::vector<std::string>> columns;
        for (;;) {
            rc = sqlite3_step(g.stmt);
            if (rc == SQLITE_ROW) {
                // Unwanted rows are still stepped through, so the statement runs to its end and an
                // error on a later row is reported. A query_optional over a large table therefore
                // walks all its matches unless the SQL has a LIMIT.
                if (!rows || (first_row_only && !rows->empty())) continue;
                int n = sqlite3_column_count(g.stmt);
                // The names are read once, at the first row, and shared by all rows of this
                // statement.
                if (!columns) {
                    auto names = std::make_shared<std::vector<std::string>>();
                    for (int i = 0; i < n; ++i) {
                        const char* cn = sqlite3_column_name(g.stmt, i);
                        names->emplace_back(cn ? cn : "");
                    }
                    columns = std::move(names);
                }
                std::vector<Value> values;
                values.reserve(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) values.push_back(column_value(g.stmt, i));
                rows->emplace_back(columns, std::move(values));
                continue;
            }
            if (rc == SQLITE_DONE) break;
            // The error text is read here before the guard finalizes the statement.
            return Err(failure(rc));
        }
        // The total only tells whether this statement changed anything; the number added leaves
        // out rows changed by triggers. An INSERT of 2 rows followed by a CREATE TABLE adds 2,
        // then nothing.
        if (sqlite3_total_changes64(db_) != total_before) changes += static_cast<std::uint64_t>(sqlite3_changes64(db_));
    }
    return changes;
}

Result<std::uint64_t> Connection::execute(std::string_view sql, const Params& params) {
    return run(sql, params, nullptr, false);
}

// Rows of several SELECTs in one text end up in the same vector, each with its own column names.
// After an error the rows read so far are dropped.
Result<std::vector<Row>> Connection::query(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    TRY(run(sql, params, &rows, false));
    return rows;
}

Result<std::optional<Row>> Connection::query_optional(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    TRY(run(sql, params, &rows, true));
    if (rows.empty()) return std::optional<Row>{};
    return std::optional<Row>(std::move(rows.front()));
}

// Further rows are not an error; the first one is returned.
Result<Row> Connection::query_one(std::string_view sql, const Params& params) {
    auto row = TRY(query_optional(sql, params));
    if (!row) return Err(AppError::sql_error("no rows returned by a query that expected to return at least one row"));
    return std::move(*row);
}

Result<void> Connection::execute_batch(std::string_view sql) {
    // No values are passed, so a script with a placeholder fails when it is bound.
    TRY(run(sql, {}, nullptr, false));
    return {};
}

// ---- Row ----

const Value* Row::find(std::string_view name) const {
    for (std::size_t i = 0; i < columns_->size(); ++i) {
        // The comparison is exact, case included, and the first match wins. A join that yields two
        // "id" columns needs aliases to reach the second.
        if ((*columns_)[i] == name) return &values_[i];
    }
    // Null means that there is no such column; an SQL NULL comes back as a pointer to a null
    // value.
    return nullptr;
}

Result<const Value*> Row::column(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return Err(AppError::sql_error(fmt::format("no column found for name: {}", name)));
    return v;
}

namespace {
AppError decode_error(std::string_view column, std::string_view what) {
    return AppError::sql_error(fmt::format("error occurred while decoding column \"{}\": {}", column, what));
}
AppError mismatch(std::string_view column, std::string_view expected, const Value& v) {
    return decode_error(column, fmt::format("mismatched types; expected {} but found {}", expected,
                                            type_name(v.type())));
}
} // namespace

// Nothing is converted: an integer in the column is an error here. SQLite types belong to values,
// so one column can pass in one row and fail in another.
Result<std::string> Row::text(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return Err(decode_error(name, "unexpected null; try decoding as an `Option`"));
    if (!v->text()) return Err(mismatch(name, "TEXT", *v));
    return *v->text();
}

// Only an SQL NULL gives an empty optional; a missing column or another type is still an error.
Result<std::optional<std::string>> Row::optional_text(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return std::optional<std::string>{};
    if (!v->text()) return Err(mismatch(name, "TEXT", *v));
    return std::optional<std::string>(*v->text());
}

Result<std::int64_t> Row::i64(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return Err(decode_error(name, "unexpected null; try decoding as an `Option`"));
    // A REAL is refused even when it is whole, such as 3.0.
    if (!v->integer()) return Err(mismatch(name, "INTEGER", *v));
    return *v->integer();
}

Result<std::optional<std::int64_t>> Row::optional_i64(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return std::optional<std::int64_t>{};
    if (!v->integer()) return Err(mismatch(name, "INTEGER", *v));
    return std::optional<std::int64_t>(*v->integer());
}

Result<double> Row::f64(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return Err(decode_error(name, "unexpected null; try decoding as an `Option`"));
    if (v->real()) return *v->real();
    // SQLite may return a whole number as INTEGER, so 3 is read as 3.0. Integers beyond 2^53 can
    // lose their last digits.
    if (v->integer()) return static_cast<double>(*v->integer());
    return Err(mismatch(name, "REAL", *v));
}

Result<Blob> Row::blob(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return Err(decode_error(name, "unexpected null; try decoding as an `Option`"));
    if (!v->blob()) return Err(mismatch(name, "BLOB", *v));
    return *v->blob();
}

Result<std::optional<Blob>> Row::optional_blob(std::string_view name) const {
    const Value* v = TRY(column(name));
    if (v->is_null()) return std::optional<Blob>{};
    if (!v->blob()) return Err(mismatch(name, "BLOB", *v));
    return std::optional<Blob>(*v->blob());
}

// ---- settings and file creation ----

Result<void> apply_app_connection_settings(Connection& conn) {
    // SQLite keeps this setting per connection and ignores a change inside a transaction, so it
    // must be applied to each new connection before any BEGIN. It is the one setting whose error
    // is passed on.
    TRY(conn.execute_batch("PRAGMA foreign_keys = ON"));
    // These four tune performance and locking; a connection without them still works.
    // FULL: with WAL, NORMAL leaves a commit in the log unsynced until the next
    // checkpoint, so a power loss could roll back an outbox claim or a ledger
    // "sending" row although the message already left for its agent.
    for (const char* pragma : {"PRAGMA cache_size = -4096", "PRAGMA journal_mode = WAL",
                               "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = FULL"}) {
        (void)conn.execute_batch(pragma);
    }
    return {};
}

// Opening alone may leave no file content, as SQLite writes lazily; switching to WAL writes the
// header and is remembered in the file. An existing database is opened, not emptied.
Result<void> create_database_file(const std::filesystem::path& path) {
    auto conn = TRY(Connection::open(path, true));
    TRY(conn->execute_batch("PRAGMA journal_mode = WAL"));
    return {};
}

AppError database_error(std::string_view what, const AppError& e) {
    return AppError::database_error(fmt::format("{}: {}", what, error_text(e))).caused_by(e);
}

} // namespace tovalo::platform::sql
