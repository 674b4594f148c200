// The database start beside another program that uses the same file: a
// database browser, a backup tool or a `sqlite3` session that opens, reads,
// writes and closes while Tovalo starts. The client is a process of its own
// with its own SQLite, on the real file, and the starts run the program's
// own start path.
#include "../startup_fixture.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "platform/sql/sql.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tovalo::app_setup::database {
namespace {

namespace sql = platform::sql;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kClientTestVersion = "2.0.60";

// A client in a child process: open, read, insert a row of its own, close,
// again and again until told to stop (or a minute has passed). It tells
// when its first insert has committed, and at the end how many did.
class LoopingClient {
public:
    explicit LoopingClient(const fs::path& db) {
        int to_child[2];
        int to_parent[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            run(db, to_child[0], to_parent[1]);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        stop_ = to_child[1];
        report_ = to_parent[0];
    }
    ~LoopingClient() { (void)finish(); }
    LoopingClient(const LoopingClient&) = delete;
    LoopingClient& operator=(const LoopingClient&) = delete;

    bool started() const { return pid_ > 0; }

    // Whether the first insert has committed, within `bound`.
    bool wait_for_first_insert(std::chrono::milliseconds bound) const {
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, int(bound.count())) != 1) return false;
        char ready = 0;
        return ::read(report_, &ready, 1) == 1 && ready == 'r';
    }

    // Stops the loop; the number of inserts that committed, or -1.
    long finish() {
        if (pid_ <= 0) return -1;
        (void)::write(stop_, "s", 1);
        ::close(stop_);
        std::string text;
        char buffer[32];
        ssize_t n = 0;
        while ((n = ::read(report_, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        ::close(report_);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
        return std::stol(text);
    }

private:
    [[noreturn]] static void run(const fs::path& db, int stop, int report) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        long committed = 0;
        bool told = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stop, POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) break;
            sqlite3* conn = nullptr;
            if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                (void)sqlite3_busy_timeout(conn, 5000);
                (void)sqlite3_exec(conn, "SELECT COUNT(*) FROM app_settings", nullptr, nullptr, nullptr);
                const std::string insert = "INSERT INTO app_settings(key, value, created_at, updated_at) "
                                           "VALUES('client-" + std::to_string(committed) + "', 'yes', 0, 0)";
                if (sqlite3_exec(conn, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++committed;
            }
            (void)sqlite3_close_v2(conn);
            if (!told && committed > 0) told = ::write(report, "r", 1) == 1;
        }
        const std::string text = std::to_string(committed);
        const bool written = ::write(report, text.data(), text.size()) == ssize_t(text.size());
        ::_exit(written ? 0 : 1);
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

class BesideAClientTest : public testing::StartupTest {};

// The look at the stored file removes the empty log SQLite gives a WAL file
// only when it read the file alone: a look that met the client's lock leaves
// the log the client made meanwhile, which the client goes on writing into.
// Each start either comes up or is refused as the file being in use; the
// database stays whole and keeps every row the client committed.
TEST_F(BesideAClientTest, StartsBesideAClientThatOpensWritesAndClosesLeaveTheDatabaseWhole) {
    {
        auto app = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app, kClientTestVersion));
    }
    ASSERT_FALSE(fs::exists(db_path().string() + "-wal"));
    LoopingClient client(db_path());
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.wait_for_first_insert(10s));

    constexpr int kStarts = 300;
    int up = 0;
    int in_use = 0;
    for (int i = 0; i < kStarts; ++i) {
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kClientTestVersion);
        if (started) {
            ++up;
            continue;
        }
        ++in_use;
        ASSERT_NE(started.error().detail().find(db_path().string() + " is in use by another program"),
                  std::string::npos)
            << started.error().detail();
    }
    const long committed = client.finish();
    ASSERT_GT(committed, 0);
    RecordProperty("starts_up", up);
    RecordProperty("starts_refused_in_use", in_use);

    auto check = sql::Connection::open(db_path(), false);
    ASSERT_TRUE(check) << check.error().to_string();
    const auto integrity = (*check)->query_one("PRAGMA integrity_check");
    ASSERT_TRUE(integrity) << integrity.error().to_string();
    EXPECT_EQ(*integrity->text("integrity_check"), "ok");
    const auto rows = (*check)->query_one("SELECT COUNT(*) AS n FROM app_settings WHERE key LIKE 'client-%'");
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows->i64("n"), committed);
}

} // namespace
} // namespace tovalo::app_setup::database
