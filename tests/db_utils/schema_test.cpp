/*
 * Checks the consolidated schema script against a real SQLite database, and the file modes that
 * ensure_db_permissions enforces on the data folder. The schema tests start on a database where
 * the script has already run, then read SQLite's own catalog, run the script again, or try rows
 * that its constraints must refuse. The permission tests need no database engine: they lay out
 * plain files, folders and links under a temporary folder, make one call and read the modes back
 * with stat. A refusal must change no mode, so those tests check the file behind a link as well as
 * the error text.
 */
#include "db_utils/connection_manager.hpp"
#include "db_utils/migration_utils/script_parser.hpp"
#include "support/db_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

namespace fs = std::filesystem;
using migration_system::kConsolidatedSchema;
using migration_utils::execute_script_in_transaction;

// Reads the catalog for one object type, "table" or "index". The NOT LIKE filter drops the objects
// SQLite names itself, such as the automatic indexes behind UNIQUE and PRIMARY KEY. The sort lets
// callers compare the result with a literal list, which must therefore be in byte order.
std::vector<std::string> names(platform::sql::Pool& pool, std::string_view type) {
    auto rows = pool.query("SELECT name FROM sqlite_master WHERE type = $1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
                           {type});
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(*row.text("name"));
    return out;
}

using SchemaTest = DbTest;

// Splits the script with the same splitter the runner uses and sorts the pieces by their leading
// keywords. A new statement in the schema must raise both the total and the count of its kind.
TEST_F(SchemaTest, ScriptHasTheFiftyFourStatementsInOrder) {
    auto statements = migration_utils::split_sqlite_script(kConsolidatedSchema);
    ASSERT_EQ(statements.size(), 54u);
    std::map<std::string, int> kinds;
    for (const auto& s : statements) {
        std::string upper;
        // The statement's first words after its comments.
        std::istringstream lines(s);
        std::string line, body;
        while (std::getline(lines, line)) {
            // Only comment lines that start in the first column are dropped. An indented comment,
            // or a blank line between a comment and its statement, would leave body without a
            // leading keyword, and the statement would go uncounted.
            if (line.rfind("--", 0) == 0) continue;
            body += line + " ";
        }
        for (const char* kind : {"PRAGMA", "CREATE TABLE", "CREATE UNIQUE INDEX", "CREATE INDEX",
                                 "INSERT OR IGNORE", "UPDATE"}) {
            // rfind with position 0 is a prefix test, and it is case-sensitive, so the schema's
            // keywords must be in capitals to be counted.
            if (body.rfind(kind, 0) == 0) {
                ++kinds[kind];
                break;
            }
        }
    }
    // The six counts add up to the total, 1 + 23 + 25 + 2 + 2 + 1 = 54, so no statement of another
    // kind can slip in unnoticed.
    EXPECT_EQ(kinds["PRAGMA"], 1);
    EXPECT_EQ(kinds["CREATE TABLE"], 23);
    EXPECT_EQ(kinds["CREATE INDEX"], 25);
    EXPECT_EQ(kinds["CREATE UNIQUE INDEX"], 2);
    EXPECT_EQ(kinds["INSERT OR IGNORE"], 2);
    EXPECT_EQ(kinds["UPDATE"], 1);
}

