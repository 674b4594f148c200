// The session management tool: its request rules, the deletion checks under
// the run lock, and the receipts, with the session commands scripted over the
// real database.
#include "services/agent_tools/session_management/session_management.hpp"

#include "commands/project/sessions/commands.hpp"
#include "commands/project/sessions/duplication/duplication.hpp"
#include "commands/project/sessions/lifecycle/agent_tool_sessions.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"

#include <mutex>

namespace tovalo::services::agent_tools::session_management {
namespace {

using nlohmann::json;
using testing_support::AppToolsTest;
using testing_support::claude_routing;
using testing_support::reply_success;
using testing_support::reply_text;

// Requests are refused in two stages. Faults of shape or type carry the prefix "Invalid session
// management request", while faults found when the decoded values are cleaned, such as blank text
// or bad directories, have a message of their own.
TEST(SessionManagementRequest, DecodingAndCleaningFailures) {
    struct Case {
        json arguments;
        std::string error;
    };
    // The fields allowed depend on the action: a delete with a name is refused although a rename
    // needs one. The directories are checked as a pair first, then for blank text, then for being
    // absolute. So "/a" alone asks for both, "/a" with " " reports the blank root, and "a" with
    // "b" reports relative paths.
    const std::vector<Case> cases = {
        {json::array(), "Invalid session management request: invalid type: sequence, expected internally tagged enum "
                        "SessionManagementRequest"},
        {json::object(), "Invalid session management request: missing field `action`"},
        {{{"action", "move"}},
         "Invalid session management request: unknown variant `move`, expected one of `create`, `rename`, `duplicate`, "
         "`delete`"},
        {{{"action", "delete"}, {"targetSessionId", "s"}, {"name", "x"}},
         "Invalid session management request: unknown field `name`, expected `action` or `targetSessionId`"},
        {{{"action", "rename"}, {"targetSessionId", "s"}},
         "Invalid session management request: missing field `name`"},
        {{{"action", "rename"}, {"targetSessionId", 4}, {"name", "n"}},
         "Invalid session management request: invalid type: integer `4`, expected a string at `targetSessionId`"},
        {{{"action", "create"}, {"name", "n"}, {"agent", "gemini"}},
         "Invalid session management request: unknown variant `gemini`, expected `codex` or `claude`"},
        {{{"action", "rename"}, {"targetSessionId", "s"}, {"name", "   "}}, "name must not be blank."},
        {{{"action", "delete"}, {"targetSessionId", " "}}, "targetSessionId must not be blank."},
        {{{"action", "create"}, {"name", "n"}, {"projectDirectory", "/a"}},
         "Set both projectDirectory and projectRootDirectory, or omit both to use the current session's workspace."},
        {{{"action", "create"}, {"name", "n"}, {"projectDirectory", "a"}, {"projectRootDirectory", "b"}},
         "Project directories must be absolute paths."},
        {{{"action", "create"}, {"name", "n"}, {"projectDirectory", "/a"}, {"projectRootDirectory", " "}},
         "projectRootDirectory must not be blank."},
    };
    for (const auto& c : cases) {
        // Names the failing entry by its JSON, since all entries share one assertion.
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(request::parse(c.arguments), std::unexpected(c.error));
    }
    // Target and name are both trimmed. The expected type is spelled out so that Rename converts
    // to the request type, and the outer parentheses protect its comma from the macro.
    EXPECT_EQ(request::parse({{"action", "rename"}, {"targetSessionId", " s-1 "}, {"name", " New "}}),
              (std::expected<request::SessionManagementRequest, std::string>(request::Rename{"s-1", "New"})));
    // The directories are trimmed as well, so " /w/a " is accepted as the absolute path /w/a, and
    // the agent text becomes its enum value.
    EXPECT_EQ(request::parse({{"action", "create"},
                              {"name", "n"},
                              {"agent", "claude"},
                              {"projectDirectory", " /w/a "},
                              {"projectRootDirectory", "/w"}}),
              (std::expected<request::SessionManagementRequest, std::string>(
                  request::Create{"n", runtime::ChatAgent::Claude, request::Workspace{"/w/a", "/w"}})));
}

// Calls the check directly with a made-up list of runs, so neither the run registry nor a database
// is involved.
TEST(SessionManagementDeletion, TheSelfCheckComesBeforeTheActiveRuns) {
    // The caller is itself in the list. If the active runs were checked first, deleting it would
    // report the run instead of the self-deletion. The other entry is a nested alias, which has to
    // count as a run of s-busy.
    const std::vector<std::string> runs = {"s-caller", "s-busy::skills-agent::x"};
    // Turns success into an empty string, so that accepted and refused targets can be compared in
    // the same way.
    auto error_of = [&](std::string_view target) {
        auto checked = validate_deletion(target, "s-caller", runs);
        return checked ? std::string() : checked.error().to_string();
    };
    EXPECT_EQ(error_of("s-caller"), "Invalid argument: The calling session cannot delete itself.");
    // An alias of the caller counts as the caller, since both have the base s-caller.
    EXPECT_EQ(error_of("s-caller::skills-agent"), "Invalid argument: The calling session cannot delete itself.");
    EXPECT_EQ(error_of("s-busy"),
              "Invalid argument: This session has an active run. Wait for it to finish before deleting the session.");
    EXPECT_EQ(error_of("s-idle"), "");
}

// Records each command; a create makes the session row, a rename stores the
// name and a delete removes the row.
class ScriptedSessionCommands final : public commands::project::sessions::AgentToolSessionLifecycle,
                                      public commands::project::sessions::duplication::SessionDuplication {
public:
    // Shares the fixture's pool, so what a command changes is seen by the tool's own queries and
    // by the SQL of the tests.
    explicit ScriptedSessionCommands(std::shared_ptr<platform::sql::Pool> pool) : pool_(std::move(pool)) {}
    // Builds the session from the request under the fixed id "session_new" and writes nothing to
    // the database, so the receipt of a create is checked against this returned value.
    platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
        std::shared_ptr<platform::shell::AppHandle>, runtime::CreateSessionRequest request) override {
        // The name is dereferenced, so the request must carry one. Logging all four values shows
        // which defaults the tool filled in before it called the command.
        record("create " + *request.name + " " + std::string(runtime::wire_name(request.agent)) + " " +
               request.project_directory + " " + request.project_root_directory);
        runtime::Session session;
        session.id = "session_new";
        session.name = *request.name;
        session.agent = request.agent;
        session.project_directory = request.project_directory;
        session.project_root_directory = request.project_root_directory;
        co_return session;
    }
    // Returns no session, so the receipt's agent and directories have to come from the stored row.
    // The row is really updated here to keep the database in step with the new name.
    platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle>,
                                                               std::string id, std::string name) override {
        record("rename " + id + " " + name);
        auto done = pool_->execute("UPDATE sessions SET name = $1 WHERE id = $2", {name, id});
        // Passes a database failure on as the command's own error; the call stays in the log
        // because it was recorded first.
        if (!done) co_return Err(std::move(done).error());
        co_return Result<void>{};
    }
    // Removes the row for good and returns nothing, so a receipt that names the deleted session
    // needs its data read before this command runs.
    platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle>,
                                                               std::string id) override {
        record("delete " + id);
        auto done = pool_->execute("DELETE FROM sessions WHERE id = $1", {id});
        if (!done) co_return Err(std::move(done).error());
        co_return Result<void>{};
    }
    // Neither checks the source nor stores the copy. The agent is left at the default of Session,
    // which the receipt shows as codex. A missing name is logged as "(none)", which tells it apart
    // from a name the tool made up.
    platform::async::Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle>,
                                                                              std::string id,
                                                                              std::optional<std::string> name) override {
        record("duplicate " + id + " " + name.value_or("(none)"));
        runtime::Session copy;
        copy.id = "session_copy";
        copy.name = name.value_or("source (Copy)");
        copy.project_directory = "/p";
        copy.project_root_directory = "/p";
        co_return copy;
    }
    // Returns a copy taken under the lock, so a test can compare it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // The commands run as tasks on the runtime, so the log is locked against a `calls` made from
    // another thread.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::shared_ptr<platform::sql::Pool> pool_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class SessionManagementTest : public AppToolsTest {
