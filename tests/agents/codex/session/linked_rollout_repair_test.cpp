// Re-pointing a session's Codex link at its moved rollout file, over a real
// database, with the program's registry running one scripted fake app-server
// for each of two profiles: the source read, the checks, the unload on every
// live app-server, the compare-and-swap, and the locks and their release.
#include "agents/codex/session/linked_rollout_repair.hpp"

#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tovalo::agents::codex::session::linked_rollout_repair {
namespace {

using namespace history::testing_support;
using platform::async::Task;
namespace fs = std::filesystem;
namespace restart = history::timeline::protocol::restart_reconciliation;

// Holds the database rows, rollout files and scripted servers the tests share. The session's link
// names thread t at a path where no file is made, and each candidate file leads the source read to
// a different answer. Profile B has the same thread but does not own the link, which lets the
// tests see that unloading reaches beyond the link's own profile.
class CodexLinkedRolloutRepair : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        moved_ = file("moved/t.jsonl");
        // A symlink to the moved file. Repairing with it must store the path of the target, not of
        // the symlink.
        fs::create_symlink(moved_, dir_.path() / "picked.jsonl");
        picked_ = (dir_.path() / "picked.jsonl").string();
        other_thread_ = file("moved/other.jsonl");
        child_ = file("moved/child.jsonl");
        elsewhere_ = file("moved/elsewhere.jsonl");
        relative_ = file("moved/relative.jsonl");
        sibling_ = file("sibling/t2.jsonl");
        // What profile A reports for each file. Only the moved file passes the checks; the others
        // name another thread, a parent thread, another project directory or a relative path.
        stores_ = {{"threads", {{"t", json::object()}}},
                   {"sources",
                    {{moved_, {{"cwd", "/p"}}},
                     {other_thread_, {{"id", "t-other"}, {"cwd", "/p"}}},
                     {child_, {{"cwd", "/p"}, {"parentThreadId", "root"}}},
                     {elsewhere_, {{"cwd", "/q"}}},
                     {relative_, {{"cwd", "/p"}, {"path", "moved/relative.jsonl"}}}}}};
        serve(kProfileA, json::array(), stores_);
        serve(kProfileB, json::array(), {{"threads", {{"t", json::object()}}}});
        world_.link(session_, session_, kProfileA, "t", old_path(), "available");
        // A second link in the same session scope. Its thread and file must turn up among the
        // historySources of the read, and a run started under this alias must block a repair of
        // the base session.
        world_.link(session_ + "::skills-agent", session_, kProfileA, "t2", sibling_, "available");
    }
    void TearDown() override {
        // Ends runs that a test left registered, for example after a failed assertion cut it
        // short, before the base class tears down.
        for (const auto& run : ::tovalo::chat::runs::registry::list_active_chat_runs()) {
            ::tovalo::chat::runs::registry::finish_chat_run(run.app_session_id, run.run_id);
        }
        CodexSessionAccessTest::TearDown();
    }

    // Canonical, because the tests compare these strings with the stored path; a symlink in the
    // temporary directory's own path would otherwise make equal files look different.
    std::string file(const std::string& name) { return fs::canonical(CodexLinkWorld::file(dir_.path() / name)).string(); }
    std::string old_path() const { return (dir_.path() / "gone/t.jsonl").string(); }
    void both_servers() {
        start_server(kProfileA);
        start_server(kProfileB);
    }

    // Hands back the unfinished task for tests that must act while the repair is under way. The
    // others go through repair().
    Task<Result<CodexAttachExistingSessionResult>> repair_task(std::string session, std::string path) {
        return repair_linked_rollout(app_, std::move(session), std::move(path));
    }
    // Waits for the answer and then checks that no lease or lock remains, so refused repairs are
    // tested for release as well as successful ones.
    Result<CodexAttachExistingSessionResult> repair(std::string session, std::string path) {
        auto answer = on_caller(repair_task(std::move(session), std::move(path)));
        EXPECT_FALSE(leases_held()) << "a lease outlived the repair";
        nothing_held();
        return answer;
    }
    void nothing_held() {
        EXPECT_FALSE(::tovalo::chat::runs::registry::outbox_start_cancel_lock_registered(session_));
        EXPECT_FALSE(restart::restart_history_source_boundary_registered_for_tests(session_));
        // The registry lock is tested by taking it: if the wait succeeds, nobody held it. The
        // guard is dropped at once, or this probe would itself block the next repair.
        auto registry = tovalo::testing::start(*caller_, auth::lock_codex_history_source_registry());
        EXPECT_TRUE(registry.wait()) << "the history source registry lock is still held";
        if (registry.done()) registry.take().reset();
    }
    std::size_t unloads() { return requests(kProfileA, "thread/unload").size() + requests(kProfileB, "thread/unload").size(); }
    // Gives -1 when the session has no row, which fails a comparison with an older time.
    std::int64_t updated_at(const std::string& session) {
        auto row = world_.pool()->query_one("SELECT updated_at FROM codex_session_links WHERE app_session_id = $1", {session});
        return row ? *row->i64("updated_at") : -1;
    }

    // A fresh id for each test, so rows, runs and locks keyed by session do not meet those of
    // another test.
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    std::string moved_, picked_, other_thread_, child_, elsewhere_, relative_, sibling_;
    json stores_;
};

