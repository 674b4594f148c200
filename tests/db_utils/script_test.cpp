/*
 * Checks how a SQL script is cut into statements, run as one transaction and reported when it
 * fails, and how a column is looked up. The splitter and excerpt tests work on strings alone; the
 * ScriptTest ones run against the fixture's database. The runner depends on the splitter for its
 * statement numbers and on the excerpt for its error text, so a change to either shows up in the
 * messages checked here.
 */
#include "db_utils/migration_utils/schema_inspection.hpp"
#include "db_utils/migration_utils/script_parser.hpp"
#include "support/db_test.hpp"

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

using migration_utils::execute_script_in_transaction;
using migration_utils::split_sqlite_script;
using migration_utils::statement_excerpt;
using Texts = std::vector<std::string>;

// The table fixes the splitter's exact output. Statements keep their semicolon and inner comments,
// lose the white space around them, and disappear if nothing but separators is left.
TEST(SplitSqliteScript, Cases) {
    struct Case {
        const char* name;
        std::string script;
        Texts expected;
    };
    // Some rows fix rules that differ from SQLite's grammar. A backslash keeps a quote open, and
    // backticks and brackets do not protect a semicolon. Trigger mode goes by words: CREATE counts
    // even inside a comment, so a later DROP TRIGGER switches it on, and semicolons stop splitting
    // until END; is met. The END; of a CASE also closes it, so that trigger body breaks after
    // "THEN 2 END;" and yields "SELECT 3;" and a lone "END;". Schema scripts have to avoid these
    // forms.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"only separators", " ;\n ; \t;", {}},
        {"last statement without semicolon", "SELECT 1; SELECT 2", {"SELECT 1;", "SELECT 2"}},
        {"semicolons in quotes", "SELECT 'a;b', \"c;d\"; SELECT 2;", {"SELECT 'a;b', \"c;d\";", "SELECT 2;"}},
        {"semicolon in comments", "SELECT 1 -- x; y\n/* a; b */ + 1; SELECT 2;",
         {"SELECT 1 -- x; y\n/* a; b */ + 1;", "SELECT 2;"}},
        {"quote inside a comment", "-- it's\nSELECT 1; /* \" */ SELECT 2;", {"-- it's\nSELECT 1;", "/* \" */ SELECT 2;"}},
        {"comment openers inside quotes", "SELECT '--;', '/*;'; SELECT 2;", {"SELECT '--;', '/*;';", "SELECT 2;"}},
        {"nested openers inside comments", "/* -- ; */ SELECT 1; -- /* ;\nSELECT 2;",
         {"/* -- ; */ SELECT 1;", "-- /* ;\nSELECT 2;"}},
        {"doubled quote keeps string open", "SELECT 'it''s;x'; SELECT 2;", {"SELECT 'it''s;x';", "SELECT 2;"}},
        {"backslash escapes a quote", "SELECT 'a\\';b'; SELECT 2;", {"SELECT 'a\\';b';", "SELECT 2;"}},
        {"trailing comment is a statement", "SELECT 1; -- done", {"SELECT 1;", "-- done"}},
        {"carriage return does not end a line comment", "SELECT 1; -- a\r SELECT 2; \n SELECT 3;",
         {"SELECT 1;", "-- a\r SELECT 2; \n SELECT 3;"}},
        {"trigger body kept whole",
         "CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  UPDATE y SET a = 1;\n  DELETE FROM z;\nEND;\nSELECT 1;",
         {"CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  UPDATE y SET a = 1;\n  DELETE FROM z;\nEND;", "SELECT 1;"}},
        {"trigger keywords in any case", "create trigger t after insert on x begin select 1; end; select 2;",
         {"create trigger t after insert on x begin select 1; end;", "select 2;"}},
        {"CASE END inside a trigger ends trigger mode early",
         "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT CASE WHEN 1 THEN 2 END; SELECT 3; END; SELECT 4;",
         {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT CASE WHEN 1 THEN 2 END;", "SELECT 3;", "END;",
          "SELECT 4;"}},
        {"CREATE in a comment before DROP TRIGGER joins statements",
         "-- re-create below\nDROP TRIGGER IF EXISTS t; SELECT 1; CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 2; "
         "END; SELECT 3;",
         {"-- re-create below\nDROP TRIGGER IF EXISTS t; SELECT 1; CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 2; "
          "END;",
          "SELECT 3;"}},
        {"backticks and brackets are ordinary", "SELECT `a;b`; SELECT [c;d];",
         {"SELECT `a;", "b`;", "SELECT [c;", "d];"}},
        {"unterminated string runs to the end", "SELECT 'abc; SELECT 2;", {"SELECT 'abc; SELECT 2;"}},
        {"unterminated block comment runs to the end", "SELECT 1; /* x; y", {"SELECT 1;", "/* x; y"}},
        {"multi-byte text", "INSERT INTO t VALUES ('día;ñ'); SELECT 'ü';", {"INSERT INTO t VALUES ('día;ñ');",
                                                                           "SELECT 'ü';"}},
        {"unicode white space is trimmed", "\u3000SELECT 1;\u00a0", {"SELECT 1;"}},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(split_sqlite_script(c.script), c.expected) << c.name;
}

