/*
 * Checks how touching a session moves its stored activity time and when that is announced to the
 * app. A test inserts a row, runs touch_session_activity to its end on the runtime, then reads the
 * row back and looks through the recorded events. The code under test reaches the table through
 * the repository registered on the app handle, while the helpers query the database directly, so
 * both sides see the same rows. Recorded events pile up until the handle is cleared, so a test
 * that counts them a second time has to clear first.
 */
#include "chat/sessions/activity.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tovalo::chat::sessions::activity {
namespace {

class SessionActivityTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The base SetUp runs first because the repository is built on pool_, which belongs to the
        // base.
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }
    // Stops the runtime while the app handle and the database still exist.
    void TearDown() override { rt->shutdown(); }

    // A session created at 500 whose activity time is `updated_at`.
    void insert(std::string_view id, std::int64_t updated_at) { insert_session_row(id, updated_at); }
    // Uses the count helper to fetch one integer column; the result is a time, not a number of
    // rows.
    std::int64_t updated_at(std::string_view id) {
        return count("SELECT updated_at FROM sessions WHERE id = $1", {id});
    }
    Result<void> touch(std::string id, std::int64_t at) {
        return tovalo::testing::run(*rt, touch_session_activity(app, std::move(id), at));
    }
    // Rebuilt from the recorded events on every call, with events of other names left out.
    std::vector<nlohmann::json> updates() {
        std::vector<nlohmann::json> out;
        for (const auto& e : app->emitted()) {
            if (e.event == "session-updated") out.push_back(nlohmann::json::parse(e.payload_json));
        }
        return out;
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(SessionActivityTest, TheTimeMovesForwardOnlyAndNeverBelowTheCreationTime) {
    struct Case {
        const char* name;
        std::int64_t stored;
        std::int64_t at;
        std::int64_t expected;
        bool announced;
    };
    // The expected time is the largest of the stored time, the new time and the creation time 500.
    // Stored 100 touched at 50 gives 500, while stored 700 touched at 50 stays 700. An event is
    // due exactly when the stored value changes.
    const Case cases[] = {
        {"later", 1000, 2000, 2000, true},
        {"earlier", 1000, 900, 1000, false},
        {"same", 1000, 1000, 1000, false},
        {"below creation, stored below creation", 100, 50, 500, true},
        {"below creation, stored above", 700, 50, 700, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(n++);
        insert(id, c.stored);
        // Without this, the events of earlier rows would count towards this one.
        app->clear();
        auto touched = touch(id, c.at);
        ASSERT_TRUE(touched) << touched.error().to_string();
        EXPECT_EQ(updated_at(id), c.expected);
        const auto announced = updates();
        // Must be an ASSERT, since the lines below index the first event.
        ASSERT_EQ(announced.size(), c.announced ? 1U : 0U);
        if (c.announced) {
            EXPECT_EQ(announced[0]["sessionId"], id);
            EXPECT_EQ(announced[0]["session"]["updatedAt"], c.expected);
        }
    }
}

TEST_F(SessionActivityTest, AScopedIdTouchesItsBaseSessionAndASecondEqualTouchChangesNothing) {
    insert("base", 1000);
    // The part from "::" on is dropped, both for the row that is updated and for the id in the
    // event.
    ASSERT_TRUE(touch("base::skills-agent", 3000));
    EXPECT_EQ(updated_at("base"), 3000);
    ASSERT_EQ(updates().size(), 1U);
    EXPECT_EQ(updates()[0]["sessionId"], "base");

    app->clear();
    ASSERT_TRUE(touch("base", 3000));
    EXPECT_TRUE(updates().empty());
}

TEST_F(SessionActivityTest, AnUnknownSessionIsNoChangeAndNoEvent) {
    // No matching row counts as success, so callers get no error for a session that does not
    // exist.
    ASSERT_TRUE(touch("nobody", 3000));
    EXPECT_TRUE(updates().empty());
}

TEST_F(SessionActivityTest, AFailedUpdateIsADatabaseErrorAndAFailedEmitAnInternalErrorAfterTheUpdate) {
    insert("s", 1000);
    // Only the emit fails here. The update comes before it and is not rolled back, so the row
    // holds 2000 although the call returns an error.
    app->fail_event("session-updated");
    auto touched = touch("s", 2000);
    ASSERT_FALSE(touched);
    EXPECT_EQ(touched.error().code(), "INTERNAL_ERROR");
    EXPECT_NE(touched.error().to_string().find("Failed to emit session activity update: "), std::string::npos)
        << touched.error().to_string();
    EXPECT_EQ(updated_at("s"), 2000);

    // Without the table the update itself fails, which gives the other error code.
    exec("DROP TABLE sessions");
    touched = touch("s", 3000);
    ASSERT_FALSE(touched);
    EXPECT_EQ(touched.error().code(), "DATABASE_ERROR");
    EXPECT_NE(touched.error().to_string().find("Failed to advance session activity timestamp: "), std::string::npos)
        << touched.error().to_string();
}

} // namespace
} // namespace tovalo::chat::sessions::activity
