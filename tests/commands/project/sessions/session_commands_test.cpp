// The session commands as the page calls them, through the program's
// dispatcher: the reads, the project directory broadcast, the chat settings
// update, the new-session access mode and the chat model list, over one real
// database and the scripted agents; and the outbox submission reconciling
// through them.
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "commands/project/sessions/session_commands_fixture.hpp"
#include "platform/log/log.hpp"
#include "utils/content/hashing.hpp"

namespace tovalo::commands::project::sessions {
namespace {

using namespace testing_support;

// Takes the fields as json so that a test can pass nullptr for a setting that must come back as
// null. The tests compare the whole object, so a missing or additional field in the answer fails
// them as well as a wrong value.
json chat_settings(json model, json effort, json access_mode, std::int64_t revision) {
    return {{"model", std::move(model)}, {"reasoningEffort", std::move(effort)}, {"accessMode", std::move(access_mode)},
            {"revision", revision}};
}
// Keeps the order of the answer, because the listing tests check sorting and selection in one
// comparison. An entry without an id shows up as an empty string instead of being dropped, so it
// still breaks the comparison.
std::vector<std::string> ids(const json& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.value("id", ""));
    return out;
}

class SessionCommandTest : public SessionCommandsTest {
protected:
    // Rewrites a stored row directly, since the listings sort by these two times. The hash has to
    // change together with the directory: the project lookup selects by project_hash, so a row
    // with a new directory and its old hash would be found under the wrong project.
    void at(std::string_view id, std::int64_t created_at, std::int64_t updated_at, std::string_view directory = "/p") {
        world_.exec("UPDATE sessions SET created_at = $2, updated_at = $3, project_directory = $4, project_hash = $5 "
                    "WHERE id = $1",
                    {std::string(id), created_at, updated_at, std::string(directory),
                     utils::content::hash_string(std::string(directory))});
    }
    // Counts over everything the shell has recorded so far, not since the last call. A test that
    // expects a second request to announce nothing therefore checks that the total is still the
    // same.
    std::size_t session_updated_events() {
        std::size_t n = 0;
        for (const auto& e : shell_->emitted()) n += e.event == "session-updated" ? 1 : 0;
        return n;
    }
    // Puts the settings next to the session id in one flat argument object. A null value is copied
    // as an explicit null and not left out, which the validation cases use to send a model that is
    // present but null.
    json update(const std::string& id, json more) {
        json args = {{"sessionId", id}};
        for (auto& [k, v] : more.items()) args[k] = v;
        return args;
    }
};

TEST_F(SessionCommandTest, GetSessionAnswersNullForAnUnknownIdAndHidesAPairItCouldNotReconcile) {
    // A call yields a success flag and the answer. An unknown id is a success with null here,
    // unlike the settings update, which fails for the same id.
    EXPECT_EQ(call("get_session_command", {{"sessionId", "nope"}}), std::pair(true, json(nullptr)));

    // The complete pair is already marked reconciled, so loading must return it untouched:
    // revision 5 stays 5.
    codex_session("init", "gpt-5", "low", true, "full-access", 5);
    auto [loaded, init] = call("get_session_command", {{"sessionId", "init"}});
    ASSERT_TRUE(loaded) << init.dump();
    EXPECT_EQ(init["chatSettings"], chat_settings("gpt-5", "low", "full-access", 5));
    EXPECT_EQ(init["projectDirectory"], "/p");

    // Needing reconciliation, which fails: stored mode and revision, no model or effort.
    world_.link("legacy", "legacy", kProfileA, "t-legacy", std::nullopt, "unavailable");
    // The row holds a complete pair, gpt-5 with low, but the cleared flag marks it as not yet
    // reconciled. With the history unavailable the load cannot settle it, so it still succeeds but
    // answers null for both, and keeps read-only and revision 7.
    world_.exec("UPDATE sessions SET chat_model = 'gpt-5', chat_reasoning_effort = 'low', chat_access_mode = 'read-only', "
                "chat_settings_revision = 7, chat_settings_reconciled = 0 WHERE id = 'legacy'");
    // The capture starts before the first of the two loads and is taken after the second, so the
    // one text must hold a warning from each.
    platform::log::capture_start();
    auto [hidden, legacy] = call("get_session_command", {{"sessionId", "legacy"}});
    ASSERT_TRUE(hidden) << legacy.dump();
    EXPECT_EQ(legacy["chatSettings"], chat_settings(nullptr, nullptr, "read-only", 7));
    // Not needing it, but incomplete and not reconcilable either: as stored.
    world_.exec("UPDATE sessions SET chat_reasoning_effort = NULL, chat_settings_reconciled = 1 WHERE id = 'legacy'");
    auto [kept, partial] = call("get_session_command", {{"sessionId", "legacy"}});
    ASSERT_TRUE(kept) << partial.dump();
    // With the flag set to 1 the stored model is shown even though the effort is null. What hides
    // a pair is the pending reconciliation, not its being incomplete.
    EXPECT_EQ(partial["chatSettings"], chat_settings("gpt-5", nullptr, "read-only", 7));
    const std::string logged = platform::log::capture_take();
    const std::string warning =
        "WARN commands::project::sessions::lifecycle: Session 'legacy' chat settings could not be reconciled while "
        "loading the session: Validation error: Codex history for session 'legacy' is unavailable";
    EXPECT_NE(logged.find(warning), std::string::npos) << logged;
    // The second search starts one character after the first match, so a single warning cannot
    // satisfy both checks. If there was no match at all, npos + 1 wraps to 0 and this search fails
    // like the first.
    EXPECT_NE(logged.find(warning, logged.find(warning) + 1), std::string::npos) << "logged for both loads";

    // A session that reconciles comes back as stored afterwards.
    codex_session("fresh", std::nullopt, std::nullopt, false);
    auto [reconciled, fresh] = call("get_session_command", {{"sessionId", "fresh"}});
    ASSERT_TRUE(reconciled) << fresh.dump();
    // The session had no pair, so it receives the default of the Codex catalog: gpt-5 is the model
    // marked default and high is its default effort. The access mode is not part of the pair and
    // stays null.
    EXPECT_EQ(fresh["chatSettings"], chat_settings("gpt-5", "high", nullptr, 3));
}

TEST_F(SessionCommandTest, AllSessionsAreSummariesNewestFirstWithoutAnUnreadableRow) {
    EXPECT_EQ(call("get_all_sessions_command", json::object()), std::pair(true, json::array()));
    codex_session("old", "gpt-5", "low", true, "read-only", 4);
    codex_session("new", std::nullopt, std::nullopt, true);
    codex_session("tie-older", std::nullopt, std::nullopt, true);
    codex_session("broken", std::nullopt, std::nullopt, true);
    // The update time decides first, then the creation time. "new" and "tie-older" share 30, and
    // creation 1 beats 0, so "new" leads; "old" with 10 comes last.
    at("old", 1, 10);
    at("new", 1, 30);
    at("tie-older", 0, 30);
    // Text in a time column makes this one row unreadable. The listing must leave it out and still
    // return the others, and the log line with its id is the trace that remains of it.
    world_.exec("UPDATE sessions SET created_at = 'soon' WHERE id = 'broken'");
    // The description is filled in so that its absence from the summary shows that the field is
    // left out, not that it was merely empty.
    world_.exec("UPDATE sessions SET task_description = 'secret plan' WHERE id = 'old'");

    platform::log::capture_start();
    auto [listed, summaries] = call("get_all_sessions_command", json::object());
    ASSERT_TRUE(listed) << summaries.dump();
    EXPECT_EQ(ids(summaries), (std::vector<std::string>{"new", "tie-older", "old"}));
    EXPECT_EQ(summaries[2]["chatSettings"], chat_settings("gpt-5", "low", "read-only", 4));
    EXPECT_FALSE(summaries[2].contains("taskDescription"));
    EXPECT_FALSE(summaries[2].contains("videoAnalysisPrompt"));
    EXPECT_NE(platform::log::capture_take().find("Failed to process session with id 'broken'"), std::string::npos);
}

TEST_F(SessionCommandTest, AProjectsSessionsAreSelectedByTheHashOfItsIdentityForm) {
    // Whitespace counts as no directory, so the blank text gets the command's own validation
    // message. An absent argument is also refused, but there the test checks just the failure and
    // not its wording.
    EXPECT_EQ(call("get_sessions_for_project_command", {{"projectDirectory", " \t "}}),
              failed("VALIDATION_ERROR", "Validation error: projectDirectory is required"));
    EXPECT_FALSE(call("get_sessions_for_project_command", json::object()).first) << "a missing argument is refused";

    for (const char* id : {"a", "b", "other"}) codex_session(id, std::nullopt, std::nullopt, true);
    at("a", 1, 10, "/home/u/proj");
    at("b", 1, 20, "/home/u/proj");
    at("other", 1, 30, "/home/u/other");
    // The spaces around the path must be trimmed before it is hashed, or nothing would match.
    // "other" has the latest update of the three and would come first if the selection let it
    // through.
    auto [found, sessions] = call("get_sessions_for_project_command", {{"projectDirectory", "  /home/u/proj "}});
    ASSERT_TRUE(found) << sessions.dump();
    EXPECT_EQ(ids(sessions), (std::vector<std::string>{"b", "a"}));

    // A Windows-form directory matches regardless of letter case and slashes;
    // ties go to the later creation, then the smaller id.
    for (const char* id : {"w2", "w1", "w3", "w-other"}) codex_session(id, std::nullopt, std::nullopt, true);
    // The four rows were created with w2 before w1, so the expected order of those two cannot come
    // from insertion order.
    at("w1", 5, 50, "c:/work/proj");
    at("w2", 5, 50, "C:\\Work\\Proj\\");
    at("w3", 9, 50, "C:\\WORK\\PROJ");
    at("w-other", 9, 60, "C:\\Work\\Other");
    auto [windows, matched] = call("get_sessions_for_project_command", {{"projectDirectory", "C:\\Work\\Proj"}});
    ASSERT_TRUE(windows) << matched.dump();
    // The three matches share update time 50. w3 was created at 9 and leads; w1 and w2 were both
    // created at 5, so the id decides. w-other is the most recent with 60, but its directory
    // hashes differently.
    EXPECT_EQ(ids(matched), (std::vector<std::string>{"w3", "w1", "w2"}));
}

TEST_F(SessionCommandTest, TheDirectoryBroadcastEmitsOnlyTheRelayEventAsReceived) {
    // Setting up the fixture may already have emitted something, so the checks look at what comes
    // after this count. Requiring exactly two more also rules out a further event beside the relay
    // one.
    const auto before = shell_->emitted().size();
    EXPECT_EQ(call("broadcast_project_directory_changed_command", {{"projectDirectory", " /p "}}),
              std::pair(true, json(nullptr)));
    EXPECT_EQ(call("broadcast_project_directory_changed_command", {{"projectDirectory", ""}}),
              std::pair(true, json(nullptr)));
    const auto emitted = shell_->emitted();
    ASSERT_EQ(emitted.size(), before + 2);
    for (std::size_t i = before; i < emitted.size(); ++i) {
        EXPECT_EQ(emitted[i].event, "device-link-event");
        EXPECT_EQ(emitted[i].label, "");
    }
    // The payload is parsed before comparing, so the order of its keys does not matter. The spaces
    // in the directory must survive: the broadcast passes the text on, while the project lookup
    // trims it.
    EXPECT_EQ(json::parse(emitted[before].payload_json),
              (json{{"type", "project-directory-updated"}, {"payload", {{"projectDirectory", " /p "}}}, {"relayOrigin", "local"}}));
    // An empty directory is broadcast too, whereas the session lookup refuses a blank one.
    EXPECT_EQ(json::parse(emitted[before + 1].payload_json)["payload"], (json{{"projectDirectory", ""}}));

    // The failure is set for the empty label because that is the label the broadcast emits with,
    // as checked above. The refusal then comes back as a plain string, not as an object with a
    // code and a message.
    shell_->fail_emits_to("", AppError::shell_error("window gone"));
    auto [ok, refused] = call("broadcast_project_directory_changed_command", {{"projectDirectory", "/p"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(refused, json("emit failed: Desktop shell error: window gone"));
    shell_->fail_emits_to("", std::nullopt);
}

TEST_F(SessionCommandTest, TheUpdateValidatesInOrderBeforeAnythingIsRead) {
    // The early cases carry several faults at once, and the message shows which check runs first.
    // The first has a blank model, a blank effort and a negative revision, and must name the
    // model; the third has a bad mode and a negative revision, and must name the revision. An
    // effort without a model is refused even beside a valid mode, and a null model counts as none.
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {{{"model", "  "}, {"reasoningEffort", " "}, {"expectedRevision", -1}}, "model must not be blank"},
        {{{"model", "gpt-5"}, {"reasoningEffort", " "}, {"expectedRevision", -1}}, "reasoningEffort must not be blank"},
        {{{"model", "gpt-5"}, {"accessMode", "bogus"}, {"expectedRevision", -1}}, "expectedRevision must not be negative"},
        {{{"accessMode", "Read-only"}, {"expectedRevision", 0}},
         "Invalid access mode 'Read-only'. Expected unrestricted, full-access, full-auto, or read-only"},
        {{{"reasoningEffort", "low"}, {"accessMode", "read-only"}, {"expectedRevision", 0}},
         "Provide a model with optional reasoning, an access mode, or both"},
        {{{"model", nullptr}, {"expectedRevision", 0}}, "Provide a model with optional reasoning, an access mode, or both"},
    };
    // The session "nope" does not exist, so a validation message instead of a not-found error
    // shows that the arguments are checked before the session is looked up.
    for (const auto& c : cases) {
        EXPECT_EQ(call("update_session_chat_settings_command", update("nope", c.args)),
                  failed("VALIDATION_ERROR", "Validation error: " + c.message))
            << c.args.dump();
    }
    // An unknown session: with a model the model list refuses it first.
    EXPECT_EQ(call("update_session_chat_settings_command", update("nope", {{"model", "gpt-5"}, {"expectedRevision", 0}})),
              failed("VALIDATION_ERROR", "Validation error: The chat session does not exist."));
    // With an access mode alone no model has to be checked, so the missing session is reported by
    // its id as not found, under a different code than above.
    EXPECT_EQ(call("update_session_chat_settings_command",
                   update("nope", {{"accessMode", "read-only"}, {"expectedRevision", 0}})),
              failed("NOT_FOUND_ERROR", "Not found: Session not found: nope"));
    // None of the refused updates may reach the agent for its models or announce a changed
    // session.
    EXPECT_TRUE(requests(kProfileA, "model/list").empty());
    EXPECT_EQ(session_updated_events(), 0u);
}

TEST_F(SessionCommandTest, AModelIsWrittenOnceAtItsRevisionAndRemembered) {
    codex_session("s", "o3", "medium", true, "read-only", 2);
    // The model is trimmed before it is looked up. No effort is given, so the catalog supplies
    // high, and not the medium stored for o3. The expected revision 2 matches the stored one, so
    // the write goes through and leaves 3; the access mode stays read-only.
    auto [updated, session] = call("update_session_chat_settings_command",
                                   update("s", {{"model", " gpt-5 "}, {"expectedRevision", 2}}));
    ASSERT_TRUE(updated) << session.dump();
    EXPECT_EQ(session["chatSettings"], chat_settings("gpt-5", "high", "read-only", 3)) << "the model's default effort";
    EXPECT_GT(session["updatedAt"].get<std::int64_t>(), 1000);
    // The remembered pair is kept per Codex profile and compared as stored text, so key order and
    // spacing count. It holds the trimmed model and the resolved effort, not what the request
    // said.
    EXPECT_EQ(world_.setting(fmt::format("chat.last_used_pair.{}", kProfileA)), R"({"model":"gpt-5","reasoningEffort":"high"})");
    EXPECT_EQ(session_updated_events(), 1u);

    // The same request again: the revision moved on.
    EXPECT_EQ(call("update_session_chat_settings_command", update("s", {{"model", " gpt-5 "}, {"expectedRevision", 2}})),
              failed("CONFLICT", "Conflict: Session chat settings changed at revision 3"));
    // A stale revision remembers and announces nothing.
    EXPECT_EQ(call("update_session_chat_settings_command",
                   update("s", {{"model", "o3"}, {"reasoningEffort", "medium"}, {"expectedRevision", 1}})),
              failed("CONFLICT", "Conflict: Session chat settings changed at revision 3"));
    EXPECT_EQ(world_.setting(fmt::format("chat.last_used_pair.{}", kProfileA)), R"({"model":"gpt-5","reasoningEffort":"high"})");
    EXPECT_EQ(session_updated_events(), 1u);
    EXPECT_EQ(stored("s"), "gpt-5/high rev 3 reconciled 1");

    // An effort the model does not offer is the catalog's text.
    EXPECT_EQ(call("update_session_chat_settings_command",
                   update("s", {{"model", "gpt-5"}, {"reasoningEffort", "max"}, {"expectedRevision", 3}})),
              failed("VALIDATION_ERROR", "Validation error: Reasoning effort 'max' is unavailable for model 'gpt-5'"));

    // A Claude session remembers under Claude, and the writing ends a pending reconciliation.
    claude_session("c");
    // The key for a Claude session ends in the agent's name, where a Codex session uses the
    // profile id.
    auto [claude_updated, claude] = call("update_session_chat_settings_command",
                                         update("c", {{"model", "sonnet"}, {"reasoningEffort", "low"}, {"expectedRevision", 2}}));
    ASSERT_TRUE(claude_updated) << claude.dump();
    EXPECT_EQ(stored("c"), "sonnet/low rev 3 reconciled 1");
    EXPECT_EQ(world_.setting("chat.last_used_pair.claude"), R"({"model":"sonnet","reasoningEffort":"low"})");

    // No Codex profile selected: the change is stored, no pair remembered.
    ASSERT_TRUE(world_.settings()->delete_setting("agent.chat.codex_profile_id"));
    // The pair remembered earlier is removed as well. Otherwise its old value would still be there
    // after the update, and the final check could not tell an old pair from one just written.
    ASSERT_TRUE(world_.settings()->delete_setting(fmt::format("chat.last_used_pair.{}", kProfileA)));
    auto [unremembered, again] = call("update_session_chat_settings_command",
                                      update("s", {{"model", "o3"}, {"expectedRevision", 3}}));
    ASSERT_TRUE(unremembered) << again.dump();
    // The refused requests in between did not use up a revision: the session was still at 3, so
    // this write makes it 4. o3 gets its own default, medium.
    EXPECT_EQ(stored("s"), "o3/medium rev 4 reconciled 1");
    EXPECT_EQ(world_.setting(fmt::format("chat.last_used_pair.{}", kProfileA)), std::nullopt);
}

TEST_F(SessionCommandTest, AnAccessModeAloneRaisesTheRevisionAndBecomesTheAgentsChoice) {
    // Starts with no pair and the flag cleared, so the test can see whether a change of mode alone
    // settles the pair. It must not: model and effort stay null and the flag stays 0, while the
    // revision goes from 0 to 1.
    codex_session("s", std::nullopt, std::nullopt, false, "read-only", 0);
    auto [updated, session] = call("update_session_chat_settings_command",
                                   update("s", {{"accessMode", "full-access"}, {"expectedRevision", 0}}));
    ASSERT_TRUE(updated) << session.dump();
    EXPECT_EQ(session["chatSettings"], chat_settings(nullptr, nullptr, "full-access", 1));
    EXPECT_EQ(stored("s"), "null/null rev 1 reconciled 0") << "the reconciled flag is left as it was";
    EXPECT_TRUE(requests(kProfileA, "model/list").empty()) << "no catalog is read";
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "codex"}}), std::pair(true, json("full-access")));
    // The change came from a Codex session, so the answer for Claude is still full-auto, the mode
    // given when nothing else decides.
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "claude"}}), std::pair(true, json("full-auto")));
}