TEST_F(CodexLinkedRolloutRepair, TheLinkIsRepointedOnceEveryLiveServerUnloadedTheThread) {
    both_servers();
    // Setting the time back to 1 makes any current time larger, so the later check does not depend
    // on the clock moving between two quick writes.
    world_.exec("UPDATE codex_session_links SET updated_at = 1 WHERE app_session_id = $1", {session_});
    auto repaired = repair(session_, picked_);
    ASSERT_TRUE(repaired) << error_text(repaired);
    EXPECT_EQ(history::session_access::existing_sessions::to_json_text(*repaired),
              fmt::format(R"({{"profileId":"{}","nativeSessionId":"t"}})", kProfileA));
    EXPECT_EQ(world_.row(session_), (db_utils::CodexSessionLink{std::string(kProfileA), "t", moved_, "available"}));
    EXPECT_GT(updated_at(session_), 1);

    // The link's thread read at the canonical file with the session's other sources.
    EXPECT_EQ(requests(kProfileA, "thread/source/read"),
              (std::vector<json>{{{"threadId", "t"},
                                  {"path", moved_},
                                  {"historySources", {{{"rolloutId", "t2"}, {"path", sibling_}}}}}}));
    // Two app-servers of two profiles held the thread: both let it go.
    EXPECT_EQ(requests(kProfileA, "thread/unload"), (std::vector<json>{{{"threadId", "t"}}}));
    EXPECT_EQ(requests(kProfileB, "thread/unload"), (std::vector<json>{{{"threadId", "t"}}}));
}

TEST_F(CodexLinkedRolloutRepair, AnAliasRepairsItsBaseSessionsRowAndTheStatusRulesHold) {
    // A link waiting for a profile must keep both its profile and its status. The repair replaces
    // the path alone.
    world_.exec("UPDATE codex_session_links SET profile_id = $2, status = 'profile_required' WHERE app_session_id = $1",
                {session_, kNilProfile});
    // The ending "-gone" makes this an id of its own, which has no link. Matching on the bare
    // prefix would wrongly repair session_ here.
    auto waiting = repair(session_ + "::skills-agent-gone", picked_);
    EXPECT_EQ(error_text(waiting), "Validation error: This session has no linked Codex conversation to repair")
        << "an id that is no alias of the session";
    auto repaired = repair(session_ + "::skills-agent::x", picked_);
    ASSERT_TRUE(repaired) << error_text(repaired);
    EXPECT_EQ(repaired->profile_id, std::string(kNilProfile));
    EXPECT_EQ(world_.row(session_),
              (db_utils::CodexSessionLink{std::string(kNilProfile), "t", moved_, "profile_required"}));

    // A stored null path matches a null path; an unavailable link becomes available.
    const std::string other = "s-" + utils::ids::new_v4_uuid();
    // In SQL a comparison of NULL with NULL is not true, so a swap that used plain equality on the
    // old path would find no row here.
    world_.link(other, other, kProfileB, "t", std::nullopt, "unavailable");
    auto revived = repair(other, moved_);
    ASSERT_TRUE(revived) << error_text(revived);
    EXPECT_EQ(revived->profile_id, std::string(kProfileB));
    EXPECT_EQ(world_.row(other), (db_utils::CodexSessionLink{std::string(kProfileB), "t", moved_, "available"}));
}

