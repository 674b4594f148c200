// Completing the links of inter-agent messages: with a client on the scripted
// fake app-server and a real settings database, and live, through the
// session's own lease.
#include "agents/codex/child_threads/message_links.hpp"

#include "agents/codex/auth/service.hpp"
#include "agents/codex/child_threads/child_threads_fixture.hpp"
#include "agents/codex/child_threads/live_links.hpp"
#include "agents/codex/child_threads/message_entries.hpp"
#include "agents/codex/session/mapping.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::agents::codex::child_threads {
namespace {

using namespace testing_support;
using app_server::testing_support::rule;
using chat::contracts::ChatInterAgentLink;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineInterAgentMessage;
using platform::async::Task;
using session::mapping::CodexSessionMappingResolution;

// Checks how inter-agent messages get their links along two routes. complete_links is given a
// client on a scripted app-server, so tests can match and count its requests, while
// complete_live_links has to find a runtime itself and meets an auth service that refuses. Both
// work with the fixture's settings database, and the links are read back from the entries
// afterwards. The scripted services record their calls, because much of what is tested is that
// nothing is asked without need.
class LinksMapping final : public session::mapping::CodexSessionMappingService {
public:
    Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, std::string id) override {
        asked.push_back(id);
        co_return mapping;
    }
    Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, CodexSessionMappingResolution) override {
        co_return Err(AppError::internal_error("unexpected validation"));
    }
    std::vector<std::string> asked;
    Result<CodexSessionMappingResolution> mapping = CodexSessionMappingResolution{};
};

// Refuses every session's runtime and records who asked, so an entry in the list means that the
// live route tried to get a lease.
class LinksAuth final : public auth::CodexAuthService {
public:
    Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(std::shared_ptr<platform::shell::AppHandle>) override {
        co_return std::optional<std::string>{};
    }
    Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        std::shared_ptr<platform::shell::AppHandle>, std::optional<std::string> session_id) override {
        // A missing session id is recorded as "(none)", which keeps it apart from an empty one.
        asked.push_back(session_id.value_or("(none)"));
        co_return Err(AppError::validation_error("no runtime for this session"));
    }
    std::vector<std::string> asked;
};

ChatTimelineEntry root_message(std::int64_t at) { return message_entry(ChatMessagePeer{ChatMessagePeer::Codex{}}, at); }
ChatTimelineEntry agent_message(std::string path, std::int64_t at, std::optional<ChatInterAgentLink> link = {}) {
    return message_entry(agent_peer(std::move(path)), at, std::move(link));
}
// The link expected on a root message carries that message's own timestamp, so root_message(5)
// pairs with root_link(5).
ChatInterAgentLink root_link(std::int64_t at) { return ChatInterAgentLink{ChatInterAgentLink::BeforeInCurrentThread{at}}; }
// The link expected on an agent message: its own timestamp and the id of the thread that its path
// resolved to.
ChatInterAgentLink thread_link(std::int64_t at, std::string id) {
    return ChatInterAgentLink{ChatInterAgentLink::AfterInThread{at, std::move(id)}};
}

class CodexMessageLinksTest : public ChildThreadsTest {
protected:
    void SetUp() override {
        ChildThreadsTest::SetUp();
        app->manage<db_utils::SettingsRepository>(settings_);
        app->manage<session::mapping::CodexSessionMappingService>(mapping);
        insert_session_row("s1");
        insert_session_row("s1::skills-agent");
        // Both links belong to base session s1. links-root is the mapped thread, which leaves
        // linked-b as the only possible history source.
        link("s1", "s1", "links-root", "/abs/root.jsonl");
        link("s1::skills-agent", "s1", "linked-b", "/abs/b.jsonl");
        // Captures the log from here on, so a test can look for a message; TearDown takes the
        // capture again.
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        ChildThreadsTest::TearDown();
    }
    // Leaves the rollout path unset. Agent links are still found that way, so this route needs
    // only the thread id, unlike the listing.
    void map_to(std::optional<std::string> thread) {
        CodexSessionMappingResolution resolution;
        resolution.codex_thread_id = std::move(thread);
        mapping->mapping = resolution;
    }
    // The entries are changed in place, and links already set remain when the call returns an
    // error.
    Result<void> complete(std::shared_ptr<app_server::CodexAppServerClient> client, message_links::Entries& entries) {
        return on_caller(message_links::complete_links(app, std::move(client), settings_, "s1", entries));
    }
    // Adds up both kinds of request that the link lookup makes, so zero means that the app-server
    // was not consulted.
    std::size_t app_server_requests() { return requests("thread/list").size() + requests("thread/source/read").size(); }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<LinksMapping> mapping = std::make_shared<LinksMapping>();
};

// A root message is linked from its own timestamp and the agent messages already have links, so
// not even the mapping is asked.
TEST_F(CodexMessageLinksTest, BatchesThatNeedNoAgentLinkAskNothing) {
    scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);
    map_to("links-root");
    const ChatInterAgentLink other{ChatInterAgentLink::BeforeInThread{1, "elsewhere"}};
    // The third message has time 7 but a link with time 2. It must keep the 2, which shows that
    // existing links are not worked out anew.
    message_links::Entries entries{root_message(5), agent_message("lead/a", 6, other), agent_message("lead/b", 7, root_link(2))};
    ASSERT_TRUE(complete(client, entries));
    EXPECT_EQ(link_of(entries[0]), root_link(5));
    EXPECT_EQ(link_of(entries[1]), other);
    EXPECT_EQ(link_of(entries[2]), root_link(2));
    message_links::Entries none;
    ASSERT_TRUE(complete(client, none));
    EXPECT_TRUE(mapping->asked.empty());
    EXPECT_EQ(app_server_requests(), 0u);
}

