#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tovalo::platform::sql {
namespace {

using namespace std::chrono_literals;
using async::ManualClock;

// Polls for up to thirty seconds, as a loaded machine needs; for state
// reached by another thread.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 6000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "appdata.db";
        ASSERT_TRUE(create_database_file(path_));
    }
    std::shared_ptr<Pool> connect(std::shared_ptr<async::Clock> clock = nullptr) {
        auto pool = Pool::connect(path_, app_pool_options(std::move(clock)));
        EXPECT_TRUE(pool) << pool.error().to_string();
        return *pool;
    }
    testing::TempDir dir_;
    std::filesystem::path path_;
};

TEST_F(PoolTest, NeverCreatesAMissingFile) {
    auto missing = dir_.path() / "missing.db";
    auto pool = Pool::connect(missing, app_pool_options());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), ErrorKind::SqlError);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(PoolTest, PathsWithQuestionMarkAndHashArePlainFileNames) {
    auto odd = dir_.path() / "a?mode=memory#x.db";
    ASSERT_TRUE(create_database_file(odd));
    auto pool = Pool::connect(odd, app_pool_options());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->execute("CREATE TABLE t (x INTEGER)"));
    EXPECT_TRUE(std::filesystem::exists(odd));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
}

TEST_F(PoolTest, EveryConnectionGetsTheConnectionSettings) {
    auto pool = connect();
    auto c1 = *pool->acquire();
    auto c2 = *pool->acquire();
    for (Connection* c : {&*c1, &*c2}) {
        EXPECT_EQ(*c->query_one("PRAGMA foreign_keys")->i64("foreign_keys"), 1);
        EXPECT_EQ(*c->query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
        EXPECT_EQ(*c->query_one("PRAGMA busy_timeout")->i64("timeout"), 5000);
        EXPECT_EQ(*c->query_one("PRAGMA cache_size")->i64("cache_size"), -4096);
        EXPECT_EQ(*c->query_one("PRAGMA synchronous")->i64("synchronous"), 2); // FULL
    }
}

TEST_F(PoolTest, AFailingHookFailsTheConnection) {
    auto options = app_pool_options();
    options.after_connect = [](Connection&) -> Result<void> { return Err(AppError::sql_error("hook failed")); };
    auto pool = Pool::connect(path_, options);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().detail(), "hook failed");
}

TEST_F(PoolTest, ParametersAreBoundByNumberInAnyOrder) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d REAL)"));
    ASSERT_TRUE(pool->execute("INSERT INTO t (b, a, c, d) VALUES ($2, $1, $3, $2 * 1.5)",
                              {"x'); DROP TABLE t; --", 7, Blob{1, 2, 3}}));
    ASSERT_TRUE(pool->execute("INSERT INTO t (a, b) VALUES (?, ?)", {std::optional<std::string>{}, true}));
    auto rows = *pool->query("SELECT a, b, c, d FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0].text("a"), "x'); DROP TABLE t; --");
    EXPECT_EQ(*rows[0].i64("b"), 7);
    EXPECT_EQ(*rows[0].blob("c"), (Blob{1, 2, 3}));
    EXPECT_DOUBLE_EQ(*rows[0].f64("d"), 10.5);
    EXPECT_EQ(*rows[1].optional_text("a"), std::nullopt);
    EXPECT_EQ(*rows[1].i64("b"), 1);

    auto missing = pool->execute("INSERT INTO t (a) VALUES ($3)", {"only one"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::SqlError);
}

TEST_F(PoolTest, TypedReadsTreatNullAndWrongClassAsSqlErrors) {
    auto pool = connect();
    auto row = *pool->query_one("SELECT NULL AS n, 'text' AS t, 5 AS i");
    struct Case {
        const char* name;
        Result<void> result;
    };
    auto as_void = [](auto r) -> Result<void> {
        if (!r) return Err(r.error());
        return {};
    };
    for (auto& c : std::vector<Case>{{"null as text", as_void(row.text("n"))},
                                     {"null as i64", as_void(row.i64("n"))},
                                     {"text as i64", as_void(row.i64("t"))},
                                     {"int as text", as_void(row.text("i"))},
                                     {"int as optional text", as_void(row.optional_text("i"))},
                                     {"missing column", as_void(row.text("nope"))}}) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind(), ErrorKind::SqlError) << c.name;
    }
    EXPECT_NE(row.text("n").error().detail().find("unexpected null"), std::string::npos);
    EXPECT_EQ(*row.optional_i64("n"), std::nullopt);
}

TEST_F(PoolTest, MultiStatementTextsAndReturning) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); -- comment; still a comment\n"
                                    "INSERT INTO t (v) VALUES ('a'); INSERT INTO t (v) VALUES ('b');"));
    auto changed = pool->execute("UPDATE t SET v = v || '!'; DELETE FROM t WHERE id = 1");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 3u);
    auto returned = pool->query("INSERT INTO t (v) VALUES ($1) RETURNING id, v", {"c"});
    ASSERT_TRUE(returned);
    ASSERT_EQ(returned->size(), 1u);
    EXPECT_EQ(*(*returned)[0].text("v"), "c");
    EXPECT_EQ(*pool->query_one("SELECT COUNT(*) AS n FROM t")->i64("n"), 2);
    auto none = pool->query_one("SELECT v FROM t WHERE id = 99");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::SqlError);
}

