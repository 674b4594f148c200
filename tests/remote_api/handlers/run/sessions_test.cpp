// The agents' own conversations, the agent threads of sessions, the context
// usage and the link preview, through the remote API's entry.
#include "chat/contracts/models/agent_threads.hpp"
#include "chat/contracts/models/conversations.hpp"
#include "run_fixture.hpp"

namespace tovalo::remote_api::handlers::run::testing {
namespace {

using chat::contracts::models::AgentThread;
using chat::contracts::models::ExistingConversation;

class Conversations : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        // script_agents() needs the app handle of the base setup, so it must not run after a fatal
        // failure there.
        if (HasFatalFailure()) return;
        script_agents();
    }
};

TEST_F(Conversations, WithoutAFolderOnlyTheConversationsOfKnownProjectsAreListed) {
    // The agent lists every folder's conversations when it is named none:
    // those the command-line and editor clients started in folders the
    // desktop never knew too.
    const auto unknown_folder = dir_.path() / "unknown";
    // The folder really exists, so its conversation can be left out only because no session of the
    // desktop has it as a project.
    std::filesystem::create_directories(unknown_folder);
    // Fills only the fields the filter and the answer are checked by; the others keep their
    // defaults.
    const auto conversation_in = [&](std::string id, std::string folder) {
        ExistingConversation conversation;
        conversation.agent = runtime::ChatAgent::Codex;
        conversation.conversation_id = std::move(id);
        conversation.project_directory = std::move(folder);
        return conversation;
    };
    // Folders are compared as normalized paths: the trailing slash of "other" and the
    // "/../project" of "dotted" both lead to known projects. The parent of a known project is not
    // itself known, and an empty folder matches none.
    agents_->conversations = chat::contracts::models::ExistingConversationList{
        {conversation_in("known", dir()), conversation_in("stranger", unknown_folder.string()),
         conversation_in("etc", "/etc"), conversation_in("other", other_project_.string() + "/"),
         conversation_in("no-folder", ""), conversation_in("parent", dir_.path().string()),
         conversation_in("dotted", dir() + "/../project")},
        "next-1"};

    // The blank directory is treated like a missing one, so the request falls under the rule for
    // unnamed folders and is not refused.
    const auto listed = ask("run.chatExistingSessions", {{"agent", "codex"}, {"projectDirectory", "  "}});
    // A refusal has no "sessions" member; stopping here prints it instead of failing on the loop
    // below.
    ASSERT_TRUE(listed.contains("sessions")) << listed.dump();
    std::vector<std::string> ids;
    for (const auto& conversation : listed["sessions"]) ids.push_back(conversation["conversationId"]);
    // The kept conversations stay in the agent's order.
    EXPECT_EQ(ids, (std::vector<std::string>{"known", "other", "dotted"}));
    // The page goes on where the agent's did, even when none of it is shown.
    EXPECT_EQ(listed["nextCursor"], "next-1");
    agents_->conversations = chat::contracts::models::ExistingConversationList{
        {conversation_in("stranger", unknown_folder.string())}, "next-2"};
    // The same request by position: agent, project directory, page size, cursor. The null
    // directory again means that none was named.
    EXPECT_EQ(ask("run.chatExistingSessions", json::array({"codex", nullptr, 25, "next-1"})),
              (json{{"sessions", json::array()}, {"nextCursor", "next-2"}}));

    // A named known folder is the agent's filter; the page size and cursor go as they came.
    agents_->conversations = chat::contracts::models::ExistingConversationList{{conversation_in("known", dir())}, std::nullopt};
    // Refusals carry a "code", so its absence is the check for success. The padded directory is
    // trimmed on its way to the agent, while the cursor keeps its spaces.
    EXPECT_FALSE(ask("run.chatExistingSessions",
                     {{"agent", "claude"}, {"projectDirectory", " " + dir() + " "}, {"pageSize", 101}, {"cursor", " c "}})
                     .contains("code"));
    // The three listings so far, in order. The blank and the null directory both reached the agent
    // as no directory, and a page size of 101 went through unchanged because the listing sets no
    // bound of its own here.
    const std::vector<AgentCall> expected = {
        {"list codex", {}, std::nullopt, 0, "(none)", {}, false, std::nullopt, std::nullopt},
        {"list codex", {}, std::nullopt, 0, "next-1", {}, false, std::nullopt, 25},
        {"list claude", {}, std::nullopt, 0, " c ", {}, false, dir(), 101},
    };
    EXPECT_EQ(agents_->take_calls(), expected);

    // The listing's own failure, converted.
    agents_->conversations = Err(AppError::validation_error("A project directory is required for Claude."));
    // A validation error of the agent's side becomes code -32004 with its kind in front of the
    // text, unlike the -32602 of refused parameters.
    EXPECT_EQ(ask("run.chatExistingSessions", {{"agent", "claude"}}),
              refusal(-32004, "Validation error: A project directory is required for Claude."));
    // An unknown agent fails while the parameters are read, so it does not get as far as the
    // scripted failure, which is still in place.
    const auto bad_agent = ask("run.chatExistingSessions", {{"agent", "gemini"}});
    EXPECT_EQ(bad_agent["code"], -32602) << bad_agent.dump();
    EXPECT_TRUE(bad_agent["message"].get<std::string>().starts_with("Invalid run.chatExistingSessions params: "));
}

