// Several timelines of one project in one answer, with each session's outbox:
// all targets or one error, and never more than eight mebibytes.
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "run_fixture.hpp"

#include <fmt/format.h>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

// Timelines come from the scripted agents, while outboxes are real rows in the test's database, so
// each test decides separately what a session's window and its outbox hold.
class Reconcile : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        // A fatal failure in the base set-up returns only from that function, so it is checked
        // here before anything is built on it.
        if (HasFatalFailure()) return;
        script_agents();
    }
    // The directory is padded with blanks on purpose, so each request built here also relies on it
    // being trimmed. The default page size 5 is the 5 seen in the recorded loads.
    json request(json sessions, std::uint32_t page_size = 5) const {
        return {{"projectDirectory", " " + dir() + " "}, {"pageSize", page_size}, {"sessions", std::move(sessions)}};
    }
    // `count` messages in the session's stored outbox, held (they carry no
    // model selection), so that no drain starts sending them.
    void queue(const std::string& session, std::size_t count) {
        chat::outbox::storage::persistence::Entries entries;
        for (std::size_t i = 0; i < count; ++i) {
            chat::outbox::model::records::WorkspaceChatOutboxEntry entry;
            entry.queue_id = fmt::format("q-{}", i);
            entry.operation_id = fmt::format("op-{}", i);
            entry.session_id = session;
            entry.user_text = "hello";
            entry.prompt_text = "hello";
            // The times rise by one per entry, so q-0 is the oldest and is expected first in the
            // answer.
            entry.created_at = entry.updated_at = 1000 + static_cast<std::int64_t>(i);
            entries.push_back(std::move(entry));
        }
        // The production serializer makes the text, so the row has the form the outbox reader
        // expects. It is inserted directly, once per session.
        auto text = chat::outbox::storage::persistence::serialized_entries_for_persistence(entries, std::nullopt, session);
        ASSERT_TRUE(text) << text.error().to_string();
        exec("INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, 1)",
             {session, *text});
    }
    static ChatLoadResult window_of(std::size_t token_bytes, std::string token = "b") {
        ChatLoadResult window;
        // The token's length is what makes an answer large: window_of(0, "main") gives just
        // "main", and window_of(5'000'000) gives "b" and five million x, 5,000,001 bytes.
        window.boundary_token = token + std::string(token_bytes, 'x');
        window.native_session_id = "native";
        window.loaded_entries = 3;
        window.has_older_entries = true;
        window.oldest_cursor = "older";
        // Set so that leaving it out can be noticed: the key list checked below has oldestCursor
        // but no cursor for newer entries.
        window.newer_cursor = "not carried";
        return window;
    }
};