// Compares whole lists rather than looking for single names, so an extra table or index fails as
// surely as a missing one. The 27 indexes are the 25 plain and 2 unique ones counted in the
// script.
TEST_F(SchemaTest, FreshDatabaseHasEveryTableIndexAndDefaultRow) {
    EXPECT_EQ(names(*pool_, "table"),
              (std::vector<std::string>{
                  "agent_usage_samples", "app_settings", "chat_context_usage", "chat_live_timeline_overlay_revisions",
                  "chat_live_timeline_overlays", "chat_operation_ledger", "chat_pending_terminal_overlay_cleanups",
                  "chat_session_messages", "claude_operations", "claude_sessions", "codex_command_output_pending_appends",
                  "codex_command_outputs", "codex_profiles", "codex_session_links", "command_output_markdown_cache",
                  "error_logs", "migrations", "project_workspace_state", "remote_rpc_idempotency", "sessions",
                  "task_description_history", "workspace_chat_outbox", "workspace_chat_outbox_operation_identity"}));
    EXPECT_EQ(names(*pool_, "index"),
              (std::vector<std::string>{"idx_agent_usage_samples_lookup",
                                        "idx_app_settings_key",
                                        "idx_chat_operation_ledger_updated_at",
                                        "idx_chat_session_messages_sender_run",
                                        "idx_codex_command_output_pending_appends_session",
                                        "idx_codex_command_outputs_app_session",
                                        "idx_codex_command_outputs_artifact_identity",
                                        "idx_codex_session_links_available_thread",
                                        "idx_codex_session_links_base_session",
                                        "idx_codex_session_links_profile",
                                        "idx_command_output_markdown_cache_expires_at",
                                        "idx_error_logs_platform",
                                        "idx_error_logs_timestamp",
                                        "idx_error_logs_type",
                                        "idx_error_logs_version_level",
                                        "idx_project_workspace_state_directory",
                                        "idx_remote_rpc_idempotency_expiry",
                                        "idx_remote_rpc_idempotency_updated_at",
                                        "idx_sessions_created_at",
                                        "idx_sessions_name",
                                        "idx_sessions_project_directory",
                                        "idx_sessions_project_hash",
                                        "idx_sessions_project_root_directory",
                                        "idx_sessions_updated_at",
                                        "idx_task_description_history_session_id_created_at",
                                        "idx_tdh_session_created_at",
                                        "idx_tdh_session_seq"}));
    // The revision counter is a one-row table: its row must exist from the start with singleton 1
    // and revision 0, because the script's later UPDATE can raise a row but not create one.
    auto rev = pool_->query("SELECT singleton, revision FROM chat_live_timeline_overlay_revisions");
    ASSERT_EQ(rev->size(), 1u);
    EXPECT_EQ(*(*rev)[0].i64("singleton"), 1);
    EXPECT_EQ(*(*rev)[0].i64("revision"), 0);
    auto settings = pool_->query("SELECT key, value, description FROM app_settings");
    ASSERT_EQ(settings->size(), 1u);
    EXPECT_EQ(*(*settings)[0].text("key"), "device_allow_remote_access");
    // Remote access is off by default, and the setting is stored as the text "false", not as a
    // number.
    EXPECT_EQ(*(*settings)[0].text("value"), "false");
    EXPECT_EQ(*(*settings)[0].text("description"), "Whether to allow remote access from mobile devices");
}

TEST_F(SchemaTest, ColumnsCarryTheirDeclaredTypesDefaultsAndNullability) {
    struct Col {
        std::string name, type;
        bool notnull;
        std::optional<std::string> dflt;
        int pk;
    };
    auto columns = [&](std::string_view table) {
        std::vector<Col> out;
        auto rows = pool_->query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
        for (const auto& r : *rows) {
            out.push_back({*r.text("name"), *r.text("type"), *r.i64("notnull") != 0, *r.optional_text("dflt_value"),
                           static_cast<int>(*r.i64("pk"))});
        }
        return out;
    };
    auto sessions = columns("sessions");
    // The size is asserted before any indexing, and it also makes a newly added column show up
    // here even if it is put last.
    ASSERT_EQ(sessions.size(), 18u);
    EXPECT_EQ(sessions[0].name, "id");
    EXPECT_EQ(sessions[0].pk, 1);
    EXPECT_EQ(sessions[2].name, "title_source");
    // SQLite reports a default as the SQL text of its expression, so a string default keeps its
    // quotes: 'user', not user.
    EXPECT_EQ(sessions[2].dflt, "'user'");
    EXPECT_EQ(sessions[12].name, "chat_access_mode");
    // Nullable and without a default: an insert that leaves out chat_access_mode stores NULL, so
    // readers can tell "not chosen" from a chosen mode.
    EXPECT_FALSE(sessions[12].notnull);
    EXPECT_EQ(sessions[12].dflt, std::nullopt);
    EXPECT_EQ(sessions[15].name, "chat_settings_reconciled");
    EXPECT_EQ(sessions[15].dflt, "1");
    EXPECT_EQ(sessions[17].name, "task_history_current_index");
    EXPECT_FALSE(sessions[17].notnull);

    auto appends = columns("codex_command_output_pending_appends");
    ASSERT_EQ(appends.size(), 10u);
    EXPECT_EQ(appends[0].type, "BLOB");
    EXPECT_EQ(appends[8].name, "digest");
    auto usage = columns("agent_usage_samples");
    EXPECT_EQ(usage[4].type, "REAL");
    // The two defaults mean the same but are compared as text, so the space after the comma
    // counts: error_logs has none and codex_profiles has one. Reformatting either expression in
    // the schema breaks its check.
    EXPECT_EQ(columns("error_logs")[1].dflt, "strftime('%s','now')");
    EXPECT_EQ(columns("codex_profiles")[9].dflt, "strftime('%s', 'now')");
}