TEST_F(SessionCommandTest, TheNewSessionAccessModeIsChosenPerAgent) {
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "codex"}}), std::pair(true, json("full-auto")));
    // No mode has been set by command for Codex, so the new answer comes from this session's own
    // mode. The check of the stored setting further down confirms that nothing was saved for it.
    codex_session("s", std::nullopt, std::nullopt, true, "read-only");
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "codex"}}), std::pair(true, json("read-only")));

    EXPECT_EQ(call("set_new_session_access_mode_command", {{"agent", "claude"}, {"accessMode", "unrestricted"}}),
              std::pair(true, json(nullptr)));
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "claude"}}), std::pair(true, json("unrestricted")));
    // The choice made for Claude must not reach Codex, which still follows its session.
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "codex"}}), std::pair(true, json("read-only")));

    // Arguments outside the two agents or the four modes are refused by decoding.
    EXPECT_FALSE(call("set_new_session_access_mode_command", {{"agent", "gemini"}, {"accessMode", "read-only"}}).first);
    EXPECT_FALSE(call("set_new_session_access_mode_command", {{"agent", "codex"}, {"accessMode", "all"}}).first);
    EXPECT_FALSE(call("get_new_session_access_mode_command", json::object()).first);
    // Neither the refused set commands nor the earlier reads may leave a stored choice for Codex.
    EXPECT_EQ(world_.setting("chat.chosen_access_mode.codex"), std::nullopt);

    // A stored value that is not a wire name fails rather than falling back.
    ASSERT_TRUE(world_.settings()->set_setting("chat.chosen_access_mode.codex", "everything"));
    EXPECT_EQ(call("get_new_session_access_mode_command", {{"agent", "codex"}}),
              failed("DATABASE_ERROR", "Database error: Invalid access mode 'everything'. Expected unrestricted, "
                                       "full-access, full-auto, or read-only"));
}

