// Errors that reach a client, and background failures, leave `error_logs` rows
// once start-up has stored the application handle and the repository.
#include "db_utils/error_log_repository.hpp"
#include "db_utils/error_log_writer.hpp"
#include "ipc/serializable.hpp"
#include "platform/async/blocking_jobs.hpp"
#include "platform/async/runtime.hpp"
#include "utils/content/errors.hpp"

#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tovalo::db_utils {
namespace {

using namespace std::chrono_literals;

// The application handle is global to the process, so the fixture clears it around each test and
// keeps its own handle unpublished. A test that wants rows calls start_up(); one that calls
// nothing sees how the writer behaves before start-up.
class ErrorLogRowsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::shell::reset_global_app_handle_for_tests();
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    }
    // Without this, a later test in the same process would find a handle that still leads to this
    // test's repository and pool.
    void TearDown() override { platform::shell::reset_global_app_handle_for_tests(); }

    // Both halves are needed before a row can be written: the repository managed by the handle,
    // and the handle stored globally. The repository goes in first, so the handle is complete from
    // the moment it can be found.
    void start_up() {
        ASSERT_TRUE(app_->manage(std::make_shared<db_utils::ErrorLogRepository>(pool_)));
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
    }

    // Rows are written off the caller's path: wait for them, with the shared
    // bound that a loaded machine needs.
    std::int64_t wait_for_rows(std::int64_t expected) {
        // Declared outside the lambda so that the last count seen is returned even when the wait
        // runs out; the caller's comparison then shows the real number.
        std::int64_t n = 0;
        (void)tovalo::testing::eventually([&] {
            n = count("SELECT COUNT(*) FROM error_logs");
            // A surplus also ends the wait. Callers compare for equality, so two rows where one
            // was expected fail at once instead of using up the whole bound.
            return n >= expected;
        });
        return n;
    }

    // The rows a report queues are written by a job on the global blocking
    // pool: once every job posted so far has ended, a row not there never comes.
    void wait_for_queued_rows() {
        auto& pool = platform::async::Runtime::global().blocking_pool();
        // The number of posted jobs is fixed before the wait starts, so jobs posted afterwards do
        // not lengthen it. A report must therefore have returned before this is called.
        const auto posted = platform::async::blocking_jobs_posted_for_tests(pool);
        ASSERT_TRUE(tovalo::testing::eventually(
            [&] { return platform::async::blocking_jobs_ended_for_tests(pool, posted); }));
    }

    // Meant for tests that leave a single row, as the query has no filter or order. Text that is
    // not JSON makes parse throw, which fails the test.
    nlohmann::json only_row_metadata() {
        auto row = pool_->query_one("SELECT metadata FROM error_logs");
        EXPECT_TRUE(row);
        return nlohmann::json::parse(*row->text("metadata"));
    }

    // Made in SetUp but not published there, so that a test can choose the moment at which the
    // writer finds it.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
};

// A count of zero proves something only after the queue has drained, since a late write could
// otherwise come after the query. Hence the wait before both counts.
TEST_F(ErrorLogRowsTest, NoRowBeforeStartUpStoredTheHandle) {
    // The client's message is built in full even though no log can be written.
    const auto serialised = to_serializable(AppError::not_found_error("x"));
    EXPECT_EQ(serialised.message, "Not found: x");
    log_error_to_db_blocking(AppError::io_error("y"), std::nullopt, std::nullopt);
    wait_for_queued_rows();
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs"), 0);

    // A handle without the repository writes nothing either.
    ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
    (void)to_serializable(AppError::not_found_error("x"));
    wait_for_queued_rows();
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs"), 0);
}

TEST_F(ErrorLogRowsTest, SerialisingForAClientWritesOneRow) {
    start_up();
    (void)to_serializable(AppError::validation_error("name must not be blank."));
    ASSERT_EQ(wait_for_rows(1), 1);
    auto row = pool_->query_one(
        "SELECT level, error_type, message, context, stack, app_version, platform, metadata FROM error_logs");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->text("level"), "ERROR");
    EXPECT_EQ(*row->text("error_type"), "VALIDATION_ERROR");
    EXPECT_EQ(*row->text("message"), "Validation error: name must not be blank.");
    EXPECT_EQ(*row->text("context"), "Backend");
    // The dereference takes the value of a successful read, and the optional inside stands for SQL
    // NULL. So this checks for a NULL stack, not for a failed read.
    EXPECT_EQ(*row->optional_text("stack"), std::nullopt);
    EXPECT_EQ(*row->text("app_version"), "2.0.60");
    EXPECT_EQ(*row->text("platform"), "linux");
    const std::string metadata = *row->text("metadata");
    // Compact, keys in alphabetical order.
    EXPECT_TRUE(metadata.starts_with("{\"source\":")) << metadata;
    // Only the opening of the thread id is compared, because its number differs from run to run.
    EXPECT_NE(metadata.find("\"threadId\":\"ThreadId("), std::string::npos);
    // The closing brace in the pattern shows that the timestamp is the last key, as alphabetical
    // order demands: source, threadId, timestamp. The offset shows that it is in UTC.
    EXPECT_NE(metadata.find("+00:00\"}"), std::string::npos);
}