// The mapping is asked once, but without a thread there is no root to enumerate from. The agent
// message stays unlinked and the call still succeeds.
TEST_F(CodexMessageLinksTest, ASessionWithoutALinkedThreadGetsOnlyRootLinks) {
    scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);
    map_to(std::nullopt);
    message_links::Entries entries{root_message(5), agent_message("lead/a", 6)};
    ASSERT_TRUE(complete(client, entries));
    EXPECT_EQ(link_of(entries[0]), root_link(5));
    EXPECT_EQ(link_of(entries[1]), std::nullopt);
    EXPECT_EQ(mapping->asked, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(app_server_requests(), 0u);
}

// lead/a is found by the listing and lead/b only through the linked source. Two threads claim
// lead/twin and none has lead/none, so those messages stay without a link.
TEST_F(CodexMessageLinksTest, AgentPathsLinkToListedAndLinkedThreads) {
    // The rules match on parameters as well as on the method, so the expected links also prove
    // that the right ancestor and rollout path were sent.
    scenario(json::array({
        rule_with("thread/list", {{"ancestorThreadId", "links-root"}},
                  reply({{"data", json::array({child_thread("child-a", "links-root", spawned_at("lead/a")),
                                               child_thread("twin-1", "links-root", spawned_at("lead/twin")),
                                               child_thread("twin-2", "links-root", spawned_at("lead/twin"))})}})),
        rule_with("thread/source/read", {{"threadId", "linked-b"}, {"path", "/abs/b.jsonl"}},
                  reply({{"thread", child_thread("linked-b", "links-root", spawned_at("lead/b"))}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    map_to("links-root");
    message_links::Entries entries{root_message(5), agent_message("lead/a", 6), agent_message("lead/b", 7),
                                   agent_message("lead/twin", 8), agent_message("lead/none", 9)};
    ASSERT_TRUE(complete(client, entries));
    EXPECT_EQ(link_of(entries[0]), root_link(5));
    EXPECT_EQ(link_of(entries[1]), thread_link(6, "child-a"));
    EXPECT_EQ(link_of(entries[2]), thread_link(7, "linked-b"));
    EXPECT_EQ(link_of(entries[3]), std::nullopt);
    EXPECT_EQ(link_of(entries[4]), std::nullopt);
    // The linked source is the session's other thread only.
    const auto reads = requests("thread/source/read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["historySources"], json::array({{{"rolloutId", "linked-b"}, {"path", "/abs/b.jsonl"}}}));
}

// The string in place of the data array makes the enumeration fail. The root link does not depend
// on it and is there all the same.
TEST_F(CodexMessageLinksTest, AFailedEnumerationIsReturnedAndTheRootLinksStay) {
    scenario(json::array({rule("thread/list", reply({{"data", "not an array"}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    map_to("links-root");
    message_links::Entries entries{root_message(5), agent_message("lead/a", 6)};
    auto completed = complete(client, entries);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().to_string(), "External service error: thread/list returned no data array");
    EXPECT_EQ(link_of(entries[0]), root_link(5));
    EXPECT_EQ(link_of(entries[1]), std::nullopt);

    // The same entries serve again: the second is still unlinked, so the batch still needs a
    // lookup and reaches the mapping.
    mapping->mapping = Err(AppError::database_error("no link read"));
    auto unmapped = complete(client, entries);
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().to_string(), "Database error: no link read");
}

// This route returns the entries and not a Result. A failed lookup costs only the agent links; the
// batch comes back whole and the reason goes to the log.
TEST_F(CodexMessageLinksTest, LiveLinksLeaseOnlyForAnUnlinkedAgentMessageAndNeverFail) {
    // Registered here and not in the fixture, since no other test resolves a runtime for the
    // session.
    auto auth = std::make_shared<LinksAuth>();
    app->manage<auth::CodexAuthService>(auth);
    // The root message needs no lookup and the agent message has a link, so no runtime is asked
    // for.
    live_links::Entries roots{root_message(5), agent_message("lead/a", 6, root_link(1))};
    auto linked = on_caller(live_links::complete_live_links(app, "s1", roots));
    EXPECT_EQ(link_of(linked[0]), root_link(5));
    EXPECT_EQ(link_of(linked[1]), root_link(1));
    EXPECT_TRUE(auth->asked.empty());

    // A single agent message without a link is enough to make the route ask for the session's
    // runtime.
    live_links::Entries mixed{root_message(5), agent_message("lead/a", 6)};
    auto kept = on_caller(live_links::complete_live_links(app, "s1", mixed));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(link_of(kept[0]), root_link(5));
    EXPECT_EQ(link_of(kept[1]), std::nullopt);
    EXPECT_EQ(auth->asked, (std::vector<std::string>{"s1"}));
    // Only the fixed start of the message is matched, which leaves the wording of the error after
    // it open.
    EXPECT_NE(platform::log::capture_peek().find("Could not resolve Codex message links for 's1': "), std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::child_threads
