// Reading, creating, duplicating, changing and removing sessions, the active
// session of a project and the task history, through the remote API's entry.
#include "session_fixture.hpp"

#include <fstream>

namespace tovalo::remote_api::handlers::session::testing {
namespace {

// Checks the session calls through the remote entry against rows written straight into the
// database, comparing both the answers and what is stored afterwards. Tests seed sessions with
// `add_session`, adjust columns with `exec` where a special state is needed, then call `ask` and
// compare with literal JSON or `refusal`. Ids and directories are often sent with spaces around
// them to show that they are trimmed, and blank ones to show that they count as missing. Refused
// calls are followed by row counts where a stray write would matter.
TEST_F(SessionNamespaceTest, LookupAnswersNullForWhatIsNotThere) {
    add_session("s1", project_);
    // An unknown id is a normal answer with a null session, while a blank id is an error.
    EXPECT_EQ(ask("session.get", {{"sessionId", "ghost"}}), (json{{"session", nullptr}}));
    const auto found = ask("session.get", {{"sessionId", "  s1 "}});
    ASSERT_TRUE(found.contains("session")) << found.dump();
    EXPECT_EQ(found.at("session").at("id"), "s1");
    EXPECT_EQ(ask("session.get", {{"sessionId", " "}}), refusal(-32602, "Missing param: sessionId"));

    EXPECT_EQ(ask("session.getActive", {{"projectDirectory", dir()}}), (json{{"sessionId", nullptr}}));
    // Writes the row directly, keyed by the hash of the directory; the replace lets the second
    // call point the same project at another session.
    const auto set_active = [&](const std::string& id) {
        exec("INSERT OR REPLACE INTO project_workspace_state (project_hash, project_directory, active_session_id) "
             "VALUES ($1, $2, $3)",
             {utils::content::hash_string(dir()), dir(), id});
    };
    set_active("s1");
    EXPECT_EQ(ask("session.getActive", {{"projectDirectory", " " + dir() + " "}}), (json{{"sessionId", "s1"}}));
    // A session of another project is not reported (the row names sessions
    // that exist; a deleted one clears it, see the deletion below).
    add_session("elsewhere", other_);
    set_active("elsewhere");
    EXPECT_EQ(ask("session.getActive", {{"projectDirectory", dir()}}), (json{{"sessionId", nullptr}}));
    EXPECT_EQ(ask("session.getActive", {{"projectDirectory", "  "}}), refusal(-32602, "Missing param: projectDirectory"));
}

TEST_F(SessionNamespaceTest, DuplicationCopiesTheSettingsIntoANewSession) {
    add_session("src", project_, 1000, 500, "codex");
    exec("UPDATE sessions SET task_description = 'task', video_analysis_prompt = 'look' WHERE id = 'src'");
    const auto copied = ask("session.duplicate", {{"sourceSessionId", " src "}, {"newName", "  "}});
    ASSERT_TRUE(copied.contains("session")) << copied.dump();
    const auto& copy = copied.at("session");
    // The blank new name counts as none, so the copy takes the source's name, "name src", with a
    // suffix.
    EXPECT_EQ(copy.at("name"), "name src (Copy)");
    EXPECT_EQ(copy.at("titleSource"), "user");
    EXPECT_EQ(copy.at("taskDescription"), "task");
    EXPECT_EQ(copy.at("videoAnalysisPrompt"), "look");
    EXPECT_EQ(copy.at("projectDirectory"), dir());
    EXPECT_EQ(copy.at("chatSettings"),
              (json{{"accessMode", "read-only"}, {"model", "gpt-5"}, {"reasoningEffort", "high"}, {"revision", 0}}));
    // The id carries the creation time: a `createdAt` of 1700 would need an id starting with
    // "session_1700_".
    EXPECT_TRUE(copy.at("id").get<std::string>().starts_with(
        "session_" + std::to_string(copy.at("createdAt").get<std::int64_t>()) + "_"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = $1", {copy.at("id").get<std::string>()}), 1);
    // Taken before the second duplication, so exactly one creation event is expected.
    const auto names = app_->event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "session-created"), 1);

    const auto named = ask("session.duplicate", {{"sourceSessionId", "src"}, {"newName", " Word "}});
    EXPECT_EQ(named.at("session").at("name"), "Word");

    // Half a selection: refused before anything is written.
    add_session("half", project_);
    // Clears only the effort and leaves the model set, which makes the selection incomplete.
    exec("UPDATE sessions SET chat_reasoning_effort = NULL WHERE id = 'half'");
    // Counted after "half" is added, so the comparison below covers just the two refused
    // duplications.
    const auto before = count("SELECT COUNT(*) FROM sessions");
    const auto refused = ask("session.duplicate", {{"sourceSessionId", "half"}});
    EXPECT_EQ(refused.at("code"), -32004) << refused.dump();
    // Checks only that the code is negative, not which error it is.
    EXPECT_EQ(ask("session.duplicate", {{"sourceSessionId", "ghost"}}).at("code").get<int>() < 0, true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), before);
    EXPECT_EQ(ask("session.duplicate", {{"sourceSessionId", " "}}), refusal(-32602, "Missing param: sourceSessionId"));
}

TEST_F(SessionNamespaceTest, UpdateAndDeleteUseTheSessionCommands) {
    add_session("s1", project_);
    EXPECT_EQ(ask("session.update", {{"sessionId", "s1"},
                                     {"updateData", {{"name", "n"}, {"chatSettings", {{"model", "m"}, {"expectedRevision", 0}}}}}}),
              refusal(-32004, "Validation error: chatSettings must be updated separately from other session fields"));
    // Keys are case-sensitive: "Name" is refused as invalid params instead of being ignored.
    EXPECT_EQ(ask("session.update", {{"sessionId", "s1"}, {"updateData", {{"Name", "n"}}}}).at("code"), -32602);
    const auto renamed = ask("session.update", {{"sessionId", " s1 "}, {"updateData", {{"name", "Fresh"}}}});
    ASSERT_TRUE(renamed.contains("session")) << renamed.dump();
    EXPECT_EQ(renamed.at("session").at("name"), "Fresh");
    EXPECT_EQ(ask("session.update", {{"sessionId", "ghost"}, {"updateData", {{"name", "x"}}}}).at("code"), -32002);

    EXPECT_EQ(ask("session.delete", {{"sessionId", "ghost"}}),
              refusal(-32002, "Not found: Session not found: ghost"));
    // Makes s1 the active session before it is deleted, so the last check shows that the project
    // no longer reports it.
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id) VALUES ($1, $2, 's1')",
         {utils::content::hash_string(dir()), dir()});
    EXPECT_EQ(ask("session.delete", {{"sessionId", "s1"}}), (json{{"success", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(ask("session.getActive", {{"projectDirectory", dir()}}), (json{{"sessionId", nullptr}}));
}

TEST_F(SessionNamespaceTest, RecoveryChecksTheRootFirst) {
    std::filesystem::path file = dir_.path() / "file";
    // The temporary stream closes at the end of the statement, so the file exists with its content
    // before the calls.
    std::ofstream(file) << "x";
    // A blank root gets its own validation error, with another code than the unknown folders
    // below, so it is told apart before the project lookup.
    EXPECT_EQ(ask("session.recoverMissingWorkspaces", {{"projectRootDirectory", " "}}),
              refusal(-32004, "Validation error: projectRootDirectory is required"));
    // A folder the desktop does not know is one answer, whatever lies there.
    const json unknown = refusal(-32602, "projectDirectory is not a known Tovalo project");
    // A regular file, a missing path and an existing directory must be indistinguishable to the
    // caller.
    for (const auto& root : {file, dir_.path() / "no", other_})
        EXPECT_EQ(ask("session.recoverMissingWorkspaces", {{"projectRootDirectory", root.string()}}), unknown) << root;
}

TEST_F(SessionNamespaceTest, HistoryReadsAreWindowed) {
    add_session("s1", project_);
    // Values run from t0 to t149, with rising times and sequence numbers, so a window's first
    // value tells where it starts.
    for (int i = 0; i < 150; ++i) {
        exec("INSERT INTO task_description_history (session_id, description, created_at, device_id, sequence_number, "
             "version) VALUES ('s1', $1, $2, 'd', $3, 1)",
             {"t" + std::to_string(i), 1000 + i, i});
    }
    exec("UPDATE sessions SET task_history_version = 3, task_history_current_index = 140 WHERE id = 's1'");
    // Without `maxEntries` all 150 entries come back; the limit of 100 applies only when a maximum
    // is given.
    const auto whole = ask("session.getHistoryState", {{"sessionId", "s1"}});
    ASSERT_TRUE(whole.contains("entries")) << whole.dump();
    ASSERT_EQ(whole.at("entries").size(), 150u);
    const auto window = ask("session.getHistoryState", {{"sessionId", "s1"}, {"maxEntries", 100}});
    EXPECT_EQ(window.at("entries").size(), 100u);
    // The window keeps the newest 100 and drops the first 50, so the index shifts from 140 to 90
    // and the first value is t50.
    EXPECT_EQ(window.at("currentIndex"), 90);
    // The checksum still describes the whole history, so it cannot be verified against the
    // windowed entries alone.
    EXPECT_EQ(window.at("checksum"), whole.at("checksum"));
    EXPECT_EQ(window.at("entries").front().at("value"), "t50");
    struct Case {
        std::int64_t max_entries;
        std::size_t kept;
    };
    // The maximum is brought into the range 1 to 100: 0 and -5 keep one entry, 1000 keeps a
    // hundred.
    for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1000, 100}}) {
        EXPECT_EQ(ask("session.getHistoryState", {{"sessionId", "s1"}, {"maxEntries", c.max_entries}}).at("entries").size(),
                  c.kept)
            << c.max_entries;
    }
    exec("UPDATE sessions SET task_history_current_index = 20 WHERE id = 's1'");
    // The shifted index is not clamped: 20 - 50 = -30 says the current entry lies before the
    // window.
    EXPECT_EQ(ask("session.getHistoryState", {{"sessionId", "s1"}, {"maxEntries", 100}}).at("currentIndex"), -30);
    // A summary drops the entries but leaves the index unshifted at 20, even with a maximum of 1.
    const auto summary = ask("session.getHistoryState", {{"sessionId", "s1"}, {"summaryOnly", true}, {"maxEntries", 1}});
    EXPECT_TRUE(summary.at("entries").empty());
    EXPECT_EQ(summary.at("currentIndex"), 20);
    EXPECT_EQ(summary.at("version"), 3);
    const auto missing = ask("session.getHistoryState", {{"sessionId", "ghost"}});
    EXPECT_EQ(missing.at("code"), -32603);
    EXPECT_NE(missing.at("message").get<std::string>().find("Session not found: ghost"), std::string::npos);
    EXPECT_EQ(ask("session.getHistoryState", {{"sessionId", "s1"}, {"summaryOnly", nullptr}}),
              refusal(-32602, "Invalid session.getHistoryState params: invalid type: null, expected a boolean"));
    // Params may also be positional: id, summary flag, maximum. A null flag is refused here too,
    // while the null maximum in the next call means no limit.
    EXPECT_EQ(ask("session.getHistoryState", json::array({"s1", nullptr, nullptr})).at("code"), -32602);
    EXPECT_EQ(ask("session.getHistoryState", json::array({"s1", false, nullptr})).at("entries").size(), 150u);
    // Leaving the field out is reported by name, and the state sent is a complete one, so nothing
    // else is missing.
    EXPECT_EQ(ask("session.syncHistoryState", {{"sessionId", "s1"}, {"state", whole}}).at("message"),
              "Invalid session.syncHistoryState params: missing field `expectedVersion`");
}

} // namespace
} // namespace tovalo::remote_api::handlers::session::testing