// The script must be repeatable on a database in use. It is run again over a changed setting and a
// stored session, and neither may be reset.
TEST_F(SchemaTest, SecondRunChangesNothing) {
    // The seeded value is "false", so "true" makes it visible if the second run wrote the default
    // row over the user's choice.
    exec("UPDATE app_settings SET value = 'true' WHERE key = 'device_allow_remote_access'");
    insert_session_row("s1");
    // The row count would show a duplicate default row, and the newest updated_at would show a row
    // stamped with a later time.
    auto before = pool_->query_one("SELECT COUNT(*) AS n, MAX(updated_at) AS u FROM app_settings");
    ASSERT_TRUE(execute_script_in_transaction(*pool_, kConsolidatedSchema));
    EXPECT_EQ(names(*pool_, "table").size(), 23u);
    EXPECT_EQ(names(*pool_, "index").size(), 27u);
    auto after = pool_->query_one("SELECT COUNT(*) AS n, MAX(updated_at) AS u FROM app_settings");
    EXPECT_EQ(*before->i64("n"), *after->i64("n"));
    EXPECT_EQ(*before->i64("u"), *after->i64("u"));
    EXPECT_EQ(*pool_->query_one("SELECT value FROM app_settings WHERE key = 'device_allow_remote_access'")->text("value"),
              "true");
    // The session row is still there, so the tables were not dropped and made again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

// The script's UPDATE brings the counter up to the largest stored overlay revision. With overlays
// at 5 and 9, a counter of 3 becomes 9, while a counter of 12 stays 12. Lowering it would let a
// revision number be given out twice.
TEST_F(SchemaTest, RevisionCounterIsRaisedToTheHighestOverlayButNeverLowered) {
    insert_session_row("s1");
    exec("INSERT INTO chat_live_timeline_overlays (app_session_id, timeline_target_id, revision, snapshot_json) "
         "VALUES ('s1', 'a', 5, '{}'), ('s1', 'b', 9, '{}')");
    exec("UPDATE chat_live_timeline_overlay_revisions SET revision = 3");
    ASSERT_TRUE(execute_script_in_transaction(*pool_, kConsolidatedSchema));
    EXPECT_EQ(count("SELECT revision FROM chat_live_timeline_overlay_revisions"), 9);
    exec("UPDATE chat_live_timeline_overlay_revisions SET revision = 12");
    ASSERT_TRUE(execute_script_in_transaction(*pool_, kConsolidatedSchema));
    EXPECT_EQ(count("SELECT revision FROM chat_live_timeline_overlay_revisions"), 12);
    // The table itself refuses 9007199254740992, which is 2 to the power 53, so the upper bound
    // holds for any writer and not just for callers that check first.
    EXPECT_FALSE(pool_->execute("UPDATE chat_live_timeline_overlay_revisions SET revision = 9007199254740992"));
}

// Uniqueness covers only links whose status is 'available'. Any change to the index must keep that
// condition, or a thread could not keep an unavailable link beside its live one.
TEST_F(SchemaTest, OneAvailableLinkPerThreadAndProfile) {
    insert_session_row("s1");
    insert_session_row("s2");
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('p', 'authenticated')");
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 's1', 'p', 't', 'available')");
    // Same profile and thread as the first link, and also available, so it is refused although the
    // session differs.
    EXPECT_FALSE(pool_->execute(
        "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
        "VALUES ('s2', 's2', 'p', 't', 'available')"));
    // The same row as the refused one apart from its status, so the status alone decides.
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s2', 's2', 'p', 't', 'unavailable')");
    // Thread t2 is new, so uniqueness is not in play: the profile 'missing' has no row, and the
    // foreign key refuses the link.
    EXPECT_FALSE(pool_->execute(
        "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
        "VALUES ('s3', 's2', 'missing', 't2', 'available')"));
}

