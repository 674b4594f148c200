/*
 * Looks up sessions through the agent dispatch, using a real database and a session repository
 * managed on the app handle. The lookup is a task, so the fixture runs it to its end on its own
 * runtime. The tests cover ids with agent suffixes, a session without a row and a failing
 * database.
 */
#include "agents/dispatch/session.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::dispatch {
namespace {

class DispatchSessionTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }
    void TearDown() override { rt->shutdown(); }
    Result<runtime::Session> lookup(std::string id) { return tovalo::testing::run(*rt, session(app, std::move(id))); }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(DispatchSessionTest, AnyIdOfTheScopeGivesTheBaseSession) {
    insert_session_row("S");
    // The part after the first "::" names an agent within the session, so
    // "S::skills-agent::worker" must find the row "S", and the result carries the base id, not the
    // one asked for.
    for (const char* id : {"S", "S::skills-agent", "S::skills-agent::worker"}) {
        SCOPED_TRACE(id);
        auto found = lookup(id);
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ(found->id, "S");
    }
}

TEST_F(DispatchSessionTest, NoRowIsAValidationErrorAndARepositoryFailureComesBackAsItIs) {
    auto missing = lookup("nobody::skills-agent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(missing.error().to_string(), "Validation error: The chat session does not exist.");

    insert_session_row("S");
    // Dropping the table makes the query itself fail. This must stay apart from a missing row:
    // DATABASE_ERROR with the repository's text, not VALIDATION_ERROR.
    exec("DROP TABLE sessions");
    auto failed = lookup("S");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
    EXPECT_NE(failed.error().to_string().find("Failed to fetch session"), std::string::npos) << failed.error().to_string();
}

} // namespace
} // namespace tovalo::agents::dispatch
