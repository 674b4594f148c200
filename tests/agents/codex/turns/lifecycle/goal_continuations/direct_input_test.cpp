// Direct input goes to the root thread: the scripted app-server's thread store
// gives the "parentThreadId" chain, the session's link lives in a real
// database, and the repair runs under the session's restart history lock.
#include "agents/codex/turns/lifecycle/goal_continuations/direct_input.hpp"

#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/app_server/transport/process.hpp"

#include <fstream>

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input {
namespace {

using namespace recovery::testing_support;
using app_server::types::turn_requests::CodexAppServerTurnRequest;

// Written into every linked row. A repaired row must show a later time, and a row left alone must
// still show exactly 1000, which makes an unwanted update visible even if it wrote the same
// values.
constexpr std::int64_t kOldUpdate = 1000;

// The reply echoes the id it was asked for, so the thread id a test gets back tells which thread
// was really resumed.
json open_rule(const std::string& thread) {
    return {{"method", "thread/resume"},
            {"params", {{"threadId", thread}, {"excludeTurns", true}}},
            {"actions", {{{"reply", {{"thread", {{"id", thread}}}}}}}}};
}

// Three threads are enough for the cases: "child" has the parent "root", while "root" and "plain"
// have none. The number of "thread/read" requests shows whether the parent chain was looked up.
class DirectInput : public RejoinTest {
protected:
    void SetUp() override {
        // The base set-up goes first, as the pool and the directory layout used below come from
        // it.
        RejoinTest::SetUp();
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_profiles (profile_id, status) VALUES ('p', 'authenticated'), "
                                   "('q', 'authenticated')"));
        json extensions = json::array();
        // Taken from the production list instead of being written out, so the scripted handshake
        // still offers what the client requires when that list changes.
        for (auto name : app_server::transport::process::required_protocol_extensions()) {
            extensions.push_back(std::string(name));
        }
        json rules = json::array({rule("initialize", {{{"reply", {{"protocolExtensions", extensions}}}}}),
                                  {{"method", "thread/start"}, {"actions", {{{"reply", {{"thread", {{"id", "new"}}}}}}}}},
                                  open_rule("root"), open_rule("child"), open_rule("plain")});
        json threads = {{"child", {{"parentThreadId", "root"}}}, {"root", json::object()}, {"plain", json::object()}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. It must be complete before `start_client()` runs, as the rules and the thread
        // store are in it.
        std::ofstream(layout_.runtime.storage_home / "fake-scenario.json")
            << json{{"rules", rules}, {"threads", threads}}.dump();
        client_ = start_client();
        ASSERT_TRUE(client_);
    }
    // `$1` fills both session columns, so the session is its own base session. The insert names
    // the fixture's `session_`, so a test that wants another link deletes the old row first.
    void link(const std::string& thread, const std::string& status = "available", const std::string& profile = "p") {
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                                   "codex_thread_id, status, updated_at) VALUES ($1, $1, $2, $3, $4, $5)",
                                   {session_, profile, thread, status, kOldUpdate}));
    }
    struct LinkRow {
        std::string profile, thread, status;
        std::int64_t updated_at = 0;
    };
    // Empty when there is no link; a failed query also gives empty, but is recorded as a test
    // failure first, so the two cannot be confused.
    std::optional<LinkRow> link_row() {
        auto rows = pool_->query("SELECT profile_id, codex_thread_id, status, updated_at FROM codex_session_links WHERE "
                                 "app_session_id = $1",
                                 {session_});
        EXPECT_TRUE(rows) << rows.error().to_string();
        if (!rows || rows->empty()) return std::nullopt;
        const auto& row = rows->front();
        return LinkRow{*row.text("profile_id"), *row.text("codex_thread_id"), *row.text("status"),
                       *row.i64("updated_at")};
    }
    CodexAppServerTurnRequest request(std::optional<std::string> thread, std::optional<std::string> path = std::nullopt) {
        CodexAppServerTurnRequest r;
        r.thread_id = std::move(thread);
        r.text = "hello";
        r.options.path = std::move(path);
        return r;
    }
    // `owner_` is handed in so that the opening can give up the claim on the child; the tests then
    // look at the same member to see whether it is still held.
    std::expected<DirectInputThread, std::string> open(CodexAppServerTurnRequest r) {
        return pumped(open_root_thread_for_direct_input(session_, client_, settings_, std::move(r), owner_));
    }
    // Makes this session and run the owner of the thread, the state a send is in before it learns
    // that its thread is a child.
    void claim_owner(const std::string& thread) {
        auto claimed = thread_owners::try_claim_codex_thread_owner(thread, session_, run_id_, std::nullopt);
        ASSERT_TRUE(claimed) << claimed.error();
        owner_.emplace(std::move(*claimed));
    }

    std::shared_ptr<CodexAppServerClient> client_;
    std::optional<thread_owners::CodexThreadOwnerGuard> owner_;
};

// A blank id counts as no id: both rounds start a new thread, hence two "thread/start" requests,
// and neither reads a parent, because a new thread has none to redirect to.
TEST_F(DirectInput, WithoutAThreadIdANewThreadStartsAndNoRootIsLookedFor) {
    for (auto thread : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        auto opened = open(request(thread));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->thread_id, "new");
        EXPECT_FALSE(opened->redirected);
    }
    EXPECT_EQ(received_count("thread/start"), 2);
    EXPECT_EQ(received_count("thread/read"), 0);
}

