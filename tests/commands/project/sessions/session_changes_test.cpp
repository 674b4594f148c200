// Changing and deleting sessions through the dispatcher and the shared
// routines: the field updates with their workspace check, compare-and-swap
// and event; the deletion with its scoped rows, caches and files.
#include "chat/operation_ledger/memory.hpp"
#include "commands/project/sessions/deletion.hpp"
#include "commands/project/sessions/field_updates.hpp"
#include "commands/project/sessions/patch/patch_models.hpp"
#include "commands/project/sessions/session_lifecycle_fixture.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/log/log.hpp"

#include <fstream>

namespace tovalo::commands::project::sessions {
namespace {

using namespace testing_support;
using patch::patch_models::PatchNull;
using patch::patch_models::SessionChatSettingsUpdate;

// Adds two ways in for the tests below: fields() runs the shared routine with a typed patch, while
// session_json() reads back through the dispatcher, as a page would. Comparing the two shows that
// the returned session and the stored one agree.
class SessionChangesTest : public SessionLifecycleTest {
protected:
    // Skips the JSON reader and the dispatcher, so the tests get the routine's own Result, with
    // the session or the error still typed.
    Result<runtime::Session> fields(std::string id, SessionUpdatePatch patch) {
        return on_caller(update_session_fields_command(shell_, std::move(id), std::move(patch)));
    }
    // Drops the ok flag and keeps the value. A session that doesn't exist reads as JSON null,
    // which the deletion tests rely on.
    json session_json(std::string_view id) { return call("get_session_command", {{"sessionId", std::string(id)}}).second; }
    // The conversion to std::string throws when the value is not text, so a missing session ends
    // the test with an exception instead of comparing as an empty directory.
    std::string directory_of(std::string_view id) { return session_json(id)["projectDirectory"]; }
};

TEST_F(SessionChangesTest, RenameStoresTheNameUnchangedAsTheUsersAndAnnouncesIt) {
    // The session starts with the title source "placeholder", so the "user" read back below shows
    // that the rename changed it.
    place("s", R, R, "placeholder");
    // An empty name is accepted and stored as such, and success carries no value: the page gets
    // null.
    EXPECT_EQ(call("rename_session_command", {{"sessionId", "s"}, {"name", ""}}), std::pair(true, json(nullptr)));
    auto s = session_json("s");
    EXPECT_EQ(s["name"], "");
    EXPECT_EQ(s["titleSource"], "user");
    EXPECT_GT(s["updatedAt"].get<std::int64_t>(), 1000);
    // This has to be fatal, because the next line indexes the first event.
    ASSERT_EQ(events("session-updated").size(), 1u);
    const json announced = json::parse(events("session-updated")[0].payload_json);
    EXPECT_EQ(announced["sessionId"], "s");
    EXPECT_EQ(announced["session"]["name"], "");
    // The event carries the session as stored, with the new time, so a listener need not read it
    // again.
    EXPECT_EQ(announced["session"]["updatedAt"], s["updatedAt"]);
    EXPECT_EQ(call("rename_session_command", {{"sessionId", "nope"}, {"name", "x"}}),
              failed("NOT_FOUND_ERROR", "Not found: Session not found: nope"));
}

TEST_F(SessionChangesTest, AFullUpdateKeepsAllButTheDirectoryAndThePrompt) {
    place("s", R, R);
    // Gives the row a task, a prompt and chat settings at revision 4, so that there is something
    // for the submitted values below to overwrite wrongly.
    world_.exec("UPDATE sessions SET task_description = 'task', video_analysis_prompt = 'old', chat_model = 'gpt-5', "
                "chat_reasoning_effort = 'low', chat_settings_revision = 4 WHERE id = 's'");
    json submitted = session_json("s");
    // Copied before the edits below, because the expected answer is built from the stored values
    // and not from the submitted ones.
    const json current = submitted;
    submitted["name"] = "other";
    submitted["titleSource"] = "generated";
    submitted["agent"] = "claude";
    submitted["createdAt"] = 1;
    submitted["updatedAt"] = 2;
    // A hash sent by the page has no effect; the expected one below is computed from the directory
    // that ends up stored.
    submitted["projectHash"] = "forged";
    submitted["projectRootDirectory"] = W2;
    submitted["taskDescription"] = "other task";
    // These settings are ignored as a whole, revision included: the session stays on gpt-5 and low
    // at revision 4. Chat settings have a command of their own.
    submitted["chatSettings"] = {{"model", "o3"}, {"reasoningEffort", "medium"}, {"accessMode", nullptr}, {"revision", 9}};
    // Blanks around the path and the slash at its end are removed before storing, so " W1/ "
    // becomes W1.
    submitted["projectDirectory"] = " " + W1 + "/ ";
    // A full update describes the whole session, so a prompt left out is cleared: "old" becomes
    // null. In a patch, a field left out keeps its value.
    submitted.erase("videoAnalysisPrompt");
    auto [ok, stored] = call("update_session_command", {{"sessionData", submitted}});
    ASSERT_TRUE(ok) << stored.dump();
    // Starting from the old session and changing four keys proves that every other key kept its
    // value. The time is taken from the answer and bounded separately below.
    json expected = current;
    expected["projectDirectory"] = W1;
    expected["projectHash"] = utils::content::hash_string(W1);
    expected["videoAnalysisPrompt"] = nullptr;
    expected["updatedAt"] = stored["updatedAt"];
    EXPECT_EQ(stored, expected);
    EXPECT_GT(stored["updatedAt"].get<std::int64_t>(), 1'700'000'000'000);

    // Another spelling of the stored directory keeps the stored text, without a check.
    world_.exec("UPDATE sessions SET project_directory = '/gone/dir' WHERE id = 's'");
    // Read again after the direct change to the row, so that the submitted session starts from the
    // directory now stored.
    submitted = session_json("s");
    // Trimming the blank and the tab gives exactly the stored text, so this counts as no change of
    // directory.
    submitted["projectDirectory"] = " /gone/dir\t";
    std::tie(ok, stored) = call("update_session_command", {{"sessionData", submitted}});
    ASSERT_TRUE(ok) << stored.dump();
    EXPECT_EQ(stored["projectDirectory"], "/gone/dir");

    // From here the directory really differs from the stored one, so it is checked: plain_ is
    // refused as no workspace of the project root, and a blank text is refused as missing.
    submitted["projectDirectory"] = plain_;
    EXPECT_EQ(call("update_session_command", {{"sessionData", submitted}}),
              failed("VALIDATION_ERROR", "Validation error: projectDirectory is not a workspace of projectRootDirectory"));
    submitted["projectDirectory"] = "  ";
    EXPECT_EQ(call("update_session_command", {{"sessionData", submitted}}),
              failed("VALIDATION_ERROR", "Validation error: projectDirectory is required"));
    // Neither refusal has written anything; the row still holds the directory from before them.
    EXPECT_EQ(directory_of("s"), "/gone/dir");
}

TEST_F(SessionChangesTest, APatchRoutesChatSettingsApartAndStoresFieldsUnderItsGuard) {
    place("s", R, R);
    // Revision 2 is the base for what follows: a change that expects 2 goes through and one that
    // expects 7 is stale.
    world_.exec("UPDATE sessions SET chat_model = 'gpt-5', chat_reasoning_effort = 'low', chat_settings_revision = 2 "
                "WHERE id = 's'");
    const auto change = SessionChatSettingsUpdate{"o3", "medium", std::nullopt, 2};
    // The cleared name would be an error in itself, yet the error is about the mix, so the
    // separation of chat settings is checked before the fields are applied.
    auto mixed = fields("s", SessionUpdatePatch{PatchNull{}, {}, {}, change});
    EXPECT_EQ(error_text(mixed),
              "Validation error: chatSettings must be updated separately from other session fields");

    // Alone it is exactly the chat settings update: the same refusal, the same session.
    auto stale = fields("s", SessionUpdatePatch{{}, {}, {}, SessionChatSettingsUpdate{"o3", "medium", std::nullopt, 7}});
    // The same values with the same stale revision go through the dedicated command, and its
    // message is the yardstick for the patch. The test thus holds whatever the wording is.
    auto [direct_ok, direct] = call("update_session_chat_settings_command", {{"sessionId", "s"},
                                                                            {"model", "o3"},
                                                                            {"reasoningEffort", "medium"},
                                                                            {"expectedRevision", 7}});
    ASSERT_FALSE(direct_ok);
    EXPECT_EQ(error_text(stale), direct["message"].get<std::string>());
    // This succeeds only because the stale attempts left the revision at 2. The change then raises
    // it to 3 and marks the settings as reconciled.
    auto changed = fields("s", SessionUpdatePatch{{}, {}, {}, change});
    ASSERT_TRUE(changed) << error_text(changed);
    // The session handed back must equal a fresh read, so callers can use it without asking again.
    EXPECT_EQ(json::parse(runtime::to_json_text(*changed)), session_json("s"));
    EXPECT_EQ(stored("s"), "o3/medium rev 3 reconciled 1");

    // No field: stored anyway, later, and announced.
    const auto updated_before = session_json("s")["updatedAt"].get<std::int64_t>();
    // The count is taken after the earlier updates, so the check below sees just the one event of
    // the empty patch.
    const auto announced = events("session-updated").size();
    auto nothing = fields("s", SessionUpdatePatch{});
    ASSERT_TRUE(nothing) << error_text(nothing);
    EXPECT_GT(nothing->updated_at, updated_before);
    EXPECT_EQ(events("session-updated").size(), announced + 1);

    // A directory change to a worktree is stored as checked, with its hash.
    auto moved = fields("s", SessionUpdatePatch{{}, W2 + "/", std::string("prompt"), std::nullopt});
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ(moved->project_directory, W2);
    EXPECT_EQ(moved->project_hash, utils::content::hash_string(W2));
    EXPECT_EQ(moved->video_analysis_prompt, "prompt");
}

TEST_F(SessionChangesTest, AChangedRowIsAConflictAndAFailedEventAnInternalErrorAfterStoring) {
    place("s", R, R);
    // The row no longer has the directory that was read.
    world_.exec("CREATE TRIGGER moved_away BEFORE UPDATE OF name ON sessions WHEN OLD.id = 's' "
                "BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_EQ(call("rename_session_command", {{"sessionId", "s"}, {"name", "x"}}),
              failed("CONFLICT", "Conflict: Session 's' changed before it could be saved"));
    // With the trigger gone the row can be written again, which the second half of the test needs.
    world_.exec("DROP TRIGGER moved_away");
    EXPECT_EQ(session_json("s")["name"], "n");

    // From here every emit under this key fails, while the database keeps working, so the error
    // can come only from announcing the change.
    shell_->fail_emits_to("", AppError::shell_error("closed"));
    auto [ok, error] = call("rename_session_command", {{"sessionId", "s"}, {"name", "renamed"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "INTERNAL_ERROR");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Internal error: Failed to emit session event: "))
        << error.dump();
    // Lifts the failure again, so the last rename can announce itself.
    shell_->fail_emits_to("", std::nullopt);
    // The row is saved before the event goes out and is not rolled back when that fails. An
    // INTERNAL_ERROR from this command therefore doesn't mean that the rename was lost.
    EXPECT_EQ(session_json("s")["name"], "renamed");
    // Repeating the rename after such an error succeeds, although the stored name already equals
    // the new one.
    EXPECT_EQ(call("rename_session_command", {{"sessionId", "s"}, {"name", "renamed"}}), std::pair(true, json(nullptr)));
}

// Fills each store that a deletion touches: ledger, outbox, session links, workspace state, the
// ledger's memory fallback and output files. Rows inside and outside the scope of session "s" lie
// side by side, so a deletion that is too wide or too narrow shows up in remaining().
class SessionDeletionTest : public SessionChangesTest {
protected:
    void SetUp() override {
        SessionChangesTest::SetUp();
        // The ids mark the edge of the scope. "s", "s::skills-agent" and "s::skills-agent::x" go
        // with the session, while "s::skills-agentX" and "sX" merely begin with the same letters.
        // A plain prefix match on "s" would wrongly take them too.
        for (const char* id : {"s", "s::skills-agent", "s::skills-agent::x", "s::skills-agentX", "sX", "other"}) {
            place(id, R, R);
            world_.exec("INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, updated_at) "
                        "VALUES ($1, 'op', 'sent', 1)",
                        {std::string(id)});
            world_.exec("INSERT INTO workspace_chat_outbox (session_id, entries_json) VALUES ($1, '[]')",
                        {std::string(id)});
        }
        // One link belongs to the skills agent of "s" and one to an unrelated session, so a
        // correct deletion leaves exactly the second.
        world_.exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
                    "status) VALUES ('s::skills-agent', 's', $1, 't1', 'available'), ('other', 'other', $1, 't2', "
                    "'available')",
                    {std::string(kProfileA)});
        // The workspace names "s" as its active session, with the small time 7 that the later
        // check compares against.
        world_.exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id, "
                    "updated_at) VALUES ('h', $1, 's', 7)",
                    {R});
        namespace memory = chat::operation_ledger::memory;
        // The fallback lives outside the database and the fixture, so entries from an earlier test
        // in the same process have to go first.
        memory::clear_operation_ledger_memory_fallback_for_tests();
        // One entry inside the scope and one outside it: the fallback has to follow the same
        // boundary as the tables.
        for (const char* id : {"s::skills-agent", "sX"}) {
            chat::contracts::ChatOperationLedgerEntry entry;
            entry.status = "sending";
            ASSERT_TRUE(memory::store_operation_ledger_memory_fallback(memory::operation_ledger_key(id, "op"), entry));
        }
        const auto outputs = shell_->directories().local_data / "codex-command-outputs";
        std::filesystem::create_directories(outputs);
        // The row holds a path relative to the local data directory, while files_ keeps the full
        // path for the checks on disk. Both must name the same file, or the deletion has nothing
        // to find.
        for (const char* name : {"b", "a", "c"}) {
            files_.push_back(outputs / (std::string(name) + ".output"));
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its row is added.
            std::ofstream(files_.back()) << name;
            world_.exec("INSERT INTO codex_command_outputs (run_id, command_id, app_session_id, relative_path) "
                        "VALUES ('r', $1, 's', $2)",
                        {std::string(name), "codex-command-outputs/" + std::string(name) + ".output"});
        }
    }
    // Lists one column in sorted order, so expectations can be written as fixed vectors. Table and
    // column go into the text of the query because SQL can't bind names as parameters; pass only
    // constants here.
    std::vector<std::string> remaining(std::string_view table, std::string_view column) {
        std::vector<std::string> out;
        auto rows = world_.pool()->query(fmt::format("SELECT {0} AS id FROM {1} ORDER BY {0}", column, table));
        EXPECT_TRUE(rows);
        for (const auto& row : *rows) out.push_back(*row.text("id"));
        return out;
    }
    // Empties the fallback before the base fixture is taken down, so the entry for "sX" doesn't
    // outlive the test.
    void TearDown() override {
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        SessionChangesTest::TearDown();
    }
    // Builds the key from the same operation id "op" that SetUp used; with another id every lookup
    // would come back empty.
    static bool in_fallback(std::string_view id) {
        namespace memory = chat::operation_ledger::memory;
        return memory::operation_ledger_memory_fallback(memory::operation_ledger_key(id, "op")).has_value();
    }
    std::vector<std::filesystem::path> files_;
};

TEST_F(SessionDeletionTest, RemovesTheSessionsScopedRowsLinksActiveMarkAndFiles) {
    EXPECT_EQ(call("delete_session_command", {{"sessionId", "s"}}), std::pair(true, json(nullptr)));
    // In the order of the query: ':' sorts before 'X', so "s::skills-agentX" comes ahead of "sX".
    const std::vector<std::string> kept{"other", "s::skills-agentX", "sX"};
    EXPECT_EQ(remaining("chat_operation_ledger", "app_session_id"), kept);
    EXPECT_EQ(remaining("workspace_chat_outbox", "session_id"), kept);
    EXPECT_EQ(remaining("codex_session_links", "app_session_id"), std::vector<std::string>{"other"});
    EXPECT_EQ(remaining("codex_command_outputs", "command_id"), std::vector<std::string>{});
    EXPECT_EQ(session_json("s"), json(nullptr));
    // The workspace row itself survives. Only its active session becomes NULL, and its time moves
    // on from 7.
    auto state = world_.pool()->query_one("SELECT active_session_id, updated_at FROM project_workspace_state");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->optional_text("active_session_id"), std::nullopt);
    EXPECT_GT(*state->i64("updated_at"), 1'700'000'000'000);
    for (const auto& file : files_) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_FALSE(in_fallback("s::skills-agent"));
    EXPECT_TRUE(in_fallback("sX"));

