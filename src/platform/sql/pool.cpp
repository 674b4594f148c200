/*
 * Lends a bounded number of SQLite connections to callers in arrival order and runs transactions
 * on them. A caller queues with a ticket, takes an idle connection or reserves a slot to open one,
 * and holds it through an RAII loan that hands it back on release. One mutex guards the idle list,
 * the ticket queue and the slot count, and one condition variable wakes both waiting callers and
 * the background reaper that closes expired idle connections. Opening, testing and closing
 * connections in acquire, give_back and the reaper happen outside that mutex, with the slot still
 * counted.
 */
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::platform::sql {

namespace {

constexpr std::string_view kTarget = "app::platform::sql::pool";

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Whole seconds print without decimals: 30 s gives "30 seconds", while 1500 ms truncates to 1 s,
// differs from the input and gives "1.500 seconds".
std::string bound_text(std::chrono::steady_clock::duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (std::chrono::seconds(s) == d) return fmt::format("{} seconds", s);
    return fmt::format("{:.3f} seconds", seconds(d));
}

} // namespace

PoolOptions app_pool_options(std::shared_ptr<async::Clock> clock) {
    PoolOptions o;
    o.max_connections = 2;
    o.acquire_timeout = std::chrono::seconds{30};
    o.idle_timeout = std::chrono::seconds{600};
    o.max_lifetime = std::chrono::seconds{1800};
    o.test_before_acquire = true;
    o.slow_acquire_threshold = std::chrono::seconds{2};
    // SQLite keeps settings such as foreign_keys per connection, so they must be applied to each
    // new one, not once per file.
    o.after_connect = apply_app_connection_settings;
    o.clock = std::move(clock);
    return o;
}

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The current loan goes back first; merely overwriting conn_ would close that connection
        // without lowering the pool's open_, losing a slot for good.
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on an empty, moved-from or already released loan, so the destructor may follow an
// explicit call.
void PooledConnection::release() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
    conn_.reset();
    // May drop the last reference and run ~Pool, so it comes after give_back has finished with the
    // pool.
    pool_.reset();
}

// ---- Pool ----

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
    clock_ = options_.clock ? options_.clock : std::make_shared<async::SystemClock>();
    // With a limit of 0, acquire could never open a replacement once the idle list was empty, and
    // callers would wait until they timed out.
    if (options_.max_connections == 0) options_.max_connections = 1;
}

Result<std::shared_ptr<Pool>> Pool::connect(const std::filesystem::path& path, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(path, std::move(options)));
    auto first = TRY(pool->open_connection());
    auto now = pool->clock_->monotonic_now();
    {
        std::lock_guard lk(pool->mutex_);
        pool->open_ = 1;
        pool->idle_.push_back(Idle{std::move(first), now, now});
    }
    if (pool->options_.idle_timeout || pool->options_.max_lifetime) {
        // The thread gets a raw pointer because a shared_ptr would keep the pool alive forever;
        // ~Pool joins the thread before the members go away.
        pool->reaper_ = std::thread([raw = pool.get()] { raw->reap_loop(); });
    }
    return pool;
}

// Each loan holds a shared_ptr to the pool, so none is outstanding here. The flags are set under
// the mutex so that the reaper cannot miss the wake-up between checking stopping_ and going to
// sleep.
Pool::~Pool() {
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
        stopping_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    idle_.clear();
}

Result<std::unique_ptr<Connection>> Pool::open_connection() const {
    auto conn = TRY(Connection::open(path_, false, options_.read_only));
    // Set before the hook runs, so corruption met by the hook's own statements is recorded too.
    conn->record_damage_in(damage_);
    if (options_.after_connect) TRY(options_.after_connect(*conn));
    return conn;
}

// The comparisons are inclusive because the reaper sleeps until exactly these instants; with a
// strict test it would wake on time, find nothing expired and loop without sleeping.
bool Pool::expired(const Idle& idle, std::chrono::steady_clock::time_point now) const {
    if (options_.max_lifetime && now - idle.created >= *options_.max_lifetime) return true;
    if (options_.idle_timeout && now - idle.idle_since >= *options_.idle_timeout) return true;
    return false;
}