// The row names the reporting thread and the moment of the report, not the
// blocking-pool thread that writes it later.
TEST_F(ErrorLogRowsTest, ARowCarriesTheThreadAndMomentOfTheReport) {
    start_up();
    // Both strings are written by the thread and read only after join(), so they need no lock.
    std::string reporter;
    std::string before;
    std::thread([&] {
        reporter = current_thread_id_text();
        // Taken ahead of the report on the same thread, which gives a lower bound for the row's
        // own timestamp.
        before = base_error_metadata()["timestamp"].get<std::string>();
        (void)to_serializable(AppError::validation_error("reported here"));
    }).join();
    ASSERT_EQ(wait_for_rows(1), 1);
    const auto metadata = only_row_metadata();
    EXPECT_EQ(metadata["threadId"], reporter);
    // The test thread is still running, so its id cannot have been reused for the reporter. Equal
    // ids would mean the wrong thread was recorded.
    EXPECT_NE(metadata["threadId"], current_thread_id_text());
    // Compared as text, which follows time order for timestamps of one layout and offset. Equality
    // is allowed because both may fall on the same tick.
    EXPECT_GE(metadata["timestamp"].get<std::string>(), before);
}

// A command failing on a runtime queues its row on that runtime's pool, whose
// end then waits for the write, never on the global one's.
TEST_F(ErrorLogRowsTest, AFailureOnARuntimeQueuesItsRowOnThatRuntimesPool) {
    start_up();
    auto rt = tovalo::testing::make_runtime();
    tovalo::testing::run(*rt, []() -> platform::async::Task<void> {
        (void)to_serializable(AppError::validation_error("reported on a runtime"));
        co_return;
    }());
    // The runtime was made for this test and the coroutine does nothing but report, so the one job
    // is the row's write. Jobs are counted when posted, so this needs no wait; the row itself is
    // awaited below.
    EXPECT_EQ(platform::async::blocking_jobs_posted_for_tests(rt->blocking_pool()), 1u)
        << "the row was queued on another runtime's pool";
    EXPECT_EQ(wait_for_rows(1), 1);
}

// The order of the two writes is left open, so only their number is checked: neither report may
// replace or swallow the other.
TEST_F(ErrorLogRowsTest, TwoFailuresAtOnceLeaveTwoRows) {
    start_up();
    std::thread a([] { (void)to_serializable(AppError::io_error("a")); });
    std::thread b([] { (void)to_serializable(AppError::io_error("b")); });
    a.join();
    b.join();
    EXPECT_EQ(wait_for_rows(2), 2);
}

TEST_F(ErrorLogRowsTest, BackgroundFailuresKeepTheirSeverityInTheMetadata) {
    start_up();
    // The caller's "severity" must not hide how serious the error was.
    log_error_to_db_blocking(
        AppError::lock_poisoned("outbox"), std::string("session_title_generation"),
        nlohmann::json{{"source", "caller"}, {"severity", "INFO"}, {"sessionId", "s1"}, {"path", "/p/\xff"}});
    ASSERT_EQ(wait_for_rows(1), 1);
    auto row = pool_->query_one("SELECT level, context FROM error_logs");
    EXPECT_EQ(*row->text("level"), "ERROR");
    EXPECT_EQ(*row->text("context"), "session_title_generation");
    const auto metadata = only_row_metadata();
    // The caller's object is merged with the writer's own fields, and the winner depends on the
    // key: "severity" INFO gives way to CRITICAL, while "source" keeps the caller's value. The
    // level column stays ERROR even for a critical error.
    EXPECT_EQ(metadata["severity"], "CRITICAL");
    EXPECT_EQ(metadata["source"], "caller");
    EXPECT_EQ(metadata["sessionId"], "s1");
    EXPECT_EQ(metadata["path"], "/p/\uFFFD"); // invalid UTF-8 is replaced, never thrown
    EXPECT_TRUE(metadata.contains("threadId"));
    EXPECT_TRUE(metadata.contains("timestamp"));
}

