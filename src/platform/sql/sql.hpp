// The program's SQLite layer: a small synchronous, thread-safe connection pool
// over the sqlite3 C API, prepared statements with bound parameters only, typed
// column reads and RAII transactions.
//
// Every failure of this layer is AppError::sql_error with SQLite's own text,
// and, when SQLite's call failed, its result code (AppError::sqlite_code);
// callers that name a step wrap that text in their own message, the code
// carried along (AppError::caused_by).
//
// Parameters are bound, never spliced into SQL. Placeholders may be "?", "?N"
// or "$N" (N is 1-based into the value list); "$N" may appear in any order and
// more than once, as SQLite itself numbers named parameters by first use.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

struct sqlite3;

namespace tovalo::platform::sql {

using Blob = std::vector<std::uint8_t>;

// One SQL value: a bound parameter or a column of a result row.
class Value {
public:
    enum class Type { Null, Integer, Real, Text, Blob };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    template <class I>
        requires std::is_integral_v<I>
    Value(I v) : v_(static_cast<std::int64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
    const double* real() const { return std::get_if<double>(&v_); }
    const std::string* text() const { return std::get_if<std::string>(&v_); }
    const Blob* blob() const { return std::get_if<Blob>(&v_); }

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

std::string_view type_name(Value::Type type);

using Params = std::vector<Value>;

// The SQL layer's own text of an error of this layer (for "Failed to ...: {}"
// messages); the display text for any other error.
inline std::string error_text(const AppError& e) {
    return e.kind() == ErrorKind::SqlError ? e.detail() : e.to_string();
}

// The repositories' database error: "{what}: {error_text(e)}", with e's
// SQLite code.
AppError database_error(std::string_view what, const AppError& e);

// One result row, read by column name. A NULL, a value of another storage
// class or an unknown column is the SQL layer's error, never a crash.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }
    // The value of a column, or null when the row has no such column.
    const Value* find(std::string_view column) const;
    const Value& at(std::size_t index) const { return values_.at(index); }

    Result<std::string> text(std::string_view column) const;
    Result<std::optional<std::string>> optional_text(std::string_view column) const;
    Result<std::int64_t> i64(std::string_view column) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view column) const;
    Result<double> f64(std::string_view column) const;
    Result<Blob> blob(std::string_view column) const;
    Result<std::optional<Blob>> optional_blob(std::string_view column) const;

private:
    Result<const Value*> column(std::string_view column) const;
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// One open SQLite connection; used by one thread at a time.
class Connection {
public:
    // Opens an existing file read-write (or creates it when `create` is set;
    // read-only when `read_only` is set), with URI filenames off so that "?"
    // and "#" in the path are plain characters.
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, bool create,
                                                    bool read_only = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs every statement of `sql` with `params`; returns the number of rows
    // changed by the statements that write.
    Result<std::uint64_t> execute(std::string_view sql, const Params& params = {});
    // Runs every statement of `sql` and returns the rows they produce
    // (RETURNING included; a writing statement always runs to completion).
    Result<std::vector<Row>> query(std::string_view sql, const Params& params = {});
    // The first row, or nothing.
    Result<std::optional<Row>> query_optional(std::string_view sql, const Params& params = {});
    // The first row; no row is the SQL layer's error.
    Result<Row> query_one(std::string_view sql, const Params& params = {});
    // A script of several statements without parameters.
    Result<void> execute_batch(std::string_view sql);

    // False while a transaction is open on this connection.
    bool is_autocommit() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