protected:
    // The base comes first because it provides the pool and the app handle. The scripted commands
    // are in place before the tools are offered.
    void SetUp() override {
        AppToolsTest::SetUp();
        commands_ = std::make_shared<ScriptedSessionCommands>(pool_);
        // One object is installed for both interfaces, so lifecycle calls and duplications land in
        // a single log in the order they were made.
        commands::project::sessions::install_agent_tool_session_lifecycle(commands_);
        commands::project::sessions::duplication::install_session_duplication(commands_);
        // Each action looks up the calling session, so its row has to exist. Its directory differs
        // from the default /p, which lets a test see whose workspace was used.
        insert_session("s-caller", "/w/caller");
        offer();
    }
    // Null takes the scripted commands out again, after which the program's own ones answer. This
    // happens before the base clears the app handle.
    void TearDown() override {
        commands::project::sessions::install_agent_tool_session_lifecycle(nullptr);
        commands::project::sessions::duplication::install_session_duplication(nullptr);
        AppToolsTest::TearDown();
    }
    // Calls through the whole tool dispatch, so parsing, the lookup of the caller, the command and
    // the receipt are all exercised.
    json manage(json arguments, const std::string& caller = "s-caller") {
        return call("manage_sessions", std::move(arguments), claude_routing(caller));
    }
    std::shared_ptr<ScriptedSessionCommands> commands_;
};