TEST_F(SessionCommandTest, TheChatModelsOfACodexAndAClaudeSession) {
    // Builds a complete catalog entry, so the lists below are compared field by field and in the
    // order the agent offers them.
    const auto model = [](const char* name, std::vector<std::string> efforts, const char* fallback, bool is_default) {
        return json{{"model", name},
                    {"supportedReasoningEfforts", std::move(efforts)},
                    {"defaultReasoningEffort", fallback},
                    {"isDefault", is_default}};
    };
    codex_session("codex", std::nullopt, std::nullopt, true);
    EXPECT_EQ(call("list_chat_models", {{"appSessionId", "codex"}}),
              std::pair(true, json::array({model("gpt-5", {"low", "high"}, "high", true),
                                           model("o3", {"medium"}, "medium", false)})));
    claude_session("claude");
    // No Claude model is marked default, unlike gpt-5 in the Codex list. Code that picks a default
    // therefore cannot count on finding a marked entry.
    EXPECT_EQ(call("list_chat_models", {{"appSessionId", "claude"}}),
              std::pair(true, json::array({model("sonnet", {"low", "high"}, "high", false),
                                           model("opus", {"low", "max"}, "low", false)})));
    EXPECT_EQ(call("list_chat_models", {{"appSessionId", "nope"}}),
              failed("VALIDATION_ERROR", "Validation error: The chat session does not exist."));
}