    // From now on, the first SQLITE_CORRUPT (extended) code a statement of
    // this connection meets is stored in `sink` unless it holds one already:
    // also a failure its caller goes on from, which shows only in the log.
    void record_damage_in(std::shared_ptr<std::atomic<int>> sink) { damage_sink_ = std::move(sink); }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Result<std::uint64_t> run(std::string_view sql, const Params& params, std::vector<Row>* rows,
                              bool first_row_only);
    AppError failure(int rc) const;
    sqlite3* db_;
    std::shared_ptr<std::atomic<int>> damage_sink_;
};

// The connection settings of the application's database: "PRAGMA foreign_keys = ON"
// must succeed; the cache size, WAL journal, busy timeout and synchronous
// (FULL: every commit is synced to the log before it returns) settings are
// applied when they can be.
Result<void> apply_app_connection_settings(Connection& conn);

// Creates the database file when it is missing (the pool never creates files)
// and switches it to WAL, then closes it.
Result<void> create_database_file(const std::filesystem::path& path);

struct PoolOptions {
    std::size_t max_connections = 2;
    std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds{30};
    // Idle connections are closed after this long unused; none when nullopt.
    std::optional<std::chrono::steady_clock::duration> idle_timeout = std::chrono::seconds{600};
    // Connections are replaced after this long open; never when nullopt.
    std::optional<std::chrono::steady_clock::duration> max_lifetime = std::chrono::seconds{1800};
    bool test_before_acquire = true;
    // Opens the file read-only: nothing written through the pool reaches it.
    bool read_only = false;
    // Obtaining a connection slower than this is logged as a warning.
    std::chrono::steady_clock::duration slow_acquire_threshold = std::chrono::seconds{2};
    // Runs on every new connection before it is handed out; an error fails it.
    std::function<Result<void>(Connection&)> after_connect;
    // Null: the system clock.
    std::shared_ptr<async::Clock> clock;
};

// The application database's settings: 2 connections, none kept open, 30 s to
// obtain one, idle 600 s, lifetime 1800 s, tested before use, the connection pragmas.
PoolOptions app_pool_options(std::shared_ptr<async::Clock> clock = nullptr);

class Pool;

// A connection on loan from the pool; goes back when destroyed. A connection
// still inside a transaction is rolled back first, or closed when that fails.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    void release();

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_{};
};

enum class TransactionMode { Deferred, Immediate };

// An open transaction: rolled back when destroyed unless committed. After a
// failed COMMIT the connection is rolled back whenever SQLite left the
// transaction open, so no connection returns to the pool inside one.
class Transaction {
public:
    // Begins on a borrowed connection, which must outlive the transaction.
    static Result<Transaction> begin(Connection& conn, TransactionMode mode);
    // Begins on a pooled connection that the transaction keeps until it ends.
    static Result<Transaction> begin(PooledConnection conn, TransactionMode mode);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Connection& connection() const { return *conn_; }
    Connection* operator->() const { return conn_; }

    Result<void> commit();
    // Rolls back; its own failure is returned but the transaction ends anyway.
    Result<void> rollback();

private:
    Transaction(PooledConnection owned, Connection* conn) : owned_(std::move(owned)), conn_(conn) {}
    void rollback_quietly();
    PooledConnection owned_;
    Connection* conn_ = nullptr;
    bool active_ = true;
};

// A fair pool: waiters are served strictly in arrival order (ticket queue).
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens the first connection at once, so an unopenable file or a failing
    // after_connect hook fails here; that connection stays idle in the pool.
    static Result<std::shared_ptr<Pool>> connect(const std::filesystem::path& path, PoolOptions options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits at most the acquire timeout, in arrival order.
    Result<PooledConnection> acquire();
    Result<Transaction> begin(TransactionMode mode = TransactionMode::Deferred);

    // One statement (or script) on a pooled connection, outside any transaction.
    Result<std::uint64_t> execute(std::string_view sql, const Params& params = {});
    Result<std::vector<Row>> query(std::string_view sql, const Params& params = {});
    Result<std::optional<Row>> query_optional(std::string_view sql, const Params& params = {});
    Result<Row> query_one(std::string_view sql, const Params& params = {});
    Result<void> execute_batch(std::string_view sql);

    const std::filesystem::path& path() const { return path_; }
    // Connections open, lent out or idle.
    std::size_t size() const;
    std::size_t idle_count() const;
    // Callers queued for a connection.
    std::size_t waiting() const;
    // Refuses new acquisitions, wakes waiters and closes idle connections;
    // lent connections close when they come back.
    void close();
    // The first SQLITE_CORRUPT code any connection of the pool met, in
    // whatever statement (0: none): SQLite found the file damaged, whether or
    // not the caller of that statement went on.
    int damage_met() const { return damage_->load(); }

private:
    friend class PooledConnection;
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point idle_since;
    };

    Pool(std::filesystem::path path, PoolOptions options);
    Result<std::unique_ptr<Connection>> open_connection() const;
    bool expired(const Idle& idle, std::chrono::steady_clock::time_point now) const;
    void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
    void reap_loop();

    std::filesystem::path path_;
    PoolOptions options_;
    std::shared_ptr<async::Clock> clock_;
    std::shared_ptr<std::atomic<int>> damage_ = std::make_shared<std::atomic<int>>(0);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Idle> idle_;
    std::size_t open_ = 0; // open, being opened, or lent out
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> queue_;
    std::uint64_t idle_generation_ = 0;
    bool closed_ = false;
    bool stopping_ = false;
    std::thread reaper_;
};

} // namespace tovalo::platform::sql
