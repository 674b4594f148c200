/*
 * Runs the database start against a temporary data folder, first through its single steps (finding
 * the location, making the folder, creating the file, connecting and registering the pool) and
 * then as a whole through initialize_database_light_blocking. The outcomes are read from the
 * returned error, the disk, the log and the pool held in the app's state. Tests of an interrupted
 * or failed start go on to a start that must succeed, so what is left on disk matters as much as
 * the error. The last fixture begins from a completed start and closes its pool, once on a manual
 * clock and once in real time.
 */
#include "../startup_fixture.hpp"
#include "file_bytes.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "platform/sql/sql.hpp"
#include "support/hang_guard.hpp"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovalo::app_setup::database {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;

class BootstrapTest : public testing::StartupTest {};

TEST_F(BootstrapTest, TheLocationIsTheLocalDataFolder) {
    auto app = new_app();
    auto location = resolve_database_location(*app);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->data_dir, data_dir());
    EXPECT_EQ(location->database_path, db_path());
    EXPECT_EQ(location->url, "sqlite:" + db_path().string());
    // Resolving only works out paths; making the folder is left to ensure_app_data_dir, so asking
    // for the location must not change the disk.
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(BootstrapTest, AMissingFolderIsCreatedPrivateWithItsParents) {
    // With a mask of 0 nothing is stripped from the requested mode, so the 0700 below has to come
    // from the code under test and not from the caller's mask. The mask belongs to the whole
    // process, which is why it is put back before any assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    const testing::RecordingAppHandle deep(dir_.path() / "a" / "b");
    auto location = resolve_database_location(deep);
    ASSERT_TRUE(location);
    auto made = ensure_app_data_dir(*location);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(mode_of(location->data_dir), 0700u);

    // An existing folder is left as it is.
    ASSERT_EQ(::chmod(location->data_dir.c_str(), 0755), 0);
    // Success here covers a folder that already exists, and the mode check after it shows that
    // 0755 is not tightened to 0700.
    ASSERT_TRUE(ensure_app_data_dir(*location));
    EXPECT_EQ(mode_of(location->data_dir), 0755u);
}

TEST_F(BootstrapTest, AFileWhereTheFolderBelongsIsLeftAloneAndTheStartFails) {
    { std::ofstream(data_dir()) << "not a folder"; }
    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, "2.0.60");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error("Refusing to open the database: " + data_dir().string() +
                                                              " is not a directory. Move " + data_dir().string() +
                                                              " away and start Tovalo again, which makes a new data "
                                                              "folder."));
    std::stringstream kept;
    kept << std::ifstream(data_dir()).rdbuf();
    EXPECT_EQ(kept.str(), "not a folder");
    EXPECT_FALSE(app->try_state<sql::Pool>());
}

TEST_F(BootstrapTest, TheFileIsCreatedExclusively) {
    auto location = *resolve_database_location(*new_app());
    ASSERT_TRUE(ensure_app_data_dir(location));
    ASSERT_TRUE(create_database_file(location));
    EXPECT_EQ(mode_of(db_path()), 0600u);
    // A second creation must fail instead of opening or emptying the file that the first one made.
    auto again = create_database_file(location);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::IoError);

    // A link planted at the path is never followed.
    std::filesystem::remove(db_path());
    // The link dangles on purpose: an open that followed it could create elsewhere.db, so the
    // target's absence shows that the link was not followed.
    std::filesystem::create_symlink(dir_.path() / "elsewhere.db", db_path());
    EXPECT_FALSE(create_database_file(location));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere.db"));
}

TEST_F(BootstrapTest, ANewFileWhoseSetUpFailsIsRemovedSoTheNextStartIsFresh) {
    // The process may write no file past 64 KiB, so the schema's writes fail
    // part-way; its file exists by then, switched to its write-ahead log.
    auto app = new_app();
    const Result<void> failed =
        testing::under_file_size_limit(64 * 1024, [&] { return initialize_database_light_blocking(*app, "2.0.60"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
    EXPECT_FALSE(app->try_state<sql::Pool>());
    EXPECT_FALSE(std::filesystem::exists(db_path()));
    // The marker has to go along with the file, since a marker that stayed would make the next
    // start report an interrupted creation.
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-creating"));
    EXPECT_NE(logs().find("Removed the new database file whose set-up failed: " + db_path().string()),
              std::string::npos)
        << logs();

    auto again = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*again, "2.0.60"));
    auto pool = again->try_state<sql::Pool>();
    EXPECT_EQ(*pool->query_one("SELECT value FROM app_settings WHERE key = 'app_version'")->text("value"), "2.0.60");
}

// A first start stopped while it made the database, after its file and
// before its schema, leaves the marker of the creation beside the file: the
// next start makes the database again instead of taking the schema-less file
// for an existing database, and no marker stays once the schema is in.
TEST_F(BootstrapTest, AFirstStartStoppedBeforeTheSchemaIsMadeFreshByTheNext) {
    // The steps are run by hand up to the file's creation and the marker is added, which gives the
    // state of a start that stopped before its schema.
    auto location = *resolve_database_location(*new_app());
    ASSERT_TRUE(ensure_app_data_dir(location));
    ASSERT_TRUE(create_database_file(location));
    { std::ofstream marker(db_path().string() + "-creating"); }
    auto app = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*app, "2.0.60"));
    EXPECT_NE(logs().find("The database's creation was interrupted; making it again: " + db_path().string()),
              std::string::npos)
        << logs();
    // Together with the line checked above, this shows that the schema was applied anew and the
    // leftover file was not opened as an existing database.
    EXPECT_NE(logs().find("Applying fresh database schema"), std::string::npos) << logs();
    auto pool = app->try_state<sql::Pool>();
    ASSERT_TRUE(pool);
    const auto version = pool->query_one("SELECT value FROM app_settings WHERE key = 'app_version'");
    ASSERT_TRUE(version) << version.error().to_string();
    EXPECT_EQ(version->text("value"), "2.0.60");
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-creating"));
}