// A rollout path names one exact thread, so the redirection is skipped although "child" does have
// a parent. The claim on the child must survive, as the child is what gets opened.
TEST_F(DirectInput, AnExactRolloutPathOpensTheChildItselfWithoutALookup) {
    claim_owner("child");
    auto opened = open(request("child", "/h/sessions/child.jsonl"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->thread_id, "child");
    EXPECT_FALSE(opened->redirected);
    EXPECT_EQ(opened->request.thread_id, "child");
    EXPECT_EQ(received_count("thread/read"), 0);
    EXPECT_TRUE(owner_) << "the claim stays";
}

// "plain" is looked up and has no parent, so the request stays as it was. The unchanged time
// proves that the link was not rewritten with its own value.
TEST_F(DirectInput, ARootThreadIsOpenedAsRequested) {
    link("plain");
    auto opened = open(request("plain"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->thread_id, "plain");
    EXPECT_FALSE(opened->redirected);
    EXPECT_EQ(link_row()->updated_at, kOldUpdate);
}

// The whole redirection in one pass: the request is pointed at "root" with its text kept, the
// child's claim is dropped and the session's link is moved along. Without the link change the next
// send would start from the child again.
TEST_F(DirectInput, AChildThreadGoesToItsRootReleasesItsOwnerAndTheLinkNamesTheRoot) {
    link("child");
    claim_owner("child");
    auto opened = open(request("child"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->thread_id, "root");
    EXPECT_TRUE(opened->redirected);
    EXPECT_EQ(opened->request.thread_id, "root");
    EXPECT_EQ(opened->request.text, "hello");
    EXPECT_FALSE(owner_);
    // The guard being gone is not enough; the shared owner table must also have no entry, or
    // another session could not claim the child.
    EXPECT_FALSE(thread_owners::codex_thread_owner("child"));
    auto row = link_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->thread, "root");
    EXPECT_EQ(row->status, "available");
    EXPECT_EQ(row->profile, "p");
    EXPECT_GT(row->updated_at, kOldUpdate);
    EXPECT_NE(log().find("Redirecting direct input for session '" + session_ + "' from child Codex thread 'child' to "
                         "root thread 'root'"),
              std::string::npos)
        << log();
}

// The repair replaces only an available link that still names the child. A link to another thread,
// or one whose status is "profile_required", says something else about the session and must not be
// overwritten, though the input still goes to the root.
TEST_F(DirectInput, ALinkThatIsNotTheAvailableChildIsLeftAlone) {
    for (auto [thread, status] : {std::pair{"other", "available"}, std::pair{"child", "profile_required"}}) {
        ASSERT_TRUE(pool_->execute("DELETE FROM codex_session_links"));
        link(thread, status);
        auto opened = open(request("child"));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->thread_id, "root");
        auto row = link_row();
        EXPECT_EQ(row->thread, thread);
        EXPECT_EQ(row->updated_at, kOldUpdate);
    }
    // With no link at all there is nothing to repair either. This is not a failure, so no warning
    // about a failed repair may have been logged in any of the three rounds.
    ASSERT_TRUE(pool_->execute("DELETE FROM codex_session_links"));
    auto unlinked = open(request("child"));
    ASSERT_TRUE(unlinked) << unlinked.error();
    EXPECT_EQ(unlinked->thread_id, "root");
    EXPECT_EQ(log().find("Continuing redirected send"), std::string::npos);
}

// The link is a convenience for later sends, so a failed repair is logged and the current input
// still reaches the root.
TEST_F(DirectInput, ALinkChangedBeforeTheRepairUpdatesNoRowAndTheInputStillGoesToTheRoot) {
    // RAISE(IGNORE) makes SQLite skip the row without an error. The update therefore succeeds with
    // no changed row, and it is that count, not a database error, that must be turned into the
    // conflict.
    link("child");
    // Another writer wins the row between the reads and the update: the
    // update then changes nothing, as a changed row would make it.
    ASSERT_TRUE(pool_->execute("CREATE TRIGGER link_taken_meanwhile BEFORE UPDATE ON codex_session_links "
                               "BEGIN SELECT RAISE(IGNORE); END"));
    auto opened = open(request("child"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->thread_id, "root");
    EXPECT_TRUE(opened->redirected);
    EXPECT_EQ(opened->request.thread_id, "root");
    auto row = link_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->thread, "child");
    EXPECT_EQ(row->updated_at, kOldUpdate);
    EXPECT_NE(log().find("Continuing redirected send for session '" + session_ +
                         "' after stale child-thread link repair failed: Conflict: Codex session link for '" + session_ +
                         "' changed before it could be repaired"),
              std::string::npos)
        << log();
}

// Called directly, the repair returns its errors instead of logging them. The order matters: the
// first call needs a session without a link, the second finds "other" where "child" is expected
// and answers with CONFLICT.
TEST_F(DirectInput, TheRepairItselfRefusesAChangedRowAndAMissingLink) {
    auto missing = pumped(repair_app_server_root_thread_mapping(settings_, session_, "child", "root"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("Session '" + session_ + "' has no Codex thread link"), std::string::npos);
    link("other");
    auto changed = pumped(repair_app_server_root_thread_mapping(settings_, session_, "child", "root"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "CONFLICT");
    EXPECT_NE(changed.error().to_string().find("Codex thread link for session '" + session_ + "' is unavailable or changed"),
              std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input