// Both servers run, so an unload sent too early would be counted at the end; without them a count
// of zero would prove little.
TEST_F(CodexLinkedRolloutRepair, ARefusedRepairChangesNothingAndUnloadsNothing) {
    both_servers();
    const std::string unlinked = "s-" + utils::ids::new_v4_uuid();
    world_.add_session(unlinked);
    struct Case {
        std::string session;
        std::string path;
        std::string expected;
    };
    // Each case trips a different check, and the full message tells which one refused. The blank
    // path shows that white space counts as no path.
    const std::vector<Case> cases{
        {unlinked, moved_, "Validation error: This session has no linked Codex conversation to repair"},
        {session_, " \n", "Validation error: A Codex JSONL source is required to repair this linked conversation"},
        {session_, other_thread_,
         "External service error: thread/source/read returned a different thread for the named JSONL source"},
        {session_, child_,
         "Validation error: Codex session 't' is a child agent thread and cannot be attached as a standalone session"},
        {session_, elsewhere_, "Validation error: Codex session 't' belongs to a different project"},
        {session_, relative_, "External service error: thread/source/read returned no absolute JSONL path"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(repair(c.session, c.path)), c.expected) << c.path;
    // Only the start of the message is compared, since the rest describes the failed path lookup.
    // A result of 0 from rfind with position 0 means that the text begins with the prefix.
    auto missing = repair(session_, old_path());
    EXPECT_EQ(error_text(missing).rfind("External service error: Could not verify the selected Codex JSONL path: ", 0), 0u)
        << error_text(missing);

    // A task of any session of the scope blocks the repair before anything is read.
    const auto reads = requests(kProfileA, "thread/source/read").size();
    // The run belongs to the alias, not to the session being repaired, so a check of the exact id
    // would miss it.
    auto run = ::tovalo::chat::runs::registry::begin_chat_run_guard(session_ + "::skills-agent");
    ASSERT_TRUE(run.has_value());
    auto busy = repair(session_, moved_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(error_text(busy), "Conflict: The linked conversation cannot be repaired while a task is active");
    // An unchanged count of reads shows that the conflict came before the source was asked for.
    EXPECT_EQ(requests(kProfileA, "thread/source/read").size(), reads);
    run->finish();

    EXPECT_EQ(world_.row(session_), (db_utils::CodexSessionLink{std::string(kProfileA), "t", old_path(), "available"}));
    EXPECT_EQ(unloads(), 0u);
}

TEST_F(CodexLinkedRolloutRepair, AServerThatCannotUnloadTheThreadStopsTheRepair) {
    // Profile B answers the unload with an error. It has to be scripted before both_servers()
    // starts it.
    serve(kProfileB, json::array({rule("thread/unload", {{{"error", {{"code", -32600}, {"message", "thread busy"}}}}})}),
          {{"threads", {{"t", json::object()}}}});
    both_servers();
    auto failed = repair(session_, moved_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::ExternalServiceError);
    EXPECT_EQ(error_text(failed).rfind("External service error: Codex thread 't' could not release its previous source: ", 0),
              0u)
        << error_text(failed);
    EXPECT_NE(error_text(failed).find("thread busy"), std::string::npos) << error_text(failed);
    // One request, so the refusal was not retried. The link must still name the old path, because
    // a server may go on using the thread's previous source.
    EXPECT_EQ(requests(kProfileB, "thread/unload").size(), 1u);
    EXPECT_EQ(world_.row(session_)->rollout_path, old_path());
}

TEST_F(CodexLinkedRolloutRepair, ALinkRepointedWhileTheServersUnloadIsNeverOverwritten) {
    // The unload at profile B hangs until the file let-go appears, which holds the repair open
    // between reading the link and writing it.
    serve(kProfileB,
          json::array({rule("thread/unload", {{{"wait_for_file", "let-go"}}, {{"reply", json::object()}}})}),
          {{"threads", {{"t", json::object()}}}});
    both_servers();
    auto waiting = tovalo::testing::start(*caller_, repair_task(session_ + "::skills-agent::x", moved_));
    // Once this request arrives, the repair has already taken the old path as its expected value,
    // so the update below falls inside the window the swap has to guard.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return requests(kProfileB, "thread/unload").size() == 1; }));
    world_.exec("UPDATE codex_session_links SET rollout_path = '/someone/else.jsonl' WHERE app_session_id = $1", {session_});
    // Creating the file lets the server answer. The temporary stream closes at the end of the
    // statement.
    std::ofstream(home(kProfileB) / "let-go") << "\n";
    ASSERT_TRUE(waiting.wait());
    auto repaired = waiting.take();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().kind(), ErrorKind::Conflict);
    // The message names the base session although the repair was called with an alias.
    EXPECT_EQ(error_text(repaired),
              fmt::format("Conflict: Linked Codex rollout for '{}' changed before it could be repaired", session_));
    EXPECT_EQ(world_.row(session_)->rollout_path, "/someone/else.jsonl");
    // Called by hand because this test did not go through repair().
    nothing_held();
}

TEST_F(CodexLinkedRolloutRepair, TheGuardsGoInTheOrderBoundaryRegistryOutbox) {
    both_servers();
    // One worker: waiters woken by the repair's releases run in the order of the releases.
    auto one = tovalo::testing::make_runtime(std::make_shared<platform::async::ManualClock>(), 1);
    // The database's write lock held: the repair stops at its compare-and-swap with every guard taken.
    auto writer = world_.pool()->begin(platform::sql::TransactionMode::Immediate);
    ASSERT_TRUE(writer) << writer.error().to_string();
    auto repairing = tovalo::testing::start(*one, repair_task(session_, moved_));
    // The boundary must be taken by the repair before the waiters below start; otherwise one of
    // them could get in first and the order would mean nothing.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return restart::restart_history_source_boundary_registered_for_tests(session_); }, 10000ms));

    // Shared, since the waiters run on another thread and may still write if an assertion ends the
    // test early.
    auto order = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto note = [order, mutex](const char* name) {
        std::lock_guard lock(*mutex);
        order->push_back(name);
    };
    // The count before the waiters start; three more must be parked, one on each lock.
    const auto parked_before = tovalo::testing::parked_now();
    // The session id and note are parameters, not captures: a coroutine copies parameters into its
    // frame, while captures would vanish with the temporary lambda after this statement.
    auto boundary = tovalo::testing::start(*one, [](std::string s, auto note) -> Task<bool> {
        auto guard = co_await history::lock_restart_history_source_mutation_for_session(std::move(s));
        note("boundary");
        co_return true;
    }(session_, note));
    auto registry = tovalo::testing::start(*one, [](auto note) -> Task<bool> {
        auto guard = co_await auth::lock_codex_history_source_registry();
        note("registry");
        co_return true;
    }(note));
    auto outbox = tovalo::testing::start(*one, [](std::string s, auto note) -> Task<bool> {
        auto guard = co_await ::tovalo::chat::runs::registry::lock_outbox_start_cancel_scope(std::move(s));
        note("outbox");
        co_return true;
    }(session_, note));
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before, 3)) << "the repair holds its guards while it writes";
    EXPECT_FALSE(boundary.done());
    // Frees the write lock, so the swap can go through and the repair lets go of its guards.
    ASSERT_TRUE(writer->commit());

    ASSERT_TRUE(repairing.wait());
    auto repaired = repairing.take();
    ASSERT_TRUE(repaired) << error_text(repaired);
    ASSERT_TRUE(boundary.wait() && registry.wait() && outbox.wait());
    std::lock_guard lock(*mutex);
    // Each waiter was parked on a different lock, so the order of the notes is the order in which
    // the repair released them.
    EXPECT_EQ(*order, (std::vector<std::string>{"boundary", "registry", "outbox"}));
}

} // namespace
} // namespace tovalo::agents::codex::session::linked_rollout_repair