Result<PooledConnection> Pool::acquire() {
    const auto start = clock_->monotonic_now();
    // Bounds only the wait in the queue; testing or opening a connection afterwards can make the
    // call last longer.
    const auto deadline = start + options_.acquire_timeout;

    std::optional<Idle> taken;
    {
        std::unique_lock lk(mutex_);
        if (closed_) return Err(AppError::sql_error("attempted to acquire a connection on a closed pool"));
        const std::uint64_t ticket = next_ticket_++;
        queue_.push_back(ticket);
        const bool ready = clock_->wait_until(cv_, lk, deadline, [&] {
            // Being at the front is required even when a connection is idle, which keeps a
            // newcomer from overtaking earlier callers.
            return closed_ || (queue_.front() == ticket && (!idle_.empty() || open_ < options_.max_connections));
        });
        // Searched for rather than popped, since a caller that timed out may be in the middle of
        // the queue. Left behind, its ticket would eventually block everyone after it.
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        // Whoever is next in line may now be able to proceed.
        cv_.notify_all();
        if (closed_) return Err(AppError::sql_error("attempted to acquire a connection on a closed pool"));
        if (!ready) {
            return Err(AppError::sql_error(fmt::format(
                "pool timed out while waiting for an open connection (limit {})",
                bound_text(options_.acquire_timeout))));
        }
        if (!idle_.empty()) {
            // Takes the most recently returned connection, so under light load the others stay
            // unused long enough to reach the idle timeout.
            taken = std::move(idle_.back());
            idle_.pop_back();
            ++idle_generation_;
        } else {
            ++open_; // the slot is ours while the connection opens
        }
    }

    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    if (taken) {
        const auto now = clock_->monotonic_now();
        bool usable = !expired(*taken, now);
        if (usable && options_.test_before_acquire) usable = taken->conn->execute_batch("SELECT 1").has_value();
        // A connection still inside a transaction is discarded, as the new user's BEGIN would fail
        // on it.
        if (usable && !taken->conn->is_autocommit()) usable = false;
        if (usable) {
            conn = std::move(taken->conn);
            created = taken->created;
        }
        taken.reset(); // an unusable connection closes here; its slot stays ours
    }
    // Reached with a slot already counted, either newly reserved or inherited from a discarded
    // idle connection, so open_ is not raised again. At a limit of 2 with both slots in use,
    // replacing one leaves open_ at 2.
    if (!conn) {
        auto opened = open_connection();
        if (!opened) {
            {
                std::lock_guard lk(mutex_);
                // Gives up the reserved slot; otherwise each failed open would shrink the pool
                // permanently.
                --open_;
            }
            cv_.notify_all();
            return Err(std::move(opened).error());
        }
        conn = std::move(*opened);
        created = clock_->monotonic_now();
    }

    // Covers queueing, the test query and any opening, not just the wait.
    const auto waited = clock_->monotonic_now() - start;
    if (waited > options_.slow_acquire_threshold) {
        LOG_WARN(kTarget, "Obtaining a database connection took {:.3f} seconds (more than {})", seconds(waited),
                 bound_text(options_.slow_acquire_threshold));
    }
    return PooledConnection(shared_from_this(), std::move(conn), created);
}

void Pool::give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created) {
    bool keep = true;
    if (!conn->is_autocommit()) {
        // A transaction left open (a failed COMMIT, a forgotten guard) must not
        // reach the next user; roll it back, or drop the connection.
        (void)conn->execute_batch("ROLLBACK");
        keep = conn->is_autocommit();
    }
    const auto now = clock_->monotonic_now();
    // Age counts from opening and is not reset by loans: with a lifetime of 1800 s, a connection
    // opened at 0 s and returned at 1900 s is closed.
    if (keep && options_.max_lifetime && now - created >= *options_.max_lifetime) keep = false;
    {
        std::lock_guard lk(mutex_);
        if (closed_) keep = false;
        if (keep) {
            idle_.push_back(Idle{std::move(conn), created, now});
            ++idle_generation_;
        }
    }
    if (!keep) {
        // Close before freeing the slot, so a waiter never opens a third connection.
        conn.reset();
        std::lock_guard lk(mutex_);
        --open_;
    }
    // All are woken because the waiters and the reaper share cv_; a single wake-up could reach a
    // caller that is not at the front and be wasted.
    cv_.notify_all();
}

