// The session's thread link written after a send, with the thread's rollout
// path read from the scripted fake app-server and the links in a real
// database.
#include "agents/codex/turns/send/finish/thread_mapping.hpp"

#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/turns/send/send_testing.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>

#include <thread>

namespace tovalo::agents::codex::turns::send::finish::thread_link_tests {
namespace {

using namespace ::tovalo::agents::codex::turns::send::testing_support;
using namespace ::tovalo::agents::codex::turns::send::finish::outcomes;
using Linked = std::expected<void, std::string>;

// The rule matches one thread id and puts the given object under "thread" in the reply, so each
// thread can answer with a good, relative or null path.
json thread_read_rule(std::string thread, json reply_thread) {
    return {{"method", "thread/read"},
            {"params", {{"threadId", std::move(thread)}}},
            {"actions", {{{"reply", {{"thread", std::move(reply_thread)}}}}}}};
}

// The fields follow the column order of the query in link_row, which reads them by position; a
// change to one needs the same change in the other. Only the rollout path may be NULL.
struct LinkRow {
    std::string base_session_id;
    std::string profile_id;
    std::string codex_thread_id;
    std::optional<std::string> rollout_path;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Prepares two profiles, two sessions and a scripted server, so that ownership can be tested
// across sessions and across profiles.
class CodexThreadLink : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        ASSERT_TRUE(settings_->upsert_codex_profile("p1", std::nullopt, "authenticated"));
        ASSERT_TRUE(settings_->upsert_codex_profile("p2", std::nullopt, "authenticated"));
        for (const char* id : {"s-1", "s-other"}) {
            ASSERT_TRUE(pool_->execute(
                "INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
                "created_at, updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 500, 1000)",
                {std::string(id)}));
        }
        rollout_ = (dir_.path() / "sessions" / "rollout-ok.jsonl").string();
        // The path of thread-ok is padded with blanks on purpose: the link must hold it trimmed.
        // The other threads cover a second valid path, a relative one, a null one and a server
        // error.
        scenario(json::array({
            thread_read_rule("thread-ok", {{"id", "thread-ok"}, {"path", "  " + rollout_ + " "}}),
            thread_read_rule("thread-other", {{"id", "thread-other"}, {"path", rollout_ + ".2"}}),
            thread_read_rule("thread-relative", {{"id", "thread-relative"}, {"path", "sessions/rollout.jsonl"}}),
            thread_read_rule("thread-no-path", {{"id", "thread-no-path"}, {"path", nullptr}}),
            {{"method", "thread/read"},
             {"params", {{"threadId", "thread-gone"}}},
             {"actions", {{{"error", {{"code", -32600}, {"message", "no such thread"}}}}}}},
        }));
        client_ = start_client();
        ASSERT_TRUE(client_);
        // Capturing starts last, so the log checks see only what the test itself causes.
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // The client is released before the base fixture is torn down, while what it was started
        // from still exists.
        client_.reset();
        SendFixture::TearDown();
    }

    // Label and redirected stand in the opposite order to the function's own parameters, so that
    // most calls can leave out both.
    Linked link(std::string session, std::string profile, std::string thread, bool redirected = false,
                std::string label = "send") {
        return on_caller(persist_app_server_thread_mapping(pool_, client_, std::move(session), std::move(profile),
                                                           std::move(thread), std::move(label), redirected));
    }
    // Reads the table directly, so the checks do not depend on the code that writes the links. No
    // row gives nullopt.
    std::optional<LinkRow> link_row(const std::string& session) {
        auto row = MUST(pool_->query_optional(
            "SELECT base_session_id, profile_id, codex_thread_id, rollout_path, status, created_at, updated_at "
            "FROM codex_session_links WHERE app_session_id = $1",
            {session}));
        if (!row) return std::nullopt;
        LinkRow r;
        r.base_session_id = *row->at(0).text();
        r.profile_id = *row->at(1).text();
        r.codex_thread_id = *row->at(2).text();
        if (auto path = row->at(3).text()) r.rollout_path = std::string(*path);
        r.status = *row->at(4).text();
        r.created_at = *row->at(5).integer();
        r.updated_at = *row->at(6).integer();
        return r;
    }