// Fills the tables that refer to a session with rows for s1, deletes s1 and checks what went, what
// was cleared and what stayed. Parents go in before their children, since foreign keys are
// enforced on each insert.
TEST_F(SchemaTest, DeletingASessionCascadesAndDeletingANamedProfileIsRefused) {
    insert_session_row("s1");
    insert_session_row("s2");
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('p', 'authenticated')");
    exec("INSERT INTO claude_sessions VALUES ('s1', 'native')");
    exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
         "created_at) VALUES ('s1', 'op', 'm', 'r', 'hi', 1)");
    exec("INSERT INTO task_description_history (session_id, description, created_at) VALUES ('s1', 'd', 1)");
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id) "
         "VALUES ('h', '/p', 's1')");
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1', 's1', 'p', 't', 'available')");
    // The app session id merely begins with "s1"; the base session is s2. This link must outlive
    // s1, which shows that the cascade follows base_session_id and not the text of the app session
    // id.
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ('s1::skills-agent', 's2', 'p', 't2', 'available')");
    // The ledger is the exception among these tables: its row is expected to remain after the
    // session is gone.
    exec("INSERT INTO chat_operation_ledger VALUES ('s1', 'op', 'sent', NULL, 1)");
    exec("INSERT INTO codex_command_outputs (run_id, command_id, app_session_id, relative_path) "
         "VALUES ('r', 'c', 's1', 'a/b')");
    exec("INSERT INTO codex_command_output_pending_appends (append_id, run_id, command_id, app_session_id, "
         "relative_path, expected_offset, byte_length, generation, digest) "
         "VALUES (randomblob(16), 'r', 'c', 's1', 'a/b', 0, 1, 1, randomblob(32))");
    exec("INSERT INTO workspace_chat_outbox (session_id, entries_json) VALUES ('s1', '[]')");
    exec("INSERT INTO workspace_chat_outbox_operation_identity VALUES ('s1', 'op', 'f')");
    // s1 is the sender of m1 and the recipient of m2. Both rows must disappear, so the cascade has
    // to work from either column.
    exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
         "chain_id, hop, created_at) VALUES ('m1', 's2', 's1', 'c1', 'ch', 1, 1), ('m2', 's1', 's2', 'c2', 'ch', 1, 1)");
    exec("INSERT INTO chat_context_usage VALUES ('s1', '{}', 1)");
    exec("INSERT INTO chat_live_timeline_overlays (app_session_id, timeline_target_id, revision, snapshot_json) "
         "VALUES ('s1', 't', 1, '{}')");
    exec("INSERT INTO chat_pending_terminal_overlay_cleanups VALUES ('s1', 'r')");

    // Tried while both links still name the profile. The error text is checked too, so that a
    // failure for another reason, such as a locked database, does not pass as the refusal.
    auto refused = pool_->execute("DELETE FROM codex_profiles WHERE profile_id = 'p'");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail().find("FOREIGN KEY constraint failed"), std::string::npos);
    // The catalog row cannot move while an append is pending.
    EXPECT_FALSE(pool_->execute("UPDATE codex_command_outputs SET relative_path = 'c/d'"));

    exec("DELETE FROM sessions WHERE id = 's1'");
    // Each of these tables received at least one row for s1 above, so a count of zero proves a
    // deletion. A table added to the list needs such a row first, or its check would pass without
    // testing anything.
    for (const char* table :
         {"claude_sessions", "claude_operations", "task_description_history", "codex_command_outputs",
          "codex_command_output_pending_appends", "workspace_chat_outbox", "workspace_chat_outbox_operation_identity",
          "chat_session_messages", "chat_context_usage", "chat_live_timeline_overlays",
          "chat_pending_terminal_overlay_cleanups"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The workspace row itself is kept and only its active session is cleared to NULL, so a
    // project survives the loss of its open session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state WHERE active_session_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_operation_ledger"), 1);
    // The link whose base is another session stays; so the profile stays named.
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_session_links"), 1);
    EXPECT_FALSE(pool_->execute("DELETE FROM codex_profiles WHERE profile_id = 'p'"));
}

// The catalog row is inserted first because a pending append refers to it; without it every insert
// below would fail on the foreign key and the size checks would prove nothing.
TEST_F(SchemaTest, PendingAppendBlobsMustHaveTheirSizes) {
    insert_session_row("s1");
    exec("INSERT INTO codex_command_outputs (run_id, command_id, app_session_id, relative_path) "
         "VALUES ('r', 'c', 's1', 'a/b')");
    const char* sql = "INSERT INTO codex_command_output_pending_appends (append_id, run_id, command_id, app_session_id, "
                      "relative_path, expected_offset, byte_length, generation, digest) "
                      "VALUES ($1, 'r', 'c', 's1', 'a/b', 0, 1, 1, $2)";
    // An append id one byte short of 16 is refused.
    EXPECT_FALSE(pool_->execute(sql, {platform::sql::Blob(15, 1), platform::sql::Blob(32, 2)}));
    // Sixteen characters of text have the right length but the wrong storage type. SQLite keeps
    // text as text in a BLOB column, so the constraint must check the type as well as the length.
    EXPECT_FALSE(pool_->execute(sql, {std::string(16, 'a'), platform::sql::Blob(32, 2)}));
    EXPECT_FALSE(pool_->execute(sql, {platform::sql::Blob(16, 1), std::string(32, 'b')}));
    // The same statement with a 16-byte id and a 32-byte digest is accepted, so the refusals above
    // came from the blobs and not from the other columns.
    EXPECT_TRUE(pool_->execute(sql, {platform::sql::Blob(16, 1), platform::sql::Blob(32, 2)}));
}

// ---- permissions ----

unsigned mode_of(const fs::path& p) {
    // stat follows symbolic links, so asking for the mode of a link gives that of its target. The
    // struct starts zeroed: after a failed call the function returns 0, which matches none of the
    // modes expected here.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so a result
    // equal to 0700 also means that none of those is set.
    return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so each one gets its own temporary folder and no
// modes or links carry over.
class PermissionsTest : public ::testing::Test {
protected:
    // Sets 0666 explicitly because the process umask would otherwise narrow the mode of a new
    // file. The loose mode is what makes a later repair to 0600, or the lack of one, visible. The
    // stream is a temporary, so the file is closed before its mode is set.
    void touch(const fs::path& p) { std::ofstream(p) << ""; fs::permissions(p, fs::perms(0666)); }
    tovalo::testing::TempDir dir_;
};

// Both a and b are missing, so parents must be created too. Checking permissions must not create
// the database.
TEST_F(PermissionsTest, MissingDirectoryIsCreatedPrivateWithoutADatabase) {
    const fs::path data = dir_.path() / "a" / "b";
    ASSERT_TRUE(ensure_db_permissions(data));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_FALSE(fs::exists(data / "appdata.db"));
}

TEST_F(PermissionsTest, DatabaseAndPresentCompanionsBecomeOwnerOnly) {
    const fs::path data = dir_.path();
    fs::permissions(data, fs::perms(0777));
    touch(data / "appdata.db");
    touch(data / "appdata.db-shm");
    ASSERT_TRUE(ensure_db_permissions(data));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "appdata.db"), 0600u);
    EXPECT_EQ(mode_of(data / "appdata.db-shm"), 0600u);
    // The missing "-wal" is passed over, not created: an absent companion is no error.
    EXPECT_FALSE(fs::exists(data / "appdata.db-wal"));
}

