// A Codex send settled by its finisher starts the settled-run task, which
// removes the run's overlay rows that the scripted app-server's saved history
// shows and then the run's pending clean-up marker.
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation_fixture.hpp"
#include "agents/codex/turns/send/finish/outcomes_fixture.hpp"
#include "support/hang_guard.hpp"

#include <filesystem>
#include <fstream>

namespace tovalo::agents::codex::turns::send::finish::outcomes {
namespace {

using namespace ::tovalo::agents::codex::turns::send::finish::outcomes::testing_support;
namespace settled_run = tovalo::testing::settled_run;
namespace lr = tovalo::testing::live_rows;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;

// Runs the settled-run task from end to end: a real client talks to a fake app-server process,
// whose scripted history decides which overlay rows may go. SetUp puts the files in place, starts
// the process and then registers the client, the neutral auth and the session's link, all before a
// test settles a send.
class CodexSendSettledRunCleanup : public OutcomesTest {
protected:
    // The test waits for what the task does to the database, so the task has to run for real here
    // and not just be recorded.
    CodexSendSettledRunCleanup() { record_reconciliations = false; }

    void SetUp() override {
        OutcomesTest::SetUp();
        // The binaries and the scenario have to be in the layout before spawn starts the process.
        std::filesystem::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, layout.bin / "codex-app-server");
        std::filesystem::copy_file("/bin/true", layout.bin / "codex-code-mode-host");
        json extensions = json::array();
        // The reply to "initialize" offers the names from the program's own list, so the fake
        // keeps in step when that list changes.
        for (auto name : app_server::transport::process::required_protocol_extensions()) {
            extensions.push_back(std::string(name));
        }
        // Thread-1's saved history holds one reply. It is what lets the reply row "a1" of the test
        // be removed.
        const json scenario{
            {"rules", json::array({{{"method", "initialize"}, {"actions", {{{"reply", {{"protocolExtensions", extensions}}}}}}}})},
            {"thread_items", {{"thread-1", {{"envelopes", json::array({settled_run::saved_reply(1)})}}}}}};
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the process is started.
        std::ofstream(layout.runtime.storage_home / "fake-scenario.json") << scenario.dump();
        auto started = platform::async::block_on(*actor, app_server::CodexAppServerClient::spawn(layout.runtime, actor.get()),
                                                 tovalo::testing::kHangGuard);
        // There are two layers to check: an empty optional means that the start outlasted the hang
        // guard, and an error inside it means that the start itself failed. The message tells them
        // apart.
        ASSERT_TRUE(started && *started) << (started && !*started ? started->error().to_string() : "no start");
        leases->client = **started;
        app->manage<app_server::registry::CodexAppServerRegistry>(leases);
        app->manage<auth::CodexAuthService>(std::make_shared<settled_run::NeutralRuntimeAuth>());
        ASSERT_TRUE(settings->upsert_codex_profile("11111111-1111-4111-8111-111111111111", std::nullopt, "authenticated"));
        // Links the base session to thread-1 under the profile just stored, so that the session
        // has a thread whose history can be asked.
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $1, '11111111-1111-4111-8111-111111111111', 'thread-1', "
             "'/elsewhere/rollout.jsonl', 'available')",
             {base});
    }
    // The process is stopped while its runtime is still alive, before the base fixture is torn
    // down. The client may be missing, because TearDown also runs when an ASSERT in SetUp has
    // failed.
    void TearDown() override {
        if (leases->client) {
            leases->client->kill_process();
            EXPECT_TRUE(platform::async::block_on(*actor, leases->client->wait_until_process_stopped(),
                                                  tovalo::testing::kHangGuard));
        }
        OutcomesTest::TearDown();
    }

    // The order of these members matters. The layout is built from the directory's path, and since
    // members are destroyed in reverse, the directory outlives the layout and the runtime.
    tovalo::testing::TempDir fake_dir;
    app_server::transport::TestRuntime layout{fake_dir.path()};
    std::unique_ptr<platform::async::Runtime> actor = tovalo::testing::make_runtime();
    std::shared_ptr<settled_run::CountingLeaseRegistry> leases = std::make_shared<settled_run::CountingLeaseRegistry>();
};

// Both kinds of row are covered: the reply has to be found in the scripted history, while the
// thinking row goes without being looked up. The marker is never set by hand here; settling the
// send brings about the whole clean-up.
TEST_F(CodexSendSettledRunCleanup, RowsThatHistoryShowsAndTheMarkerAreGoneAfterTheSend) {
    LiveTimelineOverlayRepository overlays(pool_);
    auto current = overlays.load(base, "thread-1");
    ASSERT_TRUE(current);
    // A replace has to name the current revision, even for a target that has no rows yet, hence
    // the load before it.
    ASSERT_TRUE(overlays.replace(
        base, "thread-1", current->revision,
        {settled_run::block_of(lr::ChatTimelineBlock{lr::reply("a1", "reply", 1, "a1", run_id)}, "thread-1"),
         settled_run::block_of(lr::ChatTimelineBlock{lr::thinking(run_id, 2)}, "thread-1")}));
    put_entry("op-1", "sending", result_of(chat::contracts::ChatSendStatus::Sending, "op-1"));

    const auto answer = await(finish_successful_codex_app_server_send(settlement("op-1"), turn_result()));
    EXPECT_EQ(answer.status, chat::contracts::ChatSendStatus::Sent);
    // The send answers without waiting for the task, so the end has to be polled for. A failed
    // query does not count as done, and the lease must be back too, since the marker can go before
    // the lease does.
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        auto pending = overlays.has_pending_settled_run_reconciliation(base, run_id);
        return pending && !*pending && *leases->held == 0;
    })) << platform::log::capture_peek();
    auto left = overlays.load(base, "thread-1");
    ASSERT_TRUE(left);
    // No second wait is needed: rows are committed before the marker is cleared, and the marker is
    // known to be gone.
    EXPECT_TRUE(left->blocks.empty());
    // One lease served the whole clean-up, and it was the neutral one.
    EXPECT_EQ(leases->asked(), std::vector<std::string>{"neutral"});
    EXPECT_EQ(platform::log::capture_peek().find("Settled-run overlay repair remains pending"), std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::finish::outcomes