    std::shared_ptr<::tovalo::agents::codex::app_server::CodexAppServerClient> client_;
    std::string rollout_;
};

// Redirected is true here, yet the blank profile is still an error: the tolerance for redirected
// runs does not cover a missing profile.
TEST_F(CodexThreadLink, ABlankProfileFailsBeforeAnyDatabaseAccess) {
    // Neither a pool nor a client: anything past the check would crash.
    const auto linked = on_caller(
        persist_app_server_thread_mapping(nullptr, nullptr, "s-1", " \t ", "thread-ok", "send", true));
    EXPECT_EQ(linked, std::unexpected(std::string(kThreadLinkNeedsProfile)));
}

// The link is stored under the full session id, with "s-1", the part before "::", as its base
// session. The profile " p1 " is stored trimmed.
TEST_F(CodexThreadLink, ANewLinkIsWrittenAndARepeatRefreshesIt) {
    ASSERT_TRUE(link("s-1::skills-agent", " p1 ", "thread-ok"));
    const auto first = link_row("s-1::skills-agent");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->base_session_id, "s-1");
    EXPECT_EQ(first->profile_id, "p1");
    EXPECT_EQ(first->codex_thread_id, "thread-ok");
    EXPECT_EQ(first->rollout_path, rollout_);
    EXPECT_EQ(first->status, "available");
    EXPECT_EQ(first->created_at, first->updated_at);
    // The bound shows that times are in milliseconds: the present time in seconds is a number of
    // ten digits and would fail it.
    EXPECT_GT(first->created_at, 1'000'000'000'000);

    // Ages the row so that the refresh is visible. The repeat must set the status back to
    // available and replace updated_at 5 with a current time, while created_at keeps the 4.
    ASSERT_TRUE(pool_->execute("UPDATE codex_session_links SET status = 'profile_required', updated_at = 5, "
                               "created_at = 4 WHERE app_session_id = 's-1::skills-agent'"));
    ASSERT_TRUE(link("s-1::skills-agent", "p1", "thread-ok"));
    const auto repeated = link_row("s-1::skills-agent");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->status, "available");
    EXPECT_EQ(repeated->created_at, 4);
    EXPECT_GE(repeated->updated_at, first->updated_at);
}

// A thread that another session of the profile holds is not an error: the call succeeds, writes no
// link and logs that it kept the old one.
TEST_F(CodexThreadLink, AThreadLinkedByAnotherSessionOfTheProfileIsLeftThere) {
    record_source("s-other", "s-other", "thread-ok", "/elsewhere/rollout.jsonl");
    EXPECT_TRUE(link("s-1", "p1", "thread-ok"));
    EXPECT_EQ(link_row("s-1"), std::nullopt);
    // Ownership is checked before the server is asked, so no thread/read is sent for a thread that
    // will not be linked.
    EXPECT_EQ(count_received("thread/read"), 0);
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Codex app-server returned thread 'thread-ok' for app session 's-1', but that thread is already "
                       "mapped elsewhere; keeping existing mapping"),
              std::string::npos)
        << log;
    // Another profile does not own it.
    EXPECT_TRUE(link("s-1", "p2", "thread-ok"));
    EXPECT_EQ(link_row("s-1")->profile_id, "p2");
}