TEST_F(Reconcile, RefusalsComeInTheirOrderAndLoadNothing) {
    const json one = json::array({{{"appSessionId", s1_}}});
    // Seventeen copies of one target would shrink to a single one, yet they still break the limit
    // of 16.
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back({{"appSessionId", s1_}});
    struct Case {
        json params;
        json expected;
    };
    // Several rows are wrong in more than one way, to fix the order of the checks. A blank
    // directory with page size 0 and no sessions reports the directory, and page size 0 with no
    // sessions reports the page size.
    const std::vector<Case> cases = {
        {{{"projectDirectory", dir()}, {"pageSize", 5}, {"sessions", one}, {"extra", 1}},
         refusal(-32602, "Invalid run.chatReconcileSessions params: unknown field `extra`, expected one of "
                         "`projectDirectory`, `pageSize`, `sessions`")},
        {request(json::array({{{"appSessionId", s1_}, {"thread", "t"}}})),
         refusal(-32602, "Invalid run.chatReconcileSessions params: unknown field `thread`, expected `appSessionId` or `threadId`")},
        {{{"projectDirectory", "  "}, {"pageSize", 0}, {"sessions", json::array()}}, refusal(-32602, "Missing param: projectDirectory")},
        {request(json::array(), 0), refusal(-32602, "pageSize must be between 1 and 640")},
        {request(one, 641), refusal(-32602, "pageSize must be between 1 and 640")},
        {request(json::array()), refusal(-32602, "At least one session is required")},
        // Counted before the repeats are removed.
        {request(seventeen), refusal(-32602, "sessions must contain at most 16 targets")},
        {request(json::array({{{"appSessionId", s1_}}, {{"appSessionId", " "}}})),
         refusal(-32602, "Missing param: sessions[].appSessionId")},
        {request(json::array({{{"appSessionId", s1_}, {"threadId", "  "}}})), refusal(-32602, "Missing param: sessions[].threadId")},
        // Every target is checked before the first is loaded.
        {request(json::array({{{"appSessionId", s1_}}, {{"appSessionId", elsewhere_}}})),
         refusal(-32602, "Session '" + elsewhere_ + "' does not belong to projectDirectory '" + dir() + "'")},
        {request(json::array({{{"appSessionId", s1_}}, {{"appSessionId", "ghost"}}})),
         refusal(-32602, "Unknown appSessionId/sessionId: ghost")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("run.chatReconcileSessions", c.params), c.expected) << c.params.dump();
    // Taken before the next request, which does reach a load. The rows above must not have caused
    // a single one, even those whose first target was good.
    EXPECT_TRUE(agents_->take_calls().empty());

    // Let through here; the first load refuses it with the service's bound.
    EXPECT_EQ(ask("run.chatReconcileSessions", request(one, 101)),
              refusal(-32004, "Validation error: pageSize must be between 1 and 100"));
}

TEST_F(Reconcile, EachTargetIsAnsweredOnceInRequestOrderWithItsOutbox) {
    // Windows are keyed by session, or by session and thread joined with a slash.
    agents_->windows[s1_] = window_of(0, "main");
    agents_->windows[s1_ + "/t-1"] = window_of(0, "thread");
    agents_->windows[s2_] = window_of(0, "other");
    queue(s1_, 2);
    // Four targets go in and three come out. The second equals the first once the blanks are
    // trimmed and the null threadId is read as no thread, so only the first position is answered.
    const auto answered = ask("run.chatReconcileSessions",
                              request(json::array({{{"appSessionId", " " + s1_ + " "}},
                                                   {{"appSessionId", s1_}, {"threadId", nullptr}},
                                                   {{"appSessionId", s1_}, {"threadId", " t-1 "}},
                                                   {{"appSessionId", s2_}}})));
    ASSERT_FALSE(answered.contains("code")) << answered.dump();
    EXPECT_EQ(answered["projectDirectory"], dir());
    EXPECT_EQ(answered["desktopState"], "stable");
    ASSERT_EQ(answered["sessions"].size(), 3u) << answered.dump();
    const json& main = answered["sessions"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : main.items()) keys.push_back(key);
    // The keys come out in alphabetical order, and the whole list is compared, so an added field
    // fails here as well as a lost one.
    EXPECT_EQ(keys, (std::vector<std::string>{"activeRun", "appSessionId", "boundaryToken", "hasOlderMessages",
                                              "liveOverlay", "loadState", "loadedEntries", "nativeSessionId",
                                              "oldestCursor", "orderedBlocks", "outboxEntries", "runtime",
                                              "storageFormat", "threadId"}));
    EXPECT_EQ(main["appSessionId"], s1_);
    EXPECT_EQ(main["threadId"], nullptr);
    EXPECT_EQ(main["boundaryToken"], "main");
    EXPECT_EQ(main["hasOlderMessages"], true);
    EXPECT_EQ(main["oldestCursor"], "older");
    EXPECT_EQ(main["loadedEntries"], 3);
    ASSERT_EQ(main["outboxEntries"].size(), 2u) << main.dump();
    EXPECT_EQ(main["outboxEntries"][0]["queueId"], "q-0");
    const json& thread = answered["sessions"][1];
    EXPECT_EQ(thread["threadId"], "t-1");
    EXPECT_EQ(thread["boundaryToken"], "thread");
    EXPECT_EQ(thread["outboxEntries"].size(), 2u) << "a thread target carries its session's outbox";
    EXPECT_EQ(answered["sessions"][2]["appSessionId"], s2_);
    // A session without a stored outbox gives an empty array, not null or a missing field.
    EXPECT_EQ(answered["sessions"][2]["outboxEntries"], json::array());

    // One load per distinct target, in request order. A target with a thread uses the thread load,
    // the others the window load.
    const std::vector<AgentCall> loads = {
        {"window", s1_, std::nullopt, 5, {}, {}, true, {}, {}},
        {"thread", s1_, "t-1", 5, {}, {}, false, {}, {}},
        {"window", s2_, std::nullopt, 5, {}, {}, true, {}, {}},
    };
    EXPECT_EQ(agents_->take_calls(), loads);
}

TEST_F(Reconcile, AnOutboxOfMoreThanTwoHundredFiftySixEntriesFailsTheWholeRequest) {
    // The two sessions sit on either side of the bound: 256 entries are still answered, 257 are
    // not.
    queue(s1_, 256);
    queue(s2_, 257);
    const auto one = ask("run.chatReconcileSessions", request(json::array({{{"appSessionId", s1_}}})));
    ASSERT_EQ(one["sessions"].size(), 1u) << one.dump().substr(0, 300);
    EXPECT_EQ(one["sessions"][0]["outboxEntries"].size(), 256u);
    // The first session is fine by itself, but no partial answer is given: the refusal names the
    // session over the bound and replaces the whole batch.
    EXPECT_EQ(ask("run.chatReconcileSessions",
                  request(json::array({{{"appSessionId", s1_}}, {{"appSessionId", s2_}}}))),
              refusal(-32602, "Session " + s2_ + " has 257 outbox entries; reconciliation supports at most 256 per session"));
}

TEST_F(Reconcile, ABatchOverEightMebibytesIsRefusedAtTheTargetThatCrossesIt) {
    // Eight mebibytes are 8,388,608 bytes. One window of about 5,000,000 fits, which the single
    // request below confirms, and two together come to about 10,000,000 and do not.
    agents_->windows[s1_] = window_of(5'000'000);
    agents_->windows[s2_] = window_of(5'000'000);
    EXPECT_FALSE(ask("run.chatReconcileSessions", request(json::array({{{"appSessionId", s1_}}}))).contains("code"));
    (void)agents_->take_calls();
    // Uses call instead of ask to get at the typed error, which is compared as a whole. The third
    // target is there only to show that loading stops before it.
    const auto refused = call("run.chatReconcileSessions",
                              request(json::array({{{"appSessionId", s1_}}, {{"appSessionId", s2_}}, {{"appSessionId", s1_}, {"threadId", "t"}}})));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, RpcError::timeline_snapshot_too_large());
    // The size is added up as targets are loaded: the second load is needed to cross the bound,
    // and the third is never made.
    EXPECT_EQ(agents_->take_calls().size(), 2u) << "the target after the one that crosses the bound is not loaded";
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
