// "chat_get_context_usage" as the page calls it: through the program's
// dispatcher, with a real database.
#include "chat/context_usage/commands.hpp"

#include "app/program.hpp"
#include "chat/context_usage/store.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::context_usage {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

// Compared character by character with the command's answer, so the keys keep the order the answer
// has and no spaces may be added.
constexpr const char* kStored =
    R"({"agent":"claude","model":"opus","usedTokens":10,"windowTokens":200,"autoCompactTokens":150,)"
    R"("rows":[{"label":"Messages","tokens":10,"kind":"used"}],"groups":[{"label":"Memory files","tokens":4,)"
    R"("items":[{"label":"CLAUDE.md","folder":"~/","tokens":4}],"count":1}],"measuredAt":5})";
// Valid JSON, but `spare` is not a known row kind, so the text parses and the decoder still
// refuses it.
constexpr const char* kUndecodable =
    R"({"agent":"claude","model":"opus","usedTokens":10,"windowTokens":200,"rows":[{"label":"r","tokens":1,"kind":"spare"}],"groups":[],"measuredAt":5})";

// Each test calls a fake shell whose IPC handler is the program's own dispatcher, so argument
// reading, the stored row and the error answer are checked as one path. The base class brings the
// temporary directory, the pool and the SQL helpers.
class ContextUsageCommandTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        // The command reaches the database through the shell's managed state. Without a managed
        // pool a load ends in DATABASE_ERROR before any table is touched.
        shell->manage<platform::sql::Pool>(pool_);
        // A usage row is accepted only for an existing session, so each id given to store_text
        // needs its session row first.
        for (const char* id : {"s1", "s1::skills-agent", "s1::skills-agent::x", "s1::skills-agentx"}) {
            insert_session_row(id);
        }
    }
    void TearDown() override {
        // The hook belongs to the store, not to the fixture, and one test installs a lambda that
        // captures `this`. Clearing it here keeps it from running after the fixture is gone, even
        // when that test ends early.
        store::set_before_delete_hook_for_tests({});
        platform::log::capture_take();
    }

    // A missing answer is recorded as a failure but does not end the test: the default answer
    // takes its place, so callers can read `ok` and `json` without a check of their own.
    platform::shell::IpcAnswer call(std::string args) {
        auto answer = shell->call("main", "chat_get_context_usage", IpcJsonBody{std::move(args)});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // Writes the column directly, past the encoder, which is how an undecodable snapshot gets into
    // the table. REPLACE lets a second call swap the row of the same session. The 5 matches
    // measuredAt in both texts.
    void store_text(std::string_view id, std::string_view text) {
        exec("INSERT OR REPLACE INTO chat_context_usage VALUES (?, ?, 5)", {id, text});
    }
    std::int64_t rows(std::string_view id) {
        return count("SELECT COUNT(*) FROM chat_context_usage WHERE app_session_id = ?", {id});
    }

    std::shared_ptr<FakeShell> shell;
};

TEST_F(ContextUsageCommandTest, OnlyMeasuredSessionsAreLookedUp) {
    for (const char* id : {"s1", "s1::skills-agent", "s1::skills-agent::x", "s1::skills-agentx"}) store_text(id, kStored);
    // A query would fail without the table: the skills-agent sessions never reach it.
    exec("ALTER TABLE chat_context_usage RENAME TO chat_context_usage_away");
    for (const char* id : {"s1::skills-agent", "s1::skills-agent::x"}) {
        auto answer = call(nlohmann::json{{"appSessionId", id}}.dump());
        EXPECT_TRUE(answer.ok) << id << ": " << answer.json;
        EXPECT_EQ(answer.json, "null") << id;
    }
    // `s1::skills-agentx` shares the prefix but goes on with `x` instead of `::`, so it is treated
    // like `s1` and runs into the missing table.
    for (const char* id : {"s1", "s1::skills-agentx"}) {
        auto answer = call(nlohmann::json{{"appSessionId", id}}.dump());
        EXPECT_FALSE(answer.ok) << id;
        EXPECT_EQ(nlohmann::json::parse(answer.json).at("code"), "SQL_ERROR") << answer.json;
    }
    exec("ALTER TABLE chat_context_usage_away RENAME TO chat_context_usage");
    for (const char* id : {"s1", "s1::skills-agentx"}) {
        auto answer = call(nlohmann::json{{"appSessionId", id}}.dump());
        EXPECT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, kStored) << id;
    }
}