// The limit counts bytes of the statement and not the dots: 200 bytes come back unchanged, while
// 300 become 200 plus "...", 203 in all.
TEST(StatementExcerpt, CutsAtTwoHundredBytesOnACharacterBoundary) {
    EXPECT_EQ(statement_excerpt(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(statement_excerpt(std::string(300, 'a')), std::string(200, 'a') + "...");
    // "é" is two bytes; byte 200 falls inside the 101st.
    std::string accented;
    // The single x shifts every é to an odd offset, so the hundredth one takes offsets 199 and 200
    // and a cut at 200 would split it. The excerpt backs up to 199 bytes: the x and 99 whole
    // characters. Without the x the cut would fall between two characters and test nothing.
    accented += "x";
    for (int i = 0; i < 150; ++i) accented += "é";
    EXPECT_EQ(statement_excerpt(accented), accented.substr(0, 199) + "...");
}

using ScriptTest = DbTest;

// Statement 3 fails after a table and a row have been made. SQLite's DDL is transactional, so the
// rollback removes table a too, and statement 4 never creates b.
TEST_F(ScriptTest, AFailingStatementRollsBackTheWholeScript) {
    const std::string script =
        "CREATE TABLE a (x INTEGER);\n"
        "INSERT INTO a VALUES (1);\n"
        "INSERT INTO missing_table VALUES ('ü');\n"
        "CREATE TABLE b (x INTEGER);\n"
        "SELECT 1;";
    auto r = execute_script_in_transaction(*pool_, script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
    // The message counts statements from 1 and gives the total, so the whole script is split
    // before the failure is reported. The excerpt helps to find the statement in a long script.
    EXPECT_EQ(r.error().detail(),
              "Failed to execute statement 3 of 5: error returned from database: (code: 1) no such table: "
              "missing_table\nStatement: INSERT INTO missing_table VALUES ('ü');");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('a', 'b')"), 0);
    // The connection went back clean: the next script commits.
    ASSERT_TRUE(execute_script_in_transaction(*pool_, "CREATE TABLE c (x); INSERT INTO c VALUES (1)"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM c"), 1);
}

// The text splits into no statements at all, and that counts as success.
TEST_F(ScriptTest, EmptyScriptOnlyBeginsAndCommits) {
    EXPECT_TRUE(execute_script_in_transaction(*pool_, " ;; "));
}

// The trigger body has its own semicolons and must reach SQLite in one piece. It names t2 before
// that table exists, which SQLite allows because the body is resolved when the trigger fires.
// Inserting 1 then adds 1 and 2 to t2.
TEST_F(ScriptTest, ATextWithSeveralStatementsRunsThemAll) {
    ASSERT_TRUE(execute_script_in_transaction(
        *pool_, "CREATE TABLE t (x); CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO t2 VALUES (NEW.x); "
                "INSERT INTO t2 VALUES (NEW.x + 1); END; CREATE TABLE t2 (y); INSERT INTO t VALUES (1);"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM t2"), 2);
}

// A second pool on the same file meets a write lock held by the first. The failure has to be
// reported as one of BEGIN, not of statement 1, which means the runner takes the write lock up
// front; a deferred BEGIN would succeed here.
TEST_F(ScriptTest, BeginFailsWhileAnotherConnectionWrites) {
    auto options = platform::sql::app_pool_options();
    options.after_connect = [](platform::sql::Connection& c) -> Result<void> {
        // With no busy timeout the lock error comes back at once instead of after a wait.
        TRY(c.execute("PRAGMA busy_timeout = 0"));
        return {};
    };
    auto impatient = platform::sql::Pool::connect(path_, options);
    ASSERT_TRUE(impatient);
    // The holder must stay in scope until the script has been tried, since its open transaction is
    // what keeps the lock.
    auto holder = *pool_->begin(platform::sql::TransactionMode::Immediate);
    auto r = execute_script_in_transaction(**impatient, "CREATE TABLE x (y)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail().rfind("Failed to begin transaction: ", 0), 0u) << r.error().detail();
}

// A missing table gives false rather than an error, so a caller can ask about a column before the
// table exists.
TEST_F(ScriptTest, HasColumnIgnoresAsciiCaseAndMissingTables) {
    EXPECT_EQ(*migration_utils::has_column(*pool_, "sessions", "CHAT_MODEL"), true);
    EXPECT_EQ(*migration_utils::has_column(*pool_, "sessions", "chat_modelx"), false);
    EXPECT_EQ(*migration_utils::has_column(*pool_, "no_such_table", "id"), false);
    // A name with a quote and a second statement in it is treated as just another unknown table,
    // and the count below shows that sessions was not dropped.
    EXPECT_EQ(*migration_utils::has_column(*pool_, "sessions'); DROP TABLE sessions; --", "id"), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions'"), 1);
}

} // namespace
} // namespace tovalo::db_utils::testing
