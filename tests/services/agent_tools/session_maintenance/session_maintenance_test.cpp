// The read-only session tool: its argument rules, the guide, the list and the
// resolution of one session, on a real database.
#include "services/agent_tools/session_maintenance/session_maintenance.hpp"

#include "services/agent_tools/runtime/runtime_fixture.hpp"

namespace tovalo::services::agent_tools::session_maintenance {
namespace {

using nlohmann::json;
using testing_support::AppToolsTest;
using testing_support::claude_routing;
using testing_support::reply_success;
using testing_support::reply_text;

// Pure parsing, so no fixture or database is needed. The table holds the refused arguments, and
// the two requests after it hold what is accepted and how it is cleaned.
TEST(SessionMaintenanceRequest, ArgumentsAreCheckedInOrder) {
    struct Case {
        json arguments;
        std::string error;
    };
    // In each entry the outer braces build the Case, the next the JSON object and the innermost
    // one key and value. The action is trimmed only to see whether it is blank: " guide" is
    // matched as sent, hence the two spaces in its message. A limit must be a whole number by JSON
    // type, so 2.0, "10" and null are refused before the range 1 to 200 is looked at, while 0 and
    // 201 fail the range. The limit is checked even for the guide.
    const std::vector<Case> cases = {
        {json::object(), "action is required."},
        {{{"action", "   "}}, "action is required."},
        {{{"action", 3}}, "action is required."},
        {{{"action", " guide"}}, "Unsupported session maintenance action:  guide."},
        {{{"action", "Guide"}}, "Unsupported session maintenance action: Guide."},
        {{{"action", "guide"}, {"limit", 0}}, "limit must be between 1 and 200."},
        {{{"action", "listSessions"}, {"limit", 201}}, "limit must be between 1 and 200."},
        {{{"action", "listSessions"}, {"limit", 2.0}}, "limit must be a positive integer."},
        {{{"action", "listSessions"}, {"limit", -1}}, "limit must be a positive integer."},
        {{{"action", "listSessions"}, {"limit", "10"}}, "limit must be a positive integer."},
        {{{"action", "listSessions"}, {"limit", nullptr}}, "limit must be a positive integer."},
        {{{"action", "listSessions"}, {"projectDirectory", std::string(4097, 'p')}},
         "projectDirectory must be at most 4096 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(parse_request(c.arguments), std::unexpected(c.error));
    }
    // Both upper bounds are inclusive: 200 and 4096 pass here, while 201 and 4097 fail in the
    // table. Ids are trimmed, so "  s-1 " becomes "s-1", and a blank id counts as not given.
    auto full = parse_request({{"action", "resolveSession"},
                               {"limit", 200},
                               {"projectDirectory", std::string(4096, 'p')},
                               {"targetSessionId", "  s-1 "},
                               {"targetAppSessionId", " "}});
    ASSERT_TRUE(full) << full.error();
    // The extra parentheses keep the commas inside the braces from being read as macro arguments.
    EXPECT_EQ(*full, (MaintenanceRequest{"resolveSession", std::string(4096, 'p'), "s-1", std::nullopt, 200}));
    // A projectDirectory that is not a string is treated as absent, unlike a limit of the wrong
    // type, which is an error. Without a limit the request asks for 25 rows.
    auto defaults = parse_request({{"action", "listSessions"}, {"projectDirectory", 5}});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->limit, 25u);
    EXPECT_EQ(defaults->project_directory, std::nullopt);
}

class SessionMaintenanceTest : public AppToolsTest {
protected:
    // The default caller has no row in the sessions table in these tests, so the guide and the
    // list are also shown to work for a caller that is not stored.
    json maintain(json arguments, const std::string& caller = "s-caller") {
        return call("maintain_sessions", std::move(arguments), claude_routing(caller));
    }
};

TEST_F(SessionMaintenanceTest, TheGuideNamesTheDatabaseFile) {
    offer();
    const auto reply = maintain({{"action", "guide"}});
    EXPECT_TRUE(reply_success(reply));
    const std::string text = reply_text(reply);
    // Only the opening with the database path and the closing sentence are pinned, which leaves
    // the text between them free to change.
    EXPECT_TRUE(text.starts_with("Tovalo session maintenance guide\n- SQLite database: " + path_.string() + "\n"))
        << text;
    EXPECT_TRUE(text.ends_with("Use send_session_message to give another session a task.")) << text;
}

TEST_F(SessionMaintenanceTest, TheListMarksActiveSessionsAndCountsTheRowsShown) {
    offer();
    // The update times fall from 3000 to 1000, so the expected order s-a, s-b, s-c is newest
    // first.
    insert_session("s-a", "/w/one", 3000);
    insert_session("s-b", "/w/one", 2000);
    insert_session("s-c", "/w/two", 1000, "claude");
    // The workspace row carries the same hash that `insert_session` computes for /w/one. Two
    // sessions share that project, but only s-b is named as active, so only s-b gets the mark.
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id) VALUES ($1, "
         "'/w/one', 's-b')",
         {utils::content::hash_string("/w/one")});
    // Both links have the base s-a and make its count 2. Only the link whose own session id is s-a
    // gives the direct thread, so thread-a is printed and thread-a2 is merely counted.
    link_thread("s-a", "s-a", "thread-a");
    link_thread("s-a::skills-agent", "s-a", "thread-a2");
    exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('s-c', 'native-c')");