TEST_F(Conversations, APreviewChecksItsIdAndPageSizeBeforeTheAgentIsAsked) {
    // A valid request that each case changes in one member. The spaces around the id are
    // deliberate: the agent must be given "conv-1".
    const json preview{{"agent", "claude"}, {"projectDirectory", dir()}, {"conversationId", " conv-1 "}, {"pageSize", 20}};
    const auto with = [&](const std::string& key, json value) {
        // Works on a copy, so one case does not carry over into the next.
        json p = preview;
        p[key] = std::move(value);
        return p;
    };
    struct Case {
        json params;
        json expected;
    };
    // The page size passes two bounds with different codes: 0 and 641 fall outside 1 to 640 and
    // get -32602, while 101 passes that check and is refused by the narrower 1 to 100 with -32004.
    const std::vector<Case> cases = {
        {with("extra", 1), refusal(-32602, "Invalid run.chatPreviewExistingSession params: unknown field `extra`, expected "
                                           "one of `agent`, `projectDirectory`, `conversationId`, `pageSize`")},
        {with("conversationId", "   "), refusal(-32602, "Missing param: conversationId")},
        {with("pageSize", 0), refusal(-32602, "pageSize must be between 1 and 640")},
        {with("pageSize", 641), refusal(-32602, "pageSize must be between 1 and 640")},
        {with("pageSize", 101), refusal(-32004, "Validation error: pageSize must be between 1 and 100")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("run.chatPreviewExistingSession", c.params), c.expected) << c.params.dump();
    // Also empties the log, so the list checked at the end holds the successful preview alone.
    EXPECT_TRUE(agents_->take_calls().empty());

    // No size bound: a preview answers however large its page is.
    ChatLoadResult large;
    // The token by itself is 10 bytes over the response limit, so the whole answer is certainly
    // larger than the limit.
    large.boundary_token = std::string(kMaxChatResponseBytes + 10, 'p');
    agents_->preview = large;
    // call() and not ask(), to look at the error and the result separately.
    const auto answered = call("run.chatPreviewExistingSession", preview);
    ASSERT_FALSE(answered.error) << answered.error->message;
    // The full length has to come back: a shortened token would mean that a limit was applied
    // after all.
    EXPECT_EQ(answered.result->at("boundaryToken").get_ref<const std::string&>().size(), kMaxChatResponseBytes + 10);
    const std::vector<AgentCall> expected = {{"preview claude", "conv-1", std::nullopt, 20, {}, {}, false, dir(), {}}};
    EXPECT_EQ(agents_->take_calls(), expected);
}

TEST_F(Conversations, APreviewNamesTheKnownProjectItsConversationBelongsTo) {
    // The agent checks that the conversation's own folder is the one named:
    // without a folder any thread of any folder would be shown by its id.
    for (const json& folder : {json(nullptr), json("  ")}) {
        // Both agents with both forms of a missing folder, four requests in all, because the rule
        // must not depend on the agent.
        for (const char* agent : {"codex", "claude"}) {
            json params{{"agent", agent}, {"conversationId", "thread-1"}, {"pageSize", 20}};
            // The null folder stands for leaving the member out altogether; the blank one is sent
            // as it is.
            if (!folder.is_null()) params["projectDirectory"] = folder;
            EXPECT_EQ(ask("run.chatPreviewExistingSession", params), refusal(-32602, "Missing param: projectDirectory"))
                << params.dump();
        }
    }
    EXPECT_TRUE(agents_->take_calls().empty());
    // The same conversation with a known folder is answered, so the refusals above came from the
    // folder and not from the id.
    EXPECT_FALSE(ask("run.chatPreviewExistingSession",
                     {{"agent", "codex"}, {"projectDirectory", dir()}, {"conversationId", "thread-1"}, {"pageSize", 20}})
                     .contains("code"));
    const std::vector<AgentCall> expected = {{"preview codex", "thread-1", std::nullopt, 20, {}, {}, false, dir(), {}}};
    EXPECT_EQ(agents_->take_calls(), expected);
}

TEST_F(Conversations, ConversationsAreReadOnlyInProjectsTheDesktopKnows) {
    // Plain successes are scripted, so any refusal below comes from the check of the folder and
    // not from the agent.
    agents_->conversations = chat::contracts::models::ExistingConversationList{{}, std::nullopt};
    agents_->preview = ChatLoadResult{};
    const auto unknown_folder = dir_.path() / "unknown";
    // Created on disk to show that a folder's existence does not make it a known project.
    std::filesystem::create_directories(unknown_folder);
    // Both reads must give this same refusal for every folder below, so they hold to one rule.
    const json unknown = refusal(-32602, "projectDirectory is not a known Tovalo project");
    for (const std::string& folder : {std::string("/etc"), std::string("/proc/self"), unknown_folder.string()}) {
        EXPECT_EQ(ask("run.chatExistingSessions", {{"agent", "claude"}, {"projectDirectory", folder}}), unknown) << folder;
        EXPECT_EQ(ask("run.chatPreviewExistingSession",
                      {{"agent", "claude"}, {"projectDirectory", folder}, {"conversationId", "c"}, {"pageSize", 20}}),
                  unknown)
            << folder;
    }
    // The folder is checked first: the agent does not even hear of an unknown one.
    EXPECT_TRUE(agents_->take_calls().empty());

    // A known project named with a trailing separator is that project, for
    // the reads and for the sessions that must belong to it.
    EXPECT_FALSE(ask("run.chatExistingSessions", {{"agent", "claude"}, {"projectDirectory", dir() + "/"}}).contains("code"));
    EXPECT_FALSE(ask("run.chatPreviewExistingSession",
                     {{"agent", "claude"}, {"projectDirectory", dir() + "/."}, {"conversationId", "c"}, {"pageSize", 20}})
                     .contains("code"));
    // "/" and "/." at the end are gone from the recorded calls; the agent is given the project's
    // path in its known form.
    const std::vector<AgentCall> expected = {
        {"list claude", {}, std::nullopt, 0, "(none)", {}, false, dir(), std::nullopt},
        {"preview claude", "c", std::nullopt, 20, {}, {}, false, dir(), {}},
    };
    EXPECT_EQ(agents_->take_calls(), expected);
    // Success is an array here, while a refusal is an object.
    EXPECT_TRUE(ask("run.chatAgentThreads", {{"appSessionIds", {s1_}}, {"projectDirectory", dir() + "/"}}).is_array());
}

TEST_F(Conversations, AgentThreadsAreListedOncePerSessionAfterEverySessionIsChecked) {
    AgentThread child;
    child.thread_id = "child-1";
    child.parent_thread_id = "root";
    child.title = "Child";
    // Only s1_ has threads; any other session gets the empty listing that the scripted agent falls
    // back to.
    agents_->listings[s1_] = {{child}, {}};
    // Takes the ids as json so that cases can pass an empty array or blank entries.
    const auto threads = [&](json ids, std::string directory) {
        return ask("run.chatAgentThreads", {{"appSessionIds", std::move(ids)}, {"projectDirectory", std::move(directory)}});
    };
    struct Case {
        json ids;
        std::string directory;
        json expected;
    };
    // A row of the scoped id alone proves nothing: the base session must exist.
    add_session("orphan::skills-agent", project_);
    // The first case is wrong in both parameters and shows the order: the directory is checked
    // before the ids. In the later mixed cases the valid s1_ comes first, so listing sessions
    // while checking them would leave a call behind.
    const std::vector<Case> cases = {
        {json::array(), "  ", refusal(-32602, "Missing param: projectDirectory")},
        {json::array({"orphan::skills-agent"}), dir(), refusal(-32602, "Unknown appSessionId: orphan::skills-agent")},
        {json::array(), dir(), refusal(-32602, "At least one appSessionId is required")},
        {json::array({s1_, "  "}), dir(), refusal(-32602, "sessionId cannot be blank")},
        {json::array({s1_, " ghost::skills-agent "}), dir(), refusal(-32602, "Unknown appSessionId: ghost::skills-agent")},
        {json::array({s1_, elsewhere_}), dir(),
         refusal(-32602, "Session '" + elsewhere_ + "' does not belong to projectDirectory '" + dir() + "'")},
    };
    for (const auto& c : cases) EXPECT_EQ(threads(c.ids, c.directory), c.expected) << c.ids.dump();
    // Besides proving that, this empties the log for the successful request below.
    EXPECT_TRUE(agents_->take_calls().empty()) << "nothing is listed before every session passed";
    const auto extra = ask("run.chatAgentThreads", {{"appSessionIds", {s1_}}, {"projectDirectory", dir()}, {"x", 1}});
    EXPECT_EQ(extra, refusal(-32602, "Invalid run.chatAgentThreads params: unknown field `x`, expected `appSessionIds` or "
                                     "`projectDirectory`"));

    // The scoped id has no row of its own; its base session is enough.
    const std::string scoped = s2_ + "::skills-agent";
    // s1_ is named twice, once with spaces around it. Ids are trimmed before duplicates are
    // dropped, so three entries make two sessions, in the order they first appear.
    const auto listed = threads(json::array({s1_, " " + s1_ + " ", scoped}), " " + dir() + " ");
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    // Fatal, because the lines below index into both entries.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["appSessionId"], s1_);
    EXPECT_EQ(listed[0]["threads"][0]["threadId"], "child-1");
    // A session without threads keeps its entry, with an empty list.
    EXPECT_EQ(listed[1], (json{{"appSessionId", scoped}, {"threads", json::array()}}));
    std::vector<std::string> asked;
    for (const auto& c : agents_->take_calls()) asked.push_back(c.session);
    // The agent is asked with the full scoped id, although only its base session was looked up,
    // and just once for the repeated s1_.
    EXPECT_EQ(asked, (std::vector<std::string>{s1_, scoped}));
}

// Uses the plain fixture: the answer comes from the database, so no agent is scripted.
TEST_F(RunNamespaceTest, ContextUsageIsTheStoredOverviewOrNull) {
    // The insert names no columns, so it depends on the table's column order: the session id, the
    // overview as JSON text, and a number.
    exec("INSERT INTO chat_context_usage VALUES (?, ?, 5)",
         {s1_, std::string(R"({"agent":"claude","model":"opus","usedTokens":10,"windowTokens":200,"autoCompactTokens":150,)"
                           R"("rows":[{"label":"Messages","tokens":10,"kind":"used"}],"groups":[],"measuredAt":5})")});
    // The id is trimmed before the lookup, or the stored row would not be found.
    const auto stored = ask("run.chatContextUsage", {{"appSessionId", " " + s1_ + " "}});
    ASSERT_TRUE(stored.contains("contextUsage")) << stored.dump();
    EXPECT_EQ(stored["contextUsage"]["usedTokens"], 10) << stored.dump();
    // Nothing comes with the overview: the answer has this one member whether it is set or null.
    EXPECT_EQ(stored.size(), 1u);
    // A known session without an overview and a session that does not exist get the same null;
    // this method does not refuse unknown ids.
    EXPECT_EQ(ask("run.chatContextUsage", {{"appSessionId", s2_}}), (json{{"contextUsage", nullptr}}));
    EXPECT_EQ(ask("run.chatContextUsage", {{"appSessionId", "ghost"}}), (json{{"contextUsage", nullptr}}));
    EXPECT_EQ(ask("run.chatContextUsage", {{"appSessionId", " "}}), refusal(-32602, "Missing param: appSessionId"));
    // The id goes by a single name here: `sessionId` is refused even when `appSessionId` is given
    // with it.
    EXPECT_EQ(ask("run.chatContextUsage", {{"appSessionId", s1_}, {"sessionId", s1_}}),
              refusal(-32602, "Invalid run.chatContextUsage params: unknown field `sessionId`, expected `appSessionId`"));
}

// Every case ends in a refusal, so the test needs neither a scripted fetch nor a reachable page.
TEST_F(RunNamespaceTest, TheLinkPreviewRefusesWhatTheGuardedFetchRefuses) {
    struct Case {
        json params;
        json expected;
    };
    // Two kinds of refusal: -32602 for the parameters themselves, and -32004 for a URL the fetch
    // will not take. The local hosts cover a loopback address with a port, a host name, a private
    // range and IPv6; the last case is about the scheme.
    const std::vector<Case> cases = {
        {{{"url", "   "}}, refusal(-32602, "Missing param: url")},
        {{{"url", "https://site.test/"}, {"extra", 1}},
         refusal(-32602, "Invalid run.chatFetchWebPageMarkdownPreview params: unknown field `extra`, expected `url`")},
        // A phone reaches no further than the desktop's own links do.
        {{{"url", " http://127.0.0.1:8080/admin "}}, refusal(-32004, "Invalid argument: Local network hosts cannot be previewed.")},
        {{{"url", "http://localhost/"}}, refusal(-32004, "Invalid argument: Local network hosts cannot be previewed.")},
        {{{"url", "http://192.168.1.1/"}}, refusal(-32004, "Invalid argument: Local network hosts cannot be previewed.")},
        {{{"url", "http://[::1]/"}}, refusal(-32004, "Invalid argument: Local network hosts cannot be previewed.")},
        {{{"url", "file:///etc/passwd"}}, refusal(-32004, "Invalid argument: Only http and https URLs can be previewed.")},
    };
    // The padded loopback URL gets the answer for local hosts and not one for a malformed URL, so
    // spaces around a URL do not hide its host from the check.
    for (const auto& c : cases) EXPECT_EQ(ask("run.chatFetchWebPageMarkdownPreview", c.params), c.expected) << c.params.dump();
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
