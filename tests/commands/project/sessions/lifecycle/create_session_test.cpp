// Creating sessions through the dispatcher: empty ones, ones for a Codex
// thread the scripted app-server knows, ones for a saved Claude conversation
// the scripted host knows; and naming a session after its conversation.
#include "agents/codex/session/links_testing.hpp"
#include "commands/project/sessions/lifecycle/create_session.hpp"
#include "commands/project/sessions/session_lifecycle_fixture.hpp"
#include "platform/log/log.hpp"

#include <regex>

namespace tovalo::commands::project::sessions::lifecycle {
namespace {

using namespace testing_support;

// Adds a scripted Codex thread to the session fixture, plus helpers that build a valid request
// which each test changes only where it matters.
class CreateSessionTest : public SessionLifecycleTest {
protected:
    void SetUp() override {
        SessionLifecycleTest::SetUp();
        rollout_ = CodexLinkWorld::file(home(kProfileA) / "sessions/2026/t.jsonl");
        // The thread name has outer spaces and a second line on purpose: a session named after it
        // must come out as "Thread title". Its cwd is R, the directory that requests use by
        // default.
        json threads = {{"t-new", {{"cwd", R}, {"name", " Thread title \nmore"}, {"path", rollout_}}}};
        serve(kProfileA, json::array({rule("model/list", {{{"reply", codex_model_list()}}})}), {{"threads", threads}});
    }
    // Entries of more are written last and replace the defaults, so a test can override the agent
    // or the directories as well as add fields.
    json request(json more = json::object(), std::string_view agent = "codex") {
        json data = {{"agent", agent}, {"projectDirectory", R}, {"projectRootDirectory", R}};
        for (auto& [k, v] : more.items()) data[k] = v;
        return {{"sessionData", data}};
    }
    // The flag tells whether the command succeeded; the JSON is the session then, and the error
    // object otherwise.
    std::pair<bool, json> create(json more = json::object(), std::string_view agent = "codex") {
        return call("create_session_command", request(std::move(more), agent));
    }
    std::string rollout_;
};

TEST_F(CreateSessionTest, AnEmptySessionGetsTheDefaultsOneClockReadingAndOneAnnouncement) {
    auto [ok, session] = create();
    ASSERT_TRUE(ok) << session.dump();
    const std::string id = session["id"];
    std::smatch m;
    // The number captured from the id is compared with createdAt below. They are equal only if the
    // id and the row come from the same clock reading.
    ASSERT_TRUE(std::regex_match(id, m, std::regex("session_([0-9]+)_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(session["name"], "Untitled Session");
    EXPECT_EQ(session["titleSource"], "user");
    EXPECT_EQ(session["projectDirectory"], R);
    EXPECT_EQ(session["projectRootDirectory"], R);
    EXPECT_EQ(session["projectHash"], utils::content::hash_string(R));
    EXPECT_EQ(session["createdAt"], std::stoll(m[1]));
    // Only "not earlier" is required, as later steps of the creation may touch the row again.
    EXPECT_GE(session["updatedAt"].get<std::int64_t>(), session["createdAt"].get<std::int64_t>());
    // Inserted unresolved at revision 0; the reconciliation then wrote the catalog's pair.
    EXPECT_EQ(session["chatSettings"],
              (json{{"model", "gpt-5"}, {"reasoningEffort", "high"}, {"accessMode", "full-auto"}, {"revision", 1}}));
    EXPECT_EQ(stored(id), "gpt-5/high rev 1 reconciled 1");

    auto created = events("session-created");
    ASSERT_EQ(created.size(), 1u);
    // The event carries the same session as the answer, with chat settings at revision 1, so it is
    // published after the reconciliation and not right after the insert.
    EXPECT_EQ(json::parse(created[0].payload_json), (json{{"sessionId", id}, {"session", session}}));
    EXPECT_EQ(relayed("session-created"), 1u);
}

// Shows which supplied values are taken as they are, which are normalized and which are replaced
// by computed ones.
TEST_F(CreateSessionTest, GivenTimesNamesAndHashesAreTakenAsTheDataModelSays) {
    // No profile: a blank conversation id is no thread, so the profile is not asked for it.
    ASSERT_TRUE(world_.settings()->delete_setting("agent.chat.codex_profile_id"));
    // The test checks just that the missing profile is not complained about; whether this call
    // succeeds is left open, which is why its flag is discarded.
    auto [blank_ok, blank] = create({{"conversationId", " \t "}});
    EXPECT_EQ(blank.dump().find("Select an Tovalo Codex profile"), std::string::npos) << blank.dump();
    // Clears whatever the call above stored. Its event cannot be taken back, so the number of
    // events is remembered and later counts are relative to it.
    world_.exec("DELETE FROM sessions");
    const auto announced = events("session-created").size();
    ASSERT_TRUE(world_.settings()->set_setting("agent.chat.codex_profile_id", kProfileA));
    ASSERT_TRUE(world_.settings()->set_setting("chat.chosen_access_mode.codex", "read-only"));
    // A lower bound for updatedAt, which must come from the current time even though createdAt is
    // given as 5.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto [ok, session] = call("create_session_command", request({{"createdAt", 5},
                                                                      {"projectHash", "abc"},
                                                                      {"conversationId", " \t "},
                                                                      {"id", "mine"},
                                                                      {"name", "  My name  "},
                                                                      {"titleSource", "placeholder"},
                                                                      {"taskDescription", "t"},
                                                                      {"videoAnalysisPrompt", ""},
                                                                      {"projectDirectory", W1 + "/"},
                                                                      {"projectRootDirectory", W2}}));
    ASSERT_TRUE(ok) << session.dump();
    (void)blank_ok;
    EXPECT_EQ(session["id"], "mine");
    // A supplied name is kept with its spaces; trimming applies to names derived from a
    // conversation.
    EXPECT_EQ(session["name"], "  My name  ");
    EXPECT_EQ(session["titleSource"], "placeholder");
    EXPECT_EQ(session["createdAt"], 5);
    EXPECT_GE(session["updatedAt"].get<std::int64_t>(), before);
    // The trailing slash of the request is gone.
    EXPECT_EQ(session["projectDirectory"], W1);
    // The request named W2, yet R is stored: a workspace given as root is resolved to the root it
    // belongs to.
    EXPECT_EQ(session["projectRootDirectory"], R);
    // The supplied "abc" is ignored. The hash is taken from the normalized project directory, not
    // from the root, which differs from it here.
    EXPECT_EQ(session["projectHash"], utils::content::hash_string(W1));
    EXPECT_EQ(session["taskDescription"], "t");
    // An empty string is a value of its own and is not turned into a missing one.
    EXPECT_EQ(session["videoAnalysisPrompt"], "");
    // The access mode chosen for this agent replaces the "full-auto" seen in the test with
    // defaults.
    EXPECT_EQ(session["chatSettings"]["accessMode"], "read-only");

    // The same id again fails at the insert and leaves the first one alone.
    auto [again, error] = create({{"id", "mine"}});
    EXPECT_FALSE(again);
    EXPECT_EQ(error["code"], "DATABASE_ERROR");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Database error: Failed to insert session: "))
        << error.dump();
    EXPECT_EQ(call("get_session_command", {{"sessionId", "mine"}}).second["name"], "  My name  ");
    // Only the first creation was announced; the one that failed at the insert added no event.
    EXPECT_EQ(events("session-created").size(), announced + 1);
}

// The directories do not exist, so getting the id message rather than one about the workspace
// proves that the id is checked first.
TEST_F(CreateSessionTest, ASuppliedIdMustBeABaseIdAndIsCheckedBeforeAnythingElse) {
    // Blank ids are refused, and so are ids where "::skills-agent" stands at the end or is
    // followed by another "::" part.
    for (const char* id : {"", "   ", "X::skills-agent", "X::skills-agent::y"}) {
        EXPECT_EQ(call("create_session_command", {{"sessionData", {{"agent", "codex"},
                                                                   {"projectDirectory", "/nowhere"},
                                                                   {"projectRootDirectory", "/nowhere"},
                                                                   {"id", id}}}}),
                  failed("VALIDATION_ERROR", "Validation error: Session id must be a base session id"))
            << id;
    }
    EXPECT_EQ(sessions_stored(), 0);
    EXPECT_TRUE(events("session-created").empty());
    // An id that merely contains the marker's text is a base id.
    EXPECT_TRUE(create({{"id", "X::skills-agentX"}}).first);
}

TEST_F(CreateSessionTest, TheWorkspaceIsCheckedFirst) {
    // The directory plain_ does not count as a workspace of R, and the refusal comes before any
    // row is written.
    EXPECT_EQ(create({{"projectDirectory", plain_}}),
              failed("VALIDATION_ERROR", "Validation error: projectDirectory is not a workspace of projectRootDirectory"));
    EXPECT_EQ(sessions_stored(), 0);
}

TEST_F(CreateSessionTest, ACodexThreadIsAttachedNamedAndReconciled) {
    // Attaching a thread needs a selected profile. Without one the request must fail before the
    // insert, so no session is left without its thread.
    ASSERT_TRUE(world_.settings()->delete_setting("agent.chat.codex_profile_id"));
    EXPECT_EQ(create({{"conversationId", "t-new"}}),
              failed("VALIDATION_ERROR", "Validation error: Select an Tovalo Codex profile before attaching a thread."));
    EXPECT_EQ(sessions_stored(), 0);
    ASSERT_TRUE(world_.settings()->set_setting("agent.chat.codex_profile_id", kProfileA));

    // The padded id must be trimmed before lookup and storing. The placeholder title allows the
    // session to take the thread's name, and titleSource then changes to "generated".
    auto [ok, session] = create({{"conversationId", " t-new "}, {"titleSource", "placeholder"}});
    ASSERT_TRUE(ok) << session.dump();
    EXPECT_EQ(session["name"], "Thread title");
    EXPECT_EQ(session["titleSource"], "generated");
    EXPECT_EQ(world_.row(session["id"].get<std::string>())->codex_thread_id, "t-new");
    EXPECT_EQ(events("session-created").size(), 1u);

    // Asked again in the same project: that session, no new row, no event.
    const auto rows = sessions_stored();
    // Attaching is repeatable: a thread that already has a session in this project leads back to
    // it, so a repeated request cannot create a second owner.
    auto [found, same] = create({{"conversationId", "t-new"}, {"agent", "codex"}});
    ASSERT_TRUE(found) << same.dump();
    EXPECT_EQ(same["id"], session["id"]);
    EXPECT_EQ(sessions_stored(), rows);
    EXPECT_EQ(events("session-created").size(), 1u);

    // Asked from another workspace or for another root.
    const std::string id = session["id"];
    // Moves only the directory and leaves the root at R, so the refusal must name the project.
    world_.exec("UPDATE sessions SET project_directory = $1 WHERE id = $2", {W2, id});
    EXPECT_EQ(create({{"conversationId", "t-new"}}),
              failed("VALIDATION_ERROR", fmt::format("Validation error: Codex session 't-new' is already attached to "
                                                     "session '{}' in project '{}'",
                                                     id, W2)));
    // Puts the directory back and changes only the root. With the directory matching again, the
    // refusal can come from the root check alone.
    world_.exec("UPDATE sessions SET project_directory = $1, project_root_directory = $2 WHERE id = $3",
                {R, W1, id});
    EXPECT_EQ(create({{"conversationId", "t-new"}}),
              failed("VALIDATION_ERROR", fmt::format("Validation error: Codex session 't-new' is already attached to "
                                                     "session '{}' owned by project root '{}'",
                                                     id, W1)));
    EXPECT_EQ(sessions_stored(), rows);
}

// A link whose session row is gone must not block its thread for good: it is dropped with a
// warning and the thread goes to the new session.
TEST_F(CreateSessionTest, AnOrphanedLinkIsRemovedAndANewSessionTakesTheThread) {
    {
        auto conn = world_.pool()->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((**conn).execute("PRAGMA foreign_keys = OFF"));
        // There is no session "ghost"; with foreign keys enforced this row could not be inserted.
        ASSERT_TRUE((**conn).execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                                     "codex_thread_id, rollout_path, status) VALUES ('ghost', 'ghost', $1, 't-new', "
                                     "NULL, 'available')",
                                     {std::string(kProfileA)}));
        ASSERT_TRUE((**conn).execute("PRAGMA foreign_keys = ON"));
    }
    // Capturing has to start before the command runs, or the warning would be missed.
    platform::log::capture_start();
    auto [ok, session] = create({{"conversationId", "t-new"}});
    const std::string logged = platform::log::capture_take();
    ASSERT_TRUE(ok) << session.dump();
    EXPECT_NE(logged.find("WARN agents::codex::session::attachment: Removing orphaned Codex session link 't-new' for "
                          "missing app session 'ghost'"),
              std::string::npos)
        << logged;
    EXPECT_EQ(world_.row("ghost"), std::nullopt);
    EXPECT_EQ(world_.row(session["id"].get<std::string>())->codex_thread_id, "t-new");
}

TEST_F(CreateSessionTest, AClaudeSessionIsBoundToItsConversationOrAFreshOne) {
    auto [fresh_ok, fresh] = create({}, "claude");
    ASSERT_TRUE(fresh_ok) << fresh.dump();
    // Without a conversation id the session is still bound to one: a new random version 4 UUID,
    // stored in claude_sessions and not in the sessions row.
    auto native = world_.pool()->query_one("SELECT native_session_id FROM claude_sessions WHERE app_session_id = $1",
                                           {fresh["id"].get<std::string>()});
    ASSERT_TRUE(native);
    EXPECT_TRUE(std::regex_match(*native->text("native_session_id"),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_TRUE(fresh["chatSettings"]["model"].is_string()) << fresh.dump();

    // A saved conversation names a placeholder-titled session after its summary.
    auto [ok, session] =
        create({{"conversationId", std::string(kClaudeConversation)}, {"titleSource", "placeholder"}}, "claude");
    ASSERT_TRUE(ok) << session.dump();
    EXPECT_EQ(session["name"], "S");
    EXPECT_EQ(session["titleSource"], "generated");
    EXPECT_EQ(session["chatSettings"]["model"], "opus");

    // Open already in this directory: that session; elsewhere: refused by name.
    const auto rows = sessions_stored();
    // As with Codex threads, asking again from the same directory returns the open session and
    // adds no row.
    auto [found, same] = create({{"conversationId", std::string(kClaudeConversation)}}, "claude");
    ASSERT_TRUE(found) << same.dump();
    EXPECT_EQ(same["id"], session["id"]);
    EXPECT_EQ(sessions_stored(), rows);
    // Moving the stored session to W1 makes the request from R come from elsewhere. The conflict
    // names the session by its title "S", not by its id.
    world_.exec("UPDATE sessions SET project_directory = $1 WHERE id = $2", {W1, session["id"].get<std::string>()});
    EXPECT_EQ(create({{"conversationId", std::string(kClaudeConversation)}}, "claude"),
              failed("CONFLICT", "Conflict: This Claude conversation is already open in session 'S'."));
    // One event for the fresh session and one for the bound one; the repeated and the refused
    // request announce nothing.
    EXPECT_EQ(events("session-created").size(), 2u);
}

// A Claude session spans two tables, so both are checked: a row left in either would keep a
// session the caller was told had failed. The malformed id is refused without asking the host, as
// the count of inspect requests shows.
TEST_F(CreateSessionTest, AFailedInitialisationDeletesTheNewSessionAgain) {
    auto [ok, error] = create({{"conversationId", "not-a-uuid"}, {"id", "doomed"}}, "claude");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "VALIDATION_ERROR") << error.dump();
    EXPECT_EQ(sessions_stored(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM claude_sessions"), 0);
    EXPECT_TRUE(events("session-created").empty());
    EXPECT_EQ(host_requests("inspect"), 0u);
}

TEST_F(CreateSessionTest, APublishFailureStillAnswersTheSession) {
    // Makes publishing fail while storing still works. The session exists by then, so the command
    // must answer it and only log the failure; an error would invite a retry that creates another
    // session.
    shell_->fail_emits_to("", AppError::shell_error("gone"));
    platform::log::capture_start();
    auto [ok, session] = create({{"id", "quiet"}});
    const std::string logged = platform::log::capture_take();
    ASSERT_TRUE(ok) << session.dump();
    EXPECT_EQ(session["id"], "quiet");
    EXPECT_NE(logged.find("Created session 'quiet' but failed to publish its creation event: "), std::string::npos)
        << logged;
}

// Calls the naming function directly, without dispatcher or database. The limit counts characters,
// not bytes, and includes the ellipsis.
TEST(ConversationSessionName, IsTheFirstNonBlankLineCutToEightyCharacters) {
    const std::string eighty(80, 'x');
    std::string accented;
    // 81 accented characters are 162 bytes. One character over the limit, they are cut to 79 plus
    // the ellipsis, again 80 characters; a cut by bytes would keep about half as many.
    for (int i = 0; i < 81; ++i) accented += "\u00e9";
    std::string accented_cut;
    for (int i = 0; i < 79; ++i) accented_cut += "\u00e9";
    // The case with 78 letters, two spaces and "yy" has 82 characters. Cutting to 79 leaves the
    // letters and one space, which is trimmed before the ellipsis, so the name has 79 characters.
    // The first case has an ideographic space, U+3000, which counts as whitespace too.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\n  \r\n\u3000 Fix the build \t\r\nmore", "Fix the build"},
        {"one\r\ntwo", "one"},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
        {eighty, eighty},
        {eighty + "y", std::string(79, 'x') + "\u2026"},
        {std::string(78, 'x') + "  yy", std::string(78, 'x') + "\u2026"},
        {accented, accented_cut + "\u2026"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(conversation_session_name(text), name) << text;
}

} // namespace
} // namespace tovalo::commands::project::sessions::lifecycle