// With no appdata.db the call still succeeds, but a stray companion keeps its 0666.
TEST_F(PermissionsTest, CompanionsAreLeftAloneWithoutADatabase) {
    touch(dir_.path() / "appdata.db-wal");
    ASSERT_TRUE(ensure_db_permissions(dir_.path()));
    EXPECT_EQ(mode_of(dir_.path() / "appdata.db-wal"), 0666u);
}

// Here a parent of the data folder is a file, so creating the folder fails and the error is an
// IoError. A file at the data folder's own path gets a different error, checked in the next test.
TEST_F(PermissionsTest, AFileInPlaceOfTheDirectoryIsAnIoError) {
    const fs::path blocker = dir_.path() / "blocker";
    touch(blocker);
    auto r = ensure_db_permissions(blocker / "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
}

// No database file is judged or changed through a link, and only a folder
// and regular files are accepted; anything else is a clear error that says
// what to do, and keeps its mode. The data folder may be a link to a folder.
TEST_F(PermissionsTest, OddThingsInPlaceOfTheFolderOrTheDatabaseAreRefused) {
    const fs::path root = dir_.path();
    // Compares the complete error, kind and text, so the path, the reason and the advice are all
    // fixed. The folder flag picks the advice: a bad data folder is to be moved away itself, while
    // a bad file is to be moved out of its folder. ASSERT_FALSE leaves only this lambda, so the
    // test goes on to its later cases.
    const auto refused = [](const Result<void>& r, const fs::path& p, std::string_view why, bool folder = false) {
        ASSERT_FALSE(r);
        const std::string advice = folder ? "Move " + p.string() + " away and start Tovalo again, which makes a new data folder."
                                          : "Move it out of " + p.parent_path().string() + " and start Tovalo again.";
        EXPECT_EQ(r.error(), AppError::file_system_error(p.string() + " " + std::string(why) + ". " + advice));
    };

    // A regular file where the data folder should be.
    touch(root / "data-file");
    refused(ensure_db_permissions(root / "data-file"), root / "data-file", "is not a directory", true);
    // The mode is still 0666, so the refusal came before any change of mode.
    EXPECT_EQ(mode_of(root / "data-file"), 0666u);

    // A link in place of the data folder leads to the folder that is checked
    // and given its mode; one that leads to a file is no folder.
    fs::create_directory(root / "real-data");
    fs::permissions(root / "real-data", fs::perms(0755));
    fs::create_directory_symlink(root / "real-data", root / "data-link");
    EXPECT_TRUE(ensure_db_permissions(root / "data-link"));
    // The folder started at 0755, so 0700 shows that the mode was applied to the link's target.
    EXPECT_EQ(mode_of(root / "real-data"), 0700u);
    fs::create_symlink(root / "data-file", root / "file-link");
    refused(ensure_db_permissions(root / "file-link"), root / "file-link", "is not a directory", true);
    EXPECT_EQ(mode_of(root / "data-file"), 0666u);

    // A folder standing at appdata.db.
    fs::create_directories(root / "d1" / "appdata.db");
    fs::permissions(root / "d1" / "appdata.db", fs::perms(0755));
    refused(ensure_db_permissions(root / "d1"), root / "d1" / "appdata.db", "is not a regular file");
    EXPECT_EQ(mode_of(root / "d1" / "appdata.db"), 0755u);

    // A link at appdata.db: its target keeps its mode.
    fs::create_directory(root / "d2");
    touch(root / "victim");
    fs::create_symlink(root / "victim", root / "d2" / "appdata.db");
    refused(ensure_db_permissions(root / "d2"), root / "d2" / "appdata.db", "is a symbolic link");
    EXPECT_EQ(mode_of(root / "victim"), 0666u);

    // A link at a companion, even before the database exists.
    fs::create_directory(root / "d3");
    fs::create_symlink(root / "victim", root / "d3" / "appdata.db-wal");
    // d3 has no appdata.db. A regular companion would be left alone in that state, but a link is
    // refused all the same.
    refused(ensure_db_permissions(root / "d3"), root / "d3" / "appdata.db-wal", "is a symbolic link");
    EXPECT_EQ(mode_of(root / "victim"), 0666u);

    // A second name of another file at a companion or the journal, beside a
    // database whose mode would otherwise be repaired first.
    for (const char* companion : {"appdata.db-wal", "appdata.db-shm", "appdata.db-journal"}) {
        SCOPED_TRACE(companion);
        const fs::path data = root / (std::string("linked") + companion);
        fs::create_directory(data);
        touch(data / "appdata.db");
        // A hard link shares the inode, so setting a mode through the companion's name would
        // change victim as well. Only the link count gives it away, since each name looks like a
        // regular file.
        ASSERT_EQ(::link((root / "victim").c_str(), (data / companion).c_str()), 0);
        refused(ensure_db_permissions(data), data / companion, "has more than one link");
        EXPECT_EQ(mode_of(root / "victim"), 0666u);
        // The database is fine by itself but keeps 0666: every name has to be judged before the
        // first mode is changed, so that a refusal leaves nothing half done.
        EXPECT_EQ(mode_of(data / "appdata.db"), 0666u);
    }
}

// A link at any of the database's four names is judged by where it leads,
// by one rule: only a link that provably leads to none of the database's data
// is to be moved out; one to a file that may hold data is to be replaced by a
// copy of that file, made under a new name and renamed over the link (by
// SQLite, for the database). The "-shm" holds only an index SQLite makes again.
TEST_F(PermissionsTest, ALinkIsToBeMovedOnlyWhereItLeadsToNoneOfTheDatabasesData) {
    // One kind of file a link may lead to. make creates it at the given path, and may_hold_data
    // says which advice is expected: copy the data into place, or just move the link out.
    struct Target {
        std::string name;
        bool needs_root;
        std::function<void(const fs::path&)> make;
        bool may_hold_data;
    };
    const std::vector<Target> targets{
        {"an empty file of the user's", false, [&](const fs::path& t) { touch(t); }, false},
        {"an empty file of another user's", true,
         [&](const fs::path& t) {
             touch(t);
             // Changing a file's owner needs root, hence needs_root on this entry. Though empty, a
             // file of another user counts as one that may hold data.
             ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         },
         true},
        {"a file with bytes", false, [](const fs::path& t) { std::ofstream(t) << "bytes"; }, true},
        {"a folder", false, [](const fs::path& t) { fs::create_directory(t); }, false},
    };
    // Numbers the data folder and its target, so that each pair of target and name starts clean.
    // It is raised once per pair, before both paths are built from it.
    int folder = 0;
    for (const auto& target : targets) {
        // Skips only this target and says so in the output. GTEST_SKIP would return from the whole
        // test and lose the remaining targets.
        if (target.needs_root && ::geteuid() != 0) {
            std::printf("[  NOT RUN ] %s: handing a file to another user needs root\n", target.name.c_str());
            continue;
        }
        for (const char* name : {"appdata.db", "appdata.db-wal", "appdata.db-shm", "appdata.db-journal"}) {
            SCOPED_TRACE(target.name + " at " + name);
            const fs::path data = dir_.path() / ("data-" + std::to_string(++folder));
            fs::create_directories(data);
            const fs::path leads_to = dir_.path() / ("target-" + std::to_string(folder));
            target.make(leads_to);
            fs::create_symlink(leads_to, data / name);
            auto refused = ensure_db_permissions(data);
            ASSERT_FALSE(refused);
            const std::string link = (data / name).string();
            const std::string& said = refused.error().detail();
            // The "-shm" gets the plain advice even when its target has bytes.
            if (target.may_hold_data && !std::string_view(name).ends_with("-shm")) {
                EXPECT_TRUE(said.starts_with(link + " is a symbolic link to " + leads_to.string() + ". It holds "))
                    << said;
                // The copy goes beside the link, in the same folder, so the final mv is a rename
                // within one file system and replaces the link in one step.
                const std::string copy = link + ".copy";
                // The SQL is a single-quoted shell word, so each quote inside it is written as
                // '\'' and the shell passes on VACUUM INTO '<copy>'. The && keeps the link in
                // place if the copy fails, -T stops mv from treating the destination as a folder
                // to move into, and -- ends the options.
                const std::string command =
                    std::string_view(name) == "appdata.db"
                        ? "(sqlite3 " + link + " 'VACUUM INTO '\\''" + copy + "'\\''' && mv -T -- " + copy + " " +
                              link + ")"
                        : "(cp -- " + leads_to.string() + " " + copy + " && mv -T -- " + copy + " " + link + ")";
                EXPECT_NE(said.find(command), std::string::npos) << said;
            } else {
                EXPECT_EQ(said, link + " is a symbolic link. Move it out of " + data.string() + " and start Tovalo "
                                "again.");
            }
            // The call only reports: the link is still there for the user to deal with.
            EXPECT_TRUE(fs::is_symlink(data / name));
        }
    }
}

} // namespace
} // namespace tovalo::db_utils::testing