    auto deleted = events("session-deleted");
    ASSERT_EQ(deleted.size(), 1u);
    // The event has to carry the directories, because by now the session can no longer be read.
    EXPECT_EQ(json::parse(deleted[0].payload_json),
              (json{{"sessionId", "s"}, {"projectRootDirectory", R}, {"projectDirectory", R}}));
    EXPECT_EQ(relayed("session-deleted"), 1u);

    // Deleting again is refused by the command, and the refusal sends no second event.
    EXPECT_EQ(call("delete_session_command", {{"sessionId", "s"}}),
              failed("NOT_FOUND_ERROR", "Not found: Session not found: s"));
    EXPECT_EQ(events("session-deleted").size(), 1u);
    // The storage routine itself accepts the unknown id and changes nothing.
    auto settings = db_utils::registered_settings(*shell_);
    ASSERT_TRUE(settings);
    // Called directly, the storage routine succeeds for an id that is gone, so the NOT_FOUND
    // answer comes from the command around it.
    EXPECT_TRUE(on_caller(delete_session_storage(shell_, *settings, "s")));
    EXPECT_EQ(remaining("chat_operation_ledger", "app_session_id"), kept);
}

TEST_F(SessionDeletionTest, AFailingLedgerStatementLeavesEveryRowCacheAndFile) {
    // RAISE(ABORT) makes the ledger's DELETE fail with an error, unlike the silent skip used for
    // the conflict test.
    world_.exec("CREATE TRIGGER keep_ledger BEFORE DELETE ON chat_operation_ledger BEGIN SELECT RAISE(ABORT, 'held'); END");
    auto [ok, error] = call("delete_session_command", {{"sessionId", "s"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "DATABASE_ERROR");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Database error: Failed to delete operation ledger: "))
        << error.dump();
    // Rows of other tables are still there after the failure, so the deletion takes effect as a
    // whole or not at all.
    EXPECT_EQ(remaining("codex_command_outputs", "command_id"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(remaining("codex_session_links", "app_session_id").size(), 2u);
    EXPECT_EQ(session_json("s")["id"], "s");
    // Files and memory entries can't be rolled back with the database. They must therefore be left
    // alone until the rows are gone, and the event must wait as well.
    for (const auto& file : files_) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(in_fallback("s::skills-agent"));
    EXPECT_TRUE(events("session-deleted").empty());
}

} // namespace
} // namespace tovalo::commands::project::sessions