// The caller is an alias, which has no row of its own. Agent and workspace can therefore only come
// from the row of its base, s-caller: codex and /w/caller.
TEST_F(SessionManagementTest, ACreateDefaultsToTheCallersAgentAndWorkspace) {
    const auto reply = manage({{"action", "create"}, {"name", " Notes "}}, "s-caller::skills-agent");
    EXPECT_TRUE(reply_success(reply));
    // The keys stand in alphabetical order because the JSON library keeps objects sorted, so the
    // receipt can be compared as text.
    EXPECT_EQ(reply_text(reply), "Created Tovalo session\n{\"agent\":\"codex\",\"name\":\"Notes\",\"projectDirectory\":"
                                 "\"/w/caller\",\"projectRootDirectory\":\"/w/caller\",\"sessionId\":\"session_new\"}");
    // Here agent, directory and root are all given and differ from the caller's, so the log shows
    // that each is passed on and not replaced by a default.
    manage({{"action", "create"}, {"name", "Other"}, {"agent", "claude"}, {"projectDirectory", "/x/a"},
            {"projectRootDirectory", "/x"}});
    EXPECT_EQ(commands_->calls(),
              (std::vector<std::string>{"create Notes codex /w/caller /w/caller", "create Other claude /x/a /x"}));
}

TEST_F(SessionManagementTest, RenameAndDuplicateAnswerTheSessionConcerned) {
    insert_session("s-target");
    // The name is trimmed before the command gets it: "  Fresh  " is logged, stored and answered
    // as "Fresh".
    const auto renamed = manage({{"action", "rename"}, {"targetSessionId", "s-target"}, {"name", "  Fresh  "}});
    EXPECT_EQ(reply_text(renamed), "Renamed Tovalo session\n{\"agent\":\"codex\",\"name\":\"Fresh\",\"projectDirectory\":"
                                   "\"/p\",\"projectRootDirectory\":\"/p\",\"sessionId\":\"s-target\"}");
    // Without a name the tool passes none on and leaves the choice to the command. The receipt
    // describes the new session, with the id session_copy, not the source.
    const auto copied = manage({{"action", "duplicate"}, {"targetSessionId", "s-target"}});
    EXPECT_EQ(reply_text(copied), "Duplicated Tovalo session\n{\"agent\":\"codex\",\"name\":\"source (Copy)\","
                                  "\"projectDirectory\":\"/p\",\"projectRootDirectory\":\"/p\",\"sessionId\":"
                                  "\"session_copy\"}");
    EXPECT_EQ(commands_->calls(), (std::vector<std::string>{"rename s-target Fresh", "duplicate s-target (none)"}));
}

