// The approval router writing its answers to the scripted app-server child
// over the real line transport.
#include "agents/codex/app_server/actor/approvals/router.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include <vector>

namespace tovalo::agents::codex::app_server::actor::approvals {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using transport::process::CodexAppServer;
using D = ChatApprovalDecision;

// Runs the approval router against a child process, so that an answer counts only once the child
// has read it. SetUp installs the fake server, writes its script and spawns it; the tests then
// pass requests to the router together with the writer built on that server. answers() reads back
// what the child recorded, and TearDown shuts the child down and checks that it is gone. Requests
// built here differ only in id and turn, and the resolution and the turn decline in the tests
// repeat the fixed "t" and "i".
ChatApprovalRequest request(std::int64_t id, const char* turn) {
    ChatApprovalRequest r;
    r.request_id = ChatApprovalRequestId::integer(id);
    r.kind = chat::presentation::ChatTimelineApprovalKind::FileChange;
    r.thread_id = "t";
    r.turn_id = turn;
    r.item_id = "i";
    r.available_decisions = {D::Accept, D::Decline};
    return r;
}

class RouterAppServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, layout_.bin / "codex-app-server");
        fs::copy_file("/bin/true", layout_.bin / "codex-code-mode-host");
        // Filled from required_protocol_extensions() instead of a written list, so the handshake
        // reply keeps up when that set changes.
        json extensions = json::array();
        for (auto name : transport::process::required_protocol_extensions()) extensions.push_back(std::string(name));
        json rules = json::array({json{{"method", "initialize"},
                                       {"actions", json::array({json{{"reply", {{"protocolExtensions", extensions}}}}})}}});
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the child is spawned.
        std::ofstream(layout_.runtime.storage_home / "fake-scenario.json") << json{{"rules", rules}}.dump();
        auto spawned = platform::async::block_on(*rt_, CodexAppServer::spawn_with_runtime(layout_.runtime, rt_.get()), tovalo::testing::kHangGuard);
        // The outer value says that the task ended in time, the inner one that the spawn
        // succeeded.
        ASSERT_TRUE(spawned && *spawned);
        server_ = std::move(**spawned);
        writer_ = std::make_unique<AppServerResponseWriter>(*server_);
    }

    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when there may be no server yet.
        if (!server_) return;
        // Read first, because shutdown takes the server away.
        const pid_t pid = server_->id();
        (void)platform::async::block_on(*rt_, CodexAppServer::shutdown(std::move(server_)), tovalo::testing::kHangGuard);
        EXPECT_TRUE(testing::process_gone(pid, 5000ms));
    }

    // The answers the child read, in order.
    std::vector<json> answers(std::size_t expected) {
        std::vector<json> out;
        // Polls for at most 400 * 25 ms = 10 s and reads the whole record again on each pass,
        // hence the clear(). On timeout it returns what it has, so callers must check the size.
        for (int i = 0; i < 400; ++i) {
            out.clear();
            std::ifstream in(layout_.runtime.storage_home / "fake-record.jsonl");
            for (std::string line; std::getline(in, line);) {
                // The child may be writing its last line still: only whole lines count.
                if (in.eof()) break;
                json record = json::parse(line);
                // The child also records the requests sent to it, such as "initialize"; only
                // messages with a "result" are answers.
                if (record["kind"] == "received" && record["message"].contains("result")) out.push_back(record["message"]);
            }
            if (out.size() >= expected) break;
            std::this_thread::sleep_for(25ms);
        }
        return out;
    }

    testing::TempDir dir_;
    transport::TestRuntime layout_{dir_.path()};
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime();
    std::unique_ptr<CodexAppServer> server_;
    std::unique_ptr<AppServerResponseWriter> writer_;
    // Stays empty in these tests: no turn has a live route, so a request goes to the observers or
    // is declined.
    notification_routing::RouteTable routes_;
    platform::async::BroadcastSender<ChatApprovalEvent> events_{kApprovalEventCapacity};
    // Built from the two members above, so it must stay below them.
    AppServerApprovalRouter router_{routes_, events_, rt_->clock_ptr()};
};

TEST_F(RouterAppServerTest, DeclinesReachTheChild) {
    // Nobody to ask: declined at once.
    ASSERT_TRUE(testing::run(*rt_, router_.handle_request(request(1, "u"), *writer_)));
    // Two approvals of one turn, then the turn ends.
    auto observer = events_.subscribe();
    // With the observer subscribed, these two stay pending and write nothing until decline_turn.
    ASSERT_TRUE(testing::run(*rt_, router_.handle_request(request(2, "v"), *writer_)));
    ASSERT_TRUE(testing::run(*rt_, router_.handle_request(request(3, "v"), *writer_)));
    ASSERT_TRUE(testing::run(*rt_, router_.decline_turn("t", "v", *writer_)));
    auto seen = answers(3);
    ASSERT_EQ(seen.size(), 3u);
    // The ids 1, 2, 3 in this order: the immediate decline first, then the turn's two in order of
    // arrival.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i], (json{{"id", i + 1}, {"result", {{"decision", "decline"}}}}));
    }
}

TEST_F(RouterAppServerTest, AResolutionReachesTheChildOnce) {
    auto observer = events_.subscribe();
    ASSERT_TRUE(testing::run(*rt_, router_.handle_request(request(4, "u"), *writer_)));
    const CodexAppServerApprovalResolution accept{ChatApprovalRequestId::integer(4), "t", "u", "i", D::Accept};
    ASSERT_TRUE(testing::run(*rt_, router_.resolve(accept, *writer_)));
    // The first resolve removed the approval, so the same resolution now fails instead of
    // answering twice.
    EXPECT_FALSE(testing::run(*rt_, router_.resolve(accept, *writer_)));
    auto seen = answers(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (json{{"id", 4}, {"result", {{"decision", "accept"}}}}));
}

} // namespace
} // namespace tovalo::agents::codex::app_server::actor::approvals