// Alternates between closing expired idle connections and sleeping until the next one is due. The
// mutex is held except while connections close and during the wait.
void Pool::reap_loop() {
    std::unique_lock lk(mutex_);
    while (!stopping_) {
        const auto now = clock_->monotonic_now();
        std::vector<std::unique_ptr<Connection>> doomed;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (expired(*it, now)) {
                doomed.push_back(std::move(it->conn));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        if (!doomed.empty()) {
            // Closed before their slots are freed, as in give_back.
            const auto closed = doomed.size();
            lk.unlock();
            doomed.clear();
            lk.lock();
            open_ -= closed;
            cv_.notify_all();
            // The idle list may have changed while the mutex was released, so it is scanned again
            // before a deadline is computed.
            continue;
        }
        // The longest sleep, used when nothing is idle. Otherwise the earliest expiry wins: a
        // connection opened at 0 s and idle since 1500 s, with limits of 600 s idle and 1800 s
        // lifetime, gives min(2100, 1800) = 1800 s.
        auto deadline = now + std::chrono::hours(24);
        for (const auto& idle : idle_) {
            if (options_.idle_timeout) deadline = std::min(deadline, idle.idle_since + *options_.idle_timeout);
            if (options_.max_lifetime) deadline = std::min(deadline, idle.created + *options_.max_lifetime);
        }
        // Read under the same lock as the scan, so a connection added or taken later changes the
        // number and forces a new deadline.
        const auto generation = idle_generation_;
        clock_->wait_until(cv_, lk, deadline, [&] { return stopping_ || idle_generation_ != generation; });
    }
}

Result<Transaction> Pool::begin(TransactionMode mode) {
    auto conn = TRY(acquire());
    // The loan moves into the transaction; if BEGIN fails, it is destroyed there and the
    // connection returns to the pool.
    return Transaction::begin(std::move(conn), mode);
}

Result<std::uint64_t> Pool::execute(std::string_view sql, const Params& params) {
    auto conn = TRY(acquire());
    return conn->execute(sql, params);
}

Result<std::vector<Row>> Pool::query(std::string_view sql, const Params& params) {
    auto conn = TRY(acquire());
    return conn->query(sql, params);
}

Result<std::optional<Row>> Pool::query_optional(std::string_view sql, const Params& params) {
    auto conn = TRY(acquire());
    return conn->query_optional(sql, params);
}

Result<Row> Pool::query_one(std::string_view sql, const Params& params) {
    auto conn = TRY(acquire());
    return conn->query_one(sql, params);
}

// The loan ends on return, so a transaction that the script leaves open is rolled back by
// give_back and cannot be continued by a later call.
Result<void> Pool::execute_batch(std::string_view sql) {
    auto conn = TRY(acquire());
    return conn->execute_batch(sql);
}

std::size_t Pool::size() const {
    std::lock_guard lk(mutex_);
    return open_;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lk(mutex_);
    return idle_.size();
}

std::size_t Pool::waiting() const {
    std::lock_guard lk(mutex_);
    return queue_.size();
}

void Pool::close() {
    // Declared outside the locked block so that the connections close after the mutex is released.
    std::deque<Idle> doomed;
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
        // Must precede the swap, which empties idle_. Lent connections stay counted until
        // give_back closes them: with 2 open and 1 idle, open_ becomes 1.
        open_ -= idle_.size();
        doomed.swap(idle_);
        ++idle_generation_;
    }
    cv_.notify_all();
}

// ---- Transaction ----

namespace {
const char* begin_sql(TransactionMode mode) {
    // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN takes no lock until the first
    // statement that needs one.
    return mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
}
} // namespace

Result<Transaction> Transaction::begin(Connection& conn, TransactionMode mode) {
    TRY(conn.execute_batch(begin_sql(mode)));
    // The empty loan makes the later owned_.release() calls do nothing, so the borrowed connection
    // stays with its owner.
    return Transaction(PooledConnection(), &conn);
}

Result<Transaction> Transaction::begin(PooledConnection conn, TransactionMode mode) {
    TRY(conn->execute_batch(begin_sql(mode)));
    // Read before the loan is moved from; the connection lives on the heap, so the pointer stays
    // valid after the move.
    Connection* raw = conn.operator->();
    return Transaction(std::move(conn), raw);
}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(other.conn_), active_(other.active_) {
    // Without this the moved-from object's destructor would also try to roll back.
    other.active_ = false;
    other.conn_ = nullptr;
}

Transaction::~Transaction() {
    if (active_) rollback_quietly();
}

Result<void> Transaction::commit() {
    if (!active_) return Err(AppError::sql_error("transaction already finished"));
    auto r = conn_->execute_batch("COMMIT");
    // The transaction counts as finished even when COMMIT fails, so it cannot be retried: a second
    // commit or rollback returns an error.
    active_ = false;
    // SQLite can refuse a COMMIT, for instance when busy, and keep the transaction open. The
    // caller still gets the COMMIT error, not the outcome of this rollback.
    if (!r && !conn_->is_autocommit()) (void)conn_->execute_batch("ROLLBACK");
    // An owned connection may now be lent to someone else or closed, so connection() must not be
    // used after the end.
    owned_.release();
    return r;
}

Result<void> Transaction::rollback() {
    if (!active_) return Err(AppError::sql_error("transaction already finished"));
    auto r = conn_->execute_batch("ROLLBACK");
    active_ = false;
    owned_.release();
    return r;
}

void Transaction::rollback_quietly() {
    active_ = false;
    // Some errors make SQLite roll back by itself, and a further ROLLBACK would then fail; the
    // autocommit check skips it. Any failure is dropped because the destructor cannot report it.
    if (conn_ && !conn_->is_autocommit()) (void)conn_->execute_batch("ROLLBACK");
    owned_.release();
}

} // namespace tovalo::platform::sql