TEST_F(ContextUsageCommandTest, NoRowAndAMissingArgument) {
    auto none = call(R"({"appSessionId":"s1"})");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.json, "null");
    // An absent argument and one of the wrong type are both refused, and the error has to name the
    // argument.
    for (const char* args : {"{}", R"({"appSessionId":7})"}) {
        auto refused = call(args);
        EXPECT_FALSE(refused.ok) << args;
        EXPECT_NE(refused.json.find("appSessionId"), std::string::npos) << refused.json;
    }
}

TEST_F(ContextUsageCommandTest, AnUndecodableRowIsNullLoggedAndDeleted) {
    store_text("s1", kUndecodable);
    platform::log::capture_start();
    auto answer = call(R"({"appSessionId":"s1"})");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    const std::string logged = platform::log::capture_take();
    EXPECT_NE(logged.find("Deleting the stored context usage of session s1: it does not decode: "), std::string::npos)
        << logged;
    EXPECT_EQ(rows("s1"), 0);
    // The row is gone by now, so this null comes from finding nothing and not from decoding the
    // same text again.
    EXPECT_EQ(call(R"({"appSessionId":"s1"})").json, "null");
}

TEST_F(ContextUsageCommandTest, ARowReplacedBetweenSelectAndDeleteSurvives) {
    store_text("s1", kUndecodable);
    // The hook runs after the bad text was read and before it is deleted. A delete by session id
    // alone would take the new row with it and leave the count at 0.
    store::set_before_delete_hook_for_tests([this] { store_text("s1", kStored); });
    // Still null, because this call had already read the old text.
    EXPECT_EQ(call(R"({"appSessionId":"s1"})").json, "null");
    store::set_before_delete_hook_for_tests({});
    EXPECT_EQ(rows("s1"), 1);
    EXPECT_EQ(call(R"({"appSessionId":"s1"})").json, kStored);
}

TEST_F(ContextUsageCommandTest, AFailingDeleteLogsBothWarningsAndAnswersNull) {
    store_text("s1", kUndecodable);
    // RAISE(ABORT) makes the DELETE fail and undoes it, so the row is still there at the end. The
    // caller gets null all the same: a failed cleanup is logged, not answered as an error.
    exec("CREATE TRIGGER keep_usage BEFORE DELETE ON chat_context_usage BEGIN SELECT RAISE(ABORT, 'kept'); END");
    platform::log::capture_start();
    auto answer = call(R"({"appSessionId":"s1"})");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    const std::string logged = platform::log::capture_take();
    EXPECT_NE(logged.find("Deleting the stored context usage of session s1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Could not delete the stored context usage of session s1: "), std::string::npos) << logged;
    EXPECT_EQ(rows("s1"), 1);
}

TEST_F(ContextUsageCommandTest, AFailingSelectAnswersTheDatabaseError) {
    // Unlike an undecodable row, a failing query is not turned into null, so the page can tell "no
    // snapshot" from "could not look".
    exec("DROP TABLE chat_context_usage");
    auto answer = call(R"({"appSessionId":"s1"})");
    EXPECT_FALSE(answer.ok);
    const auto error = nlohmann::json::parse(answer.json);
    EXPECT_EQ(error.at("code"), "SQL_ERROR") << answer.json;
    EXPECT_NE(error.at("message").get<std::string>().find("no such table"), std::string::npos) << answer.json;
}

} // namespace
} // namespace tovalo::chat::context_usage