TEST_F(SessionManagementTest, DeletesRefuseTheCallerAndBusySessions) {
    insert_session("s-busy");
    insert_session("s-idle");
    // The caller has an active run too, as it would while it uses a tool, so the first refusal
    // below also proves the order of the checks. The run of s-busy belongs to a nested alias and
    // must still block its base.
    begin_run("s-caller");
    begin_run("s-busy::skills-agent::worker");
    EXPECT_EQ(reply_text(manage({{"action", "delete"}, {"targetSessionId", "s-caller::skills-agent"}})),
              "Invalid argument: The calling session cannot delete itself.");
    EXPECT_EQ(reply_text(manage({{"action", "delete"}, {"targetSessionId", "s-busy"}})),
              "Invalid argument: This session has an active run. Wait for it to finish before deleting the session.");
    // An unknown target that is neither the caller nor busy passes both checks and fails on the
    // lookup of its row.
    EXPECT_EQ(reply_text(manage({{"action", "delete"}, {"targetSessionId", "s-none"}})),
              "Not found: Session not found: s-none");
    const auto deleted = manage({{"action", "delete"}, {"targetSessionId", "s-idle"}});
    EXPECT_TRUE(reply_success(deleted));
    // The receipt still has the agent and name of the session although its row is gone by now, so
    // they were read before the delete.
    EXPECT_TRUE(reply_text(deleted).starts_with("Deleted Tovalo session\n{\"agent\":\"codex\",\"name\":\"name s-idle\""));
    // Only the last of the four requests reached the command; the refusals stopped before it.
    EXPECT_EQ(commands_->calls(), (std::vector<std::string>{"delete s-idle"}));
}

TEST_F(SessionManagementTest, ADeletedCallerFailsEveryActionWithItsBaseId) {
    // Removes the row that SetUp stored, so the caller is the only thing missing for an otherwise
    // usable tool.
    exec("DELETE FROM sessions WHERE id = 's-caller'");
    // All four requests are valid, so none fails in parsing. The target "s" does not exist either,
    // yet the error names s-caller, which shows that the caller is looked up before the target.
    // The explicit json type lets the loop deduce its list.
    for (const json& arguments : {json{{"action", "create"}, {"name", "n"}},
                                  json{{"action", "rename"}, {"targetSessionId", "s"}, {"name", "n"}},
                                  json{{"action", "duplicate"}, {"targetSessionId", "s"}},
                                  json{{"action", "delete"}, {"targetSessionId", "s"}}}) {
        SCOPED_TRACE(arguments.dump());
        EXPECT_EQ(reply_text(manage(arguments, "s-caller::skills-agent")), "Not found: Session not found: s-caller");
    }
    // The arguments are read before any session is: their faults come first.
    EXPECT_EQ(reply_text(manage({{"action", "create"}, {"name", "n"}, {"projectDirectory", "/w/a"}})),
              "Set both projectDirectory and projectRootDirectory, or omit both to use the current session's workspace.");
    // Neither the missing caller nor the bad arguments let a command run.
    EXPECT_TRUE(commands_->calls().empty());
}

TEST_F(SessionManagementTest, WithoutScriptedCommandsTheProgramsLifecycleAnswers) {
    // Null brings the program's own commands back for both interfaces. The scripted object remains
    // in `commands_` but is no longer called.
    commands::project::sessions::install_agent_tool_session_lifecycle(nullptr);
    commands::project::sessions::duplication::install_session_duplication(nullptr);
    insert_session("s-target");
    const auto renamed = manage({{"action", "rename"}, {"targetSessionId", "s-target"}, {"name", "Fresh"}});
    EXPECT_TRUE(reply_success(renamed)) << reply_text(renamed);
    // With the scripted log out of use, the effect is checked in the table itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's-target' AND name = 'Fresh'"), 1);
    // The missing target gets the same answer as with the scripted commands.
    EXPECT_EQ(reply_text(manage({{"action", "delete"}, {"targetSessionId", "s-none"}})),
              "Not found: Session not found: s-none");
    const auto deleted = manage({{"action", "delete"}, {"targetSessionId", "s-target"}});
    EXPECT_TRUE(reply_success(deleted)) << reply_text(deleted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's-target'"), 0);
    // The copy keeps the source's chat selection, which it needs.
    commands::project::sessions::register_session_services(*app);
    // SetUp stores the caller without a chat model, so it is set here for the copy to take over.
    exec("UPDATE sessions SET chat_model = 'gpt-5', chat_reasoning_effort = 'high' WHERE id = 's-caller'");
    const auto copied = manage({{"action", "duplicate"}, {"targetSessionId", "s-caller"}});
    EXPECT_TRUE(reply_success(copied)) << reply_text(copied);
    // The copy was asked for without a name and gets that of its source with " (Copy)" added:
    // "name s-caller" becomes "name s-caller (Copy)". A count of 1 also rules out a second copy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE name = 'name s-caller (Copy)' AND title_source = 'user' "
                    "AND chat_model = 'gpt-5'"),
              1);
}

} // namespace
} // namespace tovalo::services::agent_tools::session_management