TEST_F(BootstrapTest, AFolderWhereTheFileBelongsIsRefusedBeforeAnyConnection) {
    std::filesystem::create_directories(db_path() / "kept");  // an entry, so not fresh, but no file SQLite can open
    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, "2.0.60");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error("Refusing to open the database: " + db_path().string() +
                                                              " is not a regular file. Move it out of " +
                                                              data_dir().string() + " and start Tovalo again."));
    EXPECT_FALSE(app->try_state<sql::Pool>());
    // The refusal must not clear the path: the folder and its entry stay for the user to move.
    EXPECT_TRUE(std::filesystem::is_directory(db_path() / "kept"));
}

TEST_F(BootstrapTest, ASecondPoolIsRefusedAndTheFirstKept) {
    auto app = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*app, "2.0.60"));
    const auto first = app->try_state<sql::Pool>();
    auto location = *resolve_database_location(*app);
    auto second = connect_database_pool(location);
    ASSERT_TRUE(second);
    // A weak pointer watches the second pool without keeping it alive. The only strong reference
    // the test holds is moved into the registration, so expiry afterwards shows that the refusal
    // let the pool go.
    const std::weak_ptr<sql::Pool> released = *second;
    auto refused = register_database_pool(*app, std::move(*second));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Initialization error: SQLite pool is already registered; database initialization should run only once");
    EXPECT_EQ(app->try_state<sql::Pool>(), first);
    EXPECT_TRUE(released.expired());
}

// Starts each test with a registered, open pool. The fixture shares ownership of it with the app,
// so the pool can still be questioned after its close.
class PoolCloseTest : public BootstrapTest {
protected:
    void SetUp() override {
        BootstrapTest::SetUp();
        app_ = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app_, "2.0.60"));
        pool_ = app_->try_state<sql::Pool>();
    }
    std::shared_ptr<testing::RecordingAppHandle> app_;
    std::shared_ptr<sql::Pool> pool_;
    std::unique_ptr<platform::async::Runtime> real_time_ = testing::make_runtime();
};

TEST_F(PoolCloseTest, TheCloseCompletesWhenTheLastLentConnectionIsBack) {
    // Time moves only when the test advances it, so the 5 s bound cannot run out on a slow
    // machine.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto rt = testing::make_runtime(clock);
    auto lent = pool_->acquire();
    ASSERT_TRUE(lent);
    auto closing = testing::start(*rt, wait_for_database_pool_close(pool_, 5s, rt.get()));
    // Asleep until its next look at the lent connection, with the clock
    // standing still: it cannot end before the connection is back.
    ASSERT_TRUE(testing::eventually([&] { return closing.done() || rt->manual_sleepers() >= 1; }));
    EXPECT_FALSE(closing.done());
    lent->release();
    // One second is well short of the 5 s bound, so the close ends because the connection came
    // back and not because time ran out.
    testing::advance_when_asleep(*rt, *clock, 1, 1s);
    ASSERT_TRUE(closing.wait());
    const auto closed = closing.take();
    EXPECT_TRUE(closed);
    rt->shutdown();
    EXPECT_EQ(pool_->size(), 0u);
    // Closing is final: lending and querying both fail afterwards, although the pool object still
    // exists.
    EXPECT_FALSE(pool_->acquire());
    EXPECT_FALSE(pool_->query_one("SELECT 1"));
}

TEST_F(PoolCloseTest, AConnectionHeldPastTheBoundTimesOut) {
    auto lent = pool_->acquire();
    ASSERT_TRUE(lent);
    auto closed =
        platform::async::block_on(*real_time_, wait_for_database_pool_close(pool_, 300ms, real_time_.get()), tovalo::testing::kHangGuard);
    // The outer result tells whether the wait itself finished within the hang guard, the inner one
    // whether the pool closed within its 300 ms. A timeout of the close is therefore an outer
    // success holding an inner error.
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    EXPECT_EQ(closed->error().bound, platform::async::Duration(300ms));
    EXPECT_FALSE(pool_->acquire());  // the pool stays closed
    lent->release();
    // A connection returned after the timeout is dropped, not kept for reuse, so the count still
    // reaches 0.
    EXPECT_EQ(pool_->size(), 0u);
}

} // namespace
} // namespace tovalo::app_setup::database