TEST_F(ErrorLogRowsTest, MetadataThatIsNoObjectAddsNothing) {
    start_up();
    // The awaitable form is driven to its end from this thread, with a bound so that a task that
    // never finishes fails the test instead of stalling it.
    auto done = platform::async::block_on(
        platform::async::Runtime::global(),
        log_error_to_db(AppError::processing("x"), std::nullopt, nlohmann::json::array({1, 2})),
        tovalo::testing::kHangGuard);
    ASSERT_TRUE(done);
    ASSERT_EQ(wait_for_rows(1), 1);
    const auto metadata = only_row_metadata();
    // The array [1,2] contributes no key, so all three are the writer's own.
    EXPECT_EQ(metadata.size(), 3u) << metadata.dump();
    auto row = pool_->query_one("SELECT context FROM error_logs");
    // A missing context stays NULL here; the "Backend" seen for client errors is not filled in.
    EXPECT_EQ(*row->optional_text("context"), std::nullopt);
}

// nlohmann's default object sorts its keys, so whole dumps can be compared as text. "details" is
// written as null when empty, whereas "signInRejection" appears only for a rejected sign-in.
TEST(SerializableErrorJson, ShapeForEveryKindOfError) {
    const auto plain = to_json_value(AppError::not_found_error("s1"));
    EXPECT_EQ(plain.dump(), R"({"code":"NOT_FOUND_ERROR","details":null,"message":"Not found: s1"})");

    const auto rejected = to_json_value(AppError::sign_in_rejected(error::SignInRejection{error::SignInRejection::AccountCreationLimit{5}}));
    EXPECT_EQ(rejected.dump(),
              R"({"code":"SIGN_IN_REJECTED","details":null,"message":"Sign-in rejected: AccountCreationLimit { wait_minutes: 5 }",)"
              R"("signInRejection":{"reason":"account_creation_limit","wait_minutes":5}})");

    const auto email = to_json_value(AppError::sign_in_rejected(error::SignInRejection{error::SignInRejection::EmailNotShared{"github"}}));
    EXPECT_EQ(email["signInRejection"].dump(), R"({"provider":"github","reason":"email_not_shared"})");
}

TEST(SignInRejectionReading, Cases) {
    struct Case {
        std::string_view text;
        std::optional<std::string> written; // nullopt: refused
    };
    // The minutes must be a whole number from 1 to 4294967295, the largest unsigned 32-bit value;
    // 0, -1, 4294967296 and 5.0 are refused. A repeated key is refused too, which can be seen only
    // while reading the text, as a parsed object holds one value per key. An unfamiliar reason is
    // accepted as "unknown" and its other fields are dropped, but a reason that is missing or not
    // text is refused.
    const Case cases[] = {
        {R"(null)", "null"},
        {R"({"reason":"account_creation_limit","wait_minutes":5})", R"({"reason":"account_creation_limit","wait_minutes":5})"},
        {R"({"reason":"account_creation_limit","wait_minutes":4294967295})",
         R"({"reason":"account_creation_limit","wait_minutes":4294967295})"},
        {R"({"reason":"account_creation_limit","wait_minutes":0})", std::nullopt},
        {R"({"reason":"account_creation_limit","wait_minutes":-1})", std::nullopt},
        {R"({"reason":"account_creation_limit","wait_minutes":4294967296})", std::nullopt},
        {R"({"reason":"account_creation_limit","wait_minutes":5.0})", std::nullopt},
        {R"({"reason":"account_creation_limit"})", std::nullopt},
        {R"({"reason":"account_creation_limit","wait_minutes":5,"wait_minutes":6})", std::nullopt},
        {R"({"reason":"email_not_shared"})", R"({"provider":null,"reason":"email_not_shared"})"},
        {R"({"reason":"email_not_shared","provider":"apple"})", R"({"provider":"apple","reason":"email_not_shared"})"},
        {R"({"reason":"email_not_shared","provider":1})", std::nullopt},
        {R"({"reason":"something_new","extra":[1,{"a":2}]})", R"({"reason":"unknown"})"},
        {R"({"reason":"unknown"})", R"({"reason":"unknown"})"},
        {R"({"reason":3})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = error::read_sign_in_rejection_text(c.text);
        if (!c.written) {
            EXPECT_FALSE(read) << c.text;
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
        // There are three outcomes: an error, a successful read without a rejection, and one with
        // a rejection. The input "null" gives the second, written here as "null".
        EXPECT_EQ(*read ? to_json_value(**read).dump() : "null", *c.written) << c.text;
    }
}

} // namespace
} // namespace tovalo::db_utils
