// The Claude session bindings and operations on a real database with the
// fresh-install schema.
#include "agents/claude/runtime/storage.hpp"

#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <unordered_map>

namespace tovalo::agents::claude::runtime::storage {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Two sessions exist before each test because bindings refer to a session row: binding an id with
// no such row fails on the foreign key, as the conflict test shows.
class ClaudeStorageTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        insert_session_row("s1");
        insert_session_row("s2");
    }

    // Runs one storage task to its end on the test's own runtime. The guard time bounds the wait;
    // an empty result means the task never finished, and throwing then fails the test instead of
    // dereferencing nothing.
    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // The run id and text are fixed, so the expected operations below all carry run-1 and Hello.
    // The attachments go in as raw text, which lets a test store a value that is not valid JSON.
    void insert_operation(std::string_view session, std::string_view operation, std::string_view message,
                          std::int64_t created_at, std::string_view attachments = "[]") {
        exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
             "attachments, created_at) VALUES ($1, $2, $3, 'run-1', 'Hello', $4, $5)",
             {session, operation, message, attachments, created_at});
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
};

TEST_F(ClaudeStorageTest, ABindingIsReadBothWays) {
    // The two lookups treat a missing row differently: a session without a binding is a validation
    // error, while an unknown native id is a success that holds no owner.
    EXPECT_EQ(await(binding(pool_, "s1", rt.get())).error(), AppError::validation_error("This is not a Claude session."));
    EXPECT_EQ(*await(owner(pool_, "native-1", rt.get())), std::nullopt);

    ASSERT_TRUE(await(create_binding(pool_, "s1", "native-1", rt.get())));
    EXPECT_EQ(await(binding(pool_, "s1", rt.get())), std::string("native-1"));
    EXPECT_EQ(*await(owner(pool_, "native-1", rt.get())), std::optional<std::string>("s1"));
}

TEST_F(ClaudeStorageTest, EitherSideBoundAlreadyIsAConflict) {
    ASSERT_TRUE(await(create_binding(pool_, "s1", "native-1", rt.get())));
    const AppError conflict = AppError::conflict("This Claude conversation is already open in another session.");
    // Three ways to collide: the same pair again, a bound session with a new native id, and a free
    // session with a native id that s1 holds. They give the same conflict, so a repeated call is
    // not treated as a success.
    EXPECT_EQ(await(create_binding(pool_, "s1", "native-1", rt.get())).error(), conflict);
    EXPECT_EQ(await(create_binding(pool_, "s1", "native-2", rt.get())).error(), conflict);
    EXPECT_EQ(await(create_binding(pool_, "s2", "native-1", rt.get())).error(), conflict);

    // Any other failure is the database's own.
    auto unknown = await(create_binding(pool_, "no-such-session", "native-3", rt.get()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "SQL_ERROR");
    EXPECT_NE(unknown.error().detail().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST_F(ClaudeStorageTest, OperationsAreKeyedByTheirClaudeMessageId) {
    EXPECT_TRUE(await(operations(pool_, "s1", rt.get()))->empty());
    // The later operation goes in first and s2 gets one of its own. The result must hold two
    // entries, found by message id and not by operation id, with nothing from s2.
    insert_operation("s1", "op-2", "m-2", 20, R"([{"type":"image","path":"/a.png"},"x"])");
    insert_operation("s1", "op-1", "m-1", 10);
    insert_operation("s2", "op-3", "m-3", 30);

    auto found = await(operations(pool_, "s1", rt.get()));
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(found->at("m-1"), (ClaudeOperation{"op-1", "m-1", "run-1", "Hello", 10, {}}));
    // The elements come back as they were stored, and a bare string is as good an element as an
    // object.
    EXPECT_EQ(found->at("m-2"), (ClaudeOperation{"op-2", "m-2", "run-1", "Hello", 20,
                                                 {json{{"type", "image"}, {"path", "/a.png"}}, json("x")}}));
}

TEST_F(ClaudeStorageTest, AttachmentsThatAreNoArrayFailTheWholeRead) {
    insert_operation("s1", "op-1", "m-1", 10);
    // In turn an object, text that does not parse, and a JSON string whose content merely looks
    // like an array. The sound row op-1 stays in the table, so one bad row is enough to fail the
    // read.
    for (std::string_view bad : {R"({"a":1})", "not json", "\"[]\""}) {
        // Removes the bad row of the previous pass, so each pass tests one value. On the first
        // pass it deletes nothing.
        exec("DELETE FROM claude_operations WHERE operation_id = 'op-2'");
        insert_operation("s1", "op-2", "m-2", 20, bad);
        auto failed = await(operations(pool_, "s1", rt.get()));
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().code(), "JSON_ERROR") << bad;
    }
}

TEST_F(ClaudeStorageTest, DeletingTheSessionRemovesItsRows) {
    ASSERT_TRUE(await(create_binding(pool_, "s1", "native-1", rt.get())));
    insert_operation("s1", "op-1", "m-1", 10);
    // Only the session row is deleted here; the binding and the operation must go with it through
    // the schema.
    exec("DELETE FROM sessions WHERE id = 's1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_operations"), 0);
    // The conversation is free for another session now.
    EXPECT_TRUE(await(create_binding(pool_, "s2", "native-1", rt.get())));
}

TEST_F(ClaudeStorageTest, OtherDatabaseFailuresAreReturnedUnchanged) {
    // With the table gone the query itself fails, and the database's own message must still be
    // readable in the error's detail.
    exec("DROP TABLE claude_operations");
    auto failed = await(operations(pool_, "s1", rt.get()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "SQL_ERROR");
    EXPECT_NE(failed.error().detail().find("no such table: claude_operations"), std::string::npos);
}

} // namespace
} // namespace tovalo::agents::claude::runtime::storage
