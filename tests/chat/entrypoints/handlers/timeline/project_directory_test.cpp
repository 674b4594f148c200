// The project directory of a session for the history loaders: the base
// session's row, trimmed, and nothing whenever there is no usable directory.
#include "chat/entrypoints/handlers/timeline/timeline.hpp"

#include "db_utils/session_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::entrypoints::handlers::timeline {
namespace {

// Runs load_chat_project_directory against a sessions table and compares its result for plain,
// padded, blank, empty, absent and scoped session ids. The tests write their rows with SQL through
// the fixture, then the runtime drives the loader's task to its end and hands back the optional.
// The repository has to be managed by the app handle before the loader is called, which SetUp does
// for the shared handle.
class ProjectDirectoryTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }
    void session_with_directory(std::string_view id, std::string_view directory) {
        insert_session_row(id);
        exec("UPDATE sessions SET project_directory = $1 WHERE id = $2", {directory, id});
    }
    std::optional<std::string> directory_of(std::string id) {
        return tovalo::testing::run(*rt, load_chat_project_directory(app, std::move(id)));
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(ProjectDirectoryTest, TheBaseSessionsTrimmedDirectoryOrNothing) {
    session_with_directory("s-plain", "/work/project");
    session_with_directory("s-padded", " \t/work/padded dir \n");
    session_with_directory("s-blank", "  \t ");
    session_with_directory("s-empty", "");
    // The scoped id gets a row with a different directory, so a lookup by the id as given would
    // return "/elsewhere" and fail the case below.
    session_with_directory("s-plain::skills-agent", "/elsewhere");
    struct Case {
        const char* id;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"s-plain", "/work/project"},
        {"s-padded", "/work/padded dir"},
        {"s-blank", std::nullopt},
        {"s-empty", std::nullopt},
        {"s-missing", std::nullopt},
        // A scoped session reads its base session's row, not a row of its own.
        {"s-plain::skills-agent", "/work/project"},
        {"s-plain::skills-agent::worker", "/work/project"},
        {"s-missing::skills-agent", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(directory_of(c.id), c.expected) << c.id;
}

TEST_F(ProjectDirectoryTest, ADatabaseErrorIsNothing) {
    session_with_directory("s-plain", "/work/project");
    // With the table renamed, the loader's query fails. Renaming it back shows that the failure is
    // not remembered: the same id gives its directory again.
    exec("ALTER TABLE sessions RENAME TO sessions_away");
    EXPECT_EQ(directory_of("s-plain"), std::nullopt);
    exec("ALTER TABLE sessions_away RENAME TO sessions");
    EXPECT_EQ(directory_of("s-plain"), "/work/project");

    // This handle manages no repository, unlike the fixture's, and the loader still answers with
    // nothing.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    EXPECT_EQ(tovalo::testing::run(*rt, load_chat_project_directory(bare, "s-plain")), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::entrypoints::handlers::timeline