TEST_F(SessionCommandTest, AnOutboxSubmissionReconcilesTheSessionThroughTheSessionCommands) {
    codex_session("s", std::nullopt, std::nullopt, false);
    // The drains the submission wakes find their lanes busy and change nothing.
    std::vector<std::optional<chat::outbox::storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes;
    // Both lanes are taken before the submission and the guards stay in the vector until the test
    // ends. A drain that got its lane could work on the queued message while the checks below read
    // the session.
    for (auto lane : {chat::outbox::storage::drain_state::kNormalLane, chat::outbox::storage::drain_state::kSteerLane}) {
        lanes.push_back(chat::outbox::storage::drain_state::try_start_lane("s", lane));
    }
    // The request carries no expected settings and no access mode, so the pair found on the
    // session afterwards cannot have come from the caller.
    const json request = {{"queueId", "q-1"},         {"operationId", "op-1"},   {"sessionId", "s"},
                          {"threadId", nullptr},      {"userText", "Hello"},     {"promptText", "Hello"},
                          {"attachments", json::array()}, {"expectedChatSettings", nullptr},
                          {"speedMode", "standard"},  {"accessMode", nullptr},   {"createdAt", 5},
                          {"updatedAt", 5},           {"intent", "automatic"},   {"sendMode", "queue"},
                          {"expectedActiveRunId", nullptr}, {"source", "composer"}};
    auto [submitted, answer] = call("chat_outbox_submit_command", {{"request", request}});
    ASSERT_TRUE(submitted) << answer.dump();
    EXPECT_EQ(answer["receipt"], (json{{"queueId", "q-1"}, {"operationId", "op-1"}}));
    EXPECT_EQ(stored("s"), "gpt-5/high rev 3 reconciled 1");
    // One submission must ask the agent for its models exactly once, although it both reconciles
    // the session and queues the message.
    EXPECT_EQ(requests(kProfileA, "model/list").size(), 1u);
    EXPECT_TRUE(chat_settings_authority_lock().try_lock().has_value()) << "the submission gave the authority back";

    // A session that cannot be reconciled is not queued.
    world_.link("legacy", "legacy", kProfileA, "t-legacy", std::nullopt, "unavailable");
    // The copy gets its own queue and operation ids, so the refusal cannot be taken for a repeat
    // of the first submission. What is left to refuse is the session, whose history is
    // unavailable.
    auto refused = request;
    refused["sessionId"] = "legacy";
    refused["queueId"] = "q-2";
    refused["operationId"] = "op-2";
    auto [queued, error] = call("chat_outbox_submit_command", {{"request", refused}});
    EXPECT_FALSE(queued);
    // The load of such a session in the first test succeeds and logs this error as a warning; here
    // the same error fails the command.
    EXPECT_EQ(error["message"], "Validation error: Codex history for session 'legacy' is unavailable because its legacy "
                                "storage is outside Tovalo");
}

} // namespace
} // namespace tovalo::commands::project::sessions