TEST_F(PoolTest, ChangeCountsAndEmptyBlobs) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB NOT NULL)"));
    // DDL after a change must not count that change again.
    auto changed = pool->execute("INSERT INTO t (b) VALUES (x'01'), (x'02'); CREATE INDEX t_b ON t (b)");
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(*changed, 2u);
    // An empty blob is a zero-length blob, not NULL.
    auto empty = pool->execute("INSERT INTO t (b) VALUES ($1)", {Blob{}});
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(*pool->query_one("SELECT typeof(b) AS k FROM t WHERE id = 3")->text("k"), "blob");
}

TEST_F(PoolTest, TransactionsCommitOrRollBackOnDrop) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (v TEXT)"));
    {
        auto tx = *pool->begin();
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('kept')"));
        ASSERT_TRUE(tx.commit());
    }
    {
        auto tx = *pool->begin(TransactionMode::Immediate);
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('dropped')"));
    }
    auto rows = *pool->query("SELECT v FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].text("v"), "kept");
    EXPECT_EQ(pool->idle_count(), pool->size());
}

TEST_F(PoolTest, AFailedCommitIsRolledBackBeforeTheConnectionIsReused) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    {
        auto tx = *pool->begin();
        ASSERT_TRUE(tx->execute("INSERT INTO child VALUES (42)"));
        Connection& conn = tx.connection();
        auto r = tx.commit();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().detail().find("FOREIGN KEY"), std::string::npos);
        EXPECT_TRUE(conn.is_autocommit());
    }
    EXPECT_EQ(*pool->query_one("SELECT COUNT(*) AS n FROM child")->i64("n"), 0);
    // A borrowed connection left inside a transaction is cleaned on return too.
    {
        auto conn = *pool->acquire();
        ASSERT_TRUE(conn->execute("BEGIN"));
        ASSERT_TRUE(conn->execute("INSERT INTO parent VALUES (1)"));
    }
    for (int i = 0; i < 3; ++i) {
        auto conn = *pool->acquire();
        EXPECT_TRUE(conn->is_autocommit());
    }
    EXPECT_EQ(*pool->query_one("SELECT COUNT(*) AS n FROM parent")->i64("n"), 0);
}

TEST_F(PoolTest, AThirdUserWaitsInOrderAndTimesOutAfterThirtySeconds) {
    auto clock = std::make_shared<ManualClock>();
    auto pool = connect(clock);
    auto c1 = *pool->acquire();
    auto c2 = *pool->acquire();
    EXPECT_EQ(pool->size(), 2u);

    std::vector<int> order;
    std::mutex order_mutex;
    auto waiter = [&](int id) {
        auto c = pool->acquire();
        std::lock_guard g(order_mutex);
        order.push_back(c ? id : -id);
        return c;
    };
    auto first = std::async(std::launch::async, waiter, 1);
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    auto second = std::async(std::launch::async, waiter, 2);
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));

    clock->advance(29s);
    // Both users and the pool's reaper are back to waiting.
    ASSERT_TRUE(eventually([&] { return clock->sync_waiters_caught_up_for_tests() == 3; }));
    EXPECT_EQ(pool->waiting(), 2u);

    c1.release(); // the first in line gets it
    auto got = first.get();
    ASSERT_TRUE(got);

    clock->advance(1s); // the second waiter's 30 s have passed
    auto timed_out = second.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::SqlError);
    EXPECT_EQ(timed_out.error().detail(),
              "pool timed out while waiting for an open connection (limit 30 seconds)");
    EXPECT_EQ(order, (std::vector<int>{1, -2}));
    EXPECT_EQ(pool->waiting(), 0u);
}

TEST_F(PoolTest, SlowAcquisitionsAreLoggedAsWarnings) {
    auto clock = std::make_shared<ManualClock>();
    auto pool = connect(clock);
    auto c1 = *pool->acquire();
    auto c2 = *pool->acquire();
    log::capture_start();
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(); });
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    clock->advance(3s);
    c2.release();
    ASSERT_TRUE(waiter.get());
    EXPECT_NE(log::capture_take().find("Obtaining a database connection took 3.000 seconds"), std::string::npos);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTenMinutesAndOldOnesAreReplaced) {
    auto clock = std::make_shared<ManualClock>();
    auto pool = connect(clock);
    {
        auto c1 = *pool->acquire();
        auto c2 = *pool->acquire();
    }
    EXPECT_EQ(pool->idle_count(), 2u);
    clock->advance(599s);
    // The reaper has looked at the time and waits again.
    ASSERT_TRUE(eventually([&] { return clock->sync_waiters_caught_up_for_tests() == 1; }));
    EXPECT_EQ(pool->size(), 2u);
    clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));

    // A connection kept busy past its lifetime is not returned to the pool.
    {
        auto c = *pool->acquire();
        ASSERT_TRUE(c->execute("CREATE TEMP TABLE marker (x)"));
        clock->advance(1800s);
    }
    EXPECT_EQ(pool->size(), 0u);
    auto c = *pool->acquire();
    EXPECT_FALSE(c->execute("SELECT * FROM marker"));
}

TEST_F(PoolTest, ManyThreadsShareTwoConnections) {
    auto pool = connect();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (thread INTEGER, i INTEGER)"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!pool->execute("INSERT INTO t VALUES ($1, $2)", {t, i})) ++failures;
                if (!pool->query("SELECT COUNT(*) FROM t")) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(*pool->query_one("SELECT COUNT(*) AS n FROM t")->i64("n"), 200);
    EXPECT_LE(pool->size(), 2u);
}

} // namespace
} // namespace tovalo::platform::sql