// A redirected run is excused from a refused remap, but not from a thread whose rollout path is
// unusable. Both bad threads are tried with and without the flag and must give the same error.
TEST_F(CodexThreadLink, AThreadWithoutAnAbsoluteRolloutPathFailsEvenWhenRedirected) {
    for (const std::string thread : {"thread-relative", "thread-no-path"}) {
        for (const bool redirected : {false, true}) {
            EXPECT_EQ(link("s-1", "p1", thread, redirected),
                      std::unexpected(fmt::format(fmt::runtime(kThreadWithoutAbsoluteRolloutPath), thread)))
                << thread << " redirected=" << redirected;
        }
    }
    // A refusal by the server is passed on with its message, again in spite of the redirected
    // flag.
    const auto gone = link("s-1", "p1", "thread-gone", true);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("no such thread"), std::string::npos) << gone.error();
    // None of the five failed attempts may have left a link behind.
    EXPECT_EQ(link_row("s-1"), std::nullopt);
}

// A link is fixed in both parts: another thread under the same profile and the same thread under
// another profile are refused with the same message.
TEST_F(CodexThreadLink, ALinkedSessionIsNeverRemapped) {
    ASSERT_TRUE(link("s-1", "p1", "thread-ok"));
    const auto kept = link_row("s-1");
    const auto refused = fmt::format(fmt::runtime(kThreadLinkRemapRefused), "s-1");
    EXPECT_EQ(link("s-1", "p1", "thread-other"), std::unexpected(refused));
    EXPECT_EQ(link("s-1", "p2", "thread-ok"), std::unexpected(refused));

    // With the redirected flag the same refusal becomes a success and a log line containing the
    // label "goal run". The run goes on, but the link is not changed, not even its updated_at.
    EXPECT_TRUE(link("s-1", "p1", "thread-other", true, "goal run"));
    const auto after = link_row("s-1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->codex_thread_id, kept->codex_thread_id);
    EXPECT_EQ(after->rollout_path, kept->rollout_path);
    EXPECT_EQ(after->updated_at, kept->updated_at);
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Continuing redirected goal run for session 's-1' after root-thread mapping repair failed: " +
                       refused),
              std::string::npos)
        << log;
}

// Holds one lock at a time and shows that the write stops at either of them, which a test holding
// both at once could not tell.
TEST_F(CodexThreadLink, TheWriteWaitsForBothHistoryLocks) {
    auto other_rt = tovalo::testing::make_runtime();
    struct Held {
        std::optional<platform::async::AsyncMutexGuard> registry;
        std::optional<::tovalo::agents::codex::history::RestartHistorySourceGuard> session;
    };
    for (const bool registry_lock : {true, false}) {
        // Each round has its own session and thread. The link written in the first round therefore
        // neither blocks the second nor satisfies its checks.
        const std::string session = registry_lock ? "s-1" : "s-other";
        Held held;
        if (registry_lock) {
            held.registry.emplace(tovalo::testing::run(*other_rt, ::tovalo::agents::codex::auth::lock_codex_history_source_registry()));
        } else {
            held.session.emplace(
                tovalo::testing::run(*other_rt, ::tovalo::agents::codex::history::lock_restart_history_source_mutation_for_session(session)));
        }
        // Both counts are taken before the call starts, because the waits below look for growth
        // over them.
        const int reads_before = count_received("thread/read");
        const auto parked_before = tovalo::testing::parked_now();
        auto started = tovalo::testing::start(
            *caller_, persist_app_server_thread_mapping(pool_, client_, session, "p1",
                                                        registry_lock ? "thread-ok" : "thread-other", "send", false));
        // The thread is read while the lock is still held elsewhere, so the server request must
        // come before the locking. If it moved behind the locks, this wait would fail.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return count_received("thread/read") > reads_before; }));
        ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << "the write did not wait for the held lock";
        EXPECT_FALSE(started.done());
        EXPECT_EQ(link_row(session), std::nullopt);
        // Only one of the two guards is filled in a round; resetting the empty one does nothing.
        // After the release the same call must finish and write its link.
        held.registry.reset();
        held.session.reset();
        ASSERT_TRUE(started.wait());
        EXPECT_TRUE(started.take());
        EXPECT_TRUE(link_row(session));
    }
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::finish::thread_link_tests