    // The whole text is compared, which also pins what is left out: s-b has no thread line, and
    // the Claude line appears for s-c alone.
    const auto all = reply_text(maintain({{"action", "listSessions"}}));
    EXPECT_EQ(all, "Tovalo sessions (3 shown)\n"
                   "- s-a\n  name: name s-a\n  agent: codex\n  projectDirectory: /w/one\n  projectHash: " +
                       utils::content::hash_string("/w/one") +
                       "\n  updatedAt: 3000\n  codexLinksForBaseSession: 2\n  directCodexThreadId: thread-a\n"
                       "- s-b [active]\n  name: name s-b\n  agent: codex\n  projectDirectory: /w/one\n  projectHash: " +
                       utils::content::hash_string("/w/one") +
                       "\n  updatedAt: 2000\n  codexLinksForBaseSession: 0\n"
                       "- s-c\n  name: name s-c\n  agent: claude\n  projectDirectory: /w/two\n  projectHash: " +
                       utils::content::hash_string("/w/two") +
                       "\n  updatedAt: 1000\n  codexLinksForBaseSession: 0\n  claudeSessionId: native-c");

    // The number in the title is that of the rows shown, not of those stored: a limit of 1 says "1
    // shown" although three sessions exist.
    const auto limited = reply_text(maintain({{"action", "listSessions"}, {"limit", 1}}));
    EXPECT_TRUE(limited.starts_with("Tovalo sessions (1 shown)\n- s-a\n")) << limited;
    // The spaces around the filter are trimmed before it is hashed and printed, so " /w/two "
    // still finds s-c.
    const auto filtered = reply_text(maintain({{"action", "listSessions"}, {"projectDirectory", " /w/two "}}));
    EXPECT_TRUE(filtered.starts_with("Tovalo sessions (1 shown)\nProject filter: /w/two\n- s-c\n")) << filtered;
    // The hash is of the text as sent: a trailing separator finds nothing.
    EXPECT_EQ(reply_text(maintain({{"action", "listSessions"}, {"projectDirectory", "/w/two/"}})),
              "Tovalo sessions (0 shown)\nProject filter: /w/two/");
}

TEST_F(SessionMaintenanceTest, ResolvingFollowsAliasesAndReportsMissingSessions) {
    offer();
    insert_session("s-a");
    link_thread("s-a", "s-a", "thread-a");
    // Gives the alias a thread of its own, so the direct link and the base link can be told apart
    // in the answer.
    link_thread("s-a::skills-agent", "s-a", "thread-alias");
    exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('s-a', 'native-a')");

    // Without a target the caller itself is resolved. The alias "s-a::skills-agent" is cut to the
    // base "s-a", under which the session row is found. The direct link is looked up by the alias
    // and gives thread-alias, the base link gives thread-a, and the Claude id stored under s-a is
    // reported too.
    const auto alias = reply_text(maintain({{"action", "resolveSession"}}, "s-a::skills-agent"));
    EXPECT_EQ(alias,
              "Resolved Tovalo session\nappSessionId: s-a::skills-agent\nbaseSessionId: s-a\nsession: found\n  id: s-a\n"
              "  name: name s-a\n  agent: codex\n  projectDirectory: /p\n  projectHash: " +
                  utils::content::hash_string("/p") +
                  "\n  updatedAt: 1000\ndirectLink: found\n  codexThreadId: thread-alias\nbaseLink: found\n"
                  "  codexThreadId: thread-a\nclaudeSessionId: native-a");

    // The target replaces only the base id, while the app session id stays that of the caller. So
    // the direct link of s-a is still found, but the session and base link of s-none are not, and
    // the Claude line is left out although s-a has a native id. A missing session is an answer,
    // not a failure.
    const auto missing = maintain({{"action", "resolveSession"}, {"targetSessionId", "s-none"}}, "s-a");
    EXPECT_TRUE(reply_success(missing));
    EXPECT_EQ(reply_text(missing), "Resolved Tovalo session\nappSessionId: s-a\nbaseSessionId: s-none\n"
                                   "session: not found\ndirectLink: found\n  codexThreadId: thread-a\nbaseLink: none");
}

TEST_F(SessionMaintenanceTest, FailuresAreErrorResults) {
    // Before the handle is known, after the arguments are read.
    EXPECT_EQ(reply_text(maintain({{"action", "nope"}})), "Unsupported session maintenance action: nope.");
    // These arguments are valid, so the call gets past parsing and fails on the handle, which
    // SetUp has cleared and `offer` has not yet set.
    EXPECT_EQ(reply_text(maintain({{"action", "guide"}})), "Internal error: Tovalo app tools are not initialized yet.");
    offer();
    // Dropping a table that the list reads makes its query fail after the handle is known.
    exec("DROP TABLE codex_session_links");
    const auto failed = maintain({{"action", "listSessions"}});
    // The database error comes back as a reply with success false. An Err would already have
    // failed the check inside `call`.
    EXPECT_FALSE(reply_success(failed));
    EXPECT_TRUE(reply_text(failed).starts_with("Database error: ")) << reply_text(failed);
}

} // namespace
} // namespace tovalo::services::agent_tools::session_maintenance
