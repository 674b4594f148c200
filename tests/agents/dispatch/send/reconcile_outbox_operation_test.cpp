// Whether an outbox operation reached its agent, through the agent dispatch:
// a scripted lookup when one is registered; otherwise the session's stored
// agent picks the Codex thread items (over the scripted fake app-server) or
// the Claude conversation, every failure answered as a display text.
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"

#include "agents/codex/history/session_access/chat/history_reconciliation.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::dispatch::send {
namespace {

using namespace codex::history::testing_support;

class FoundInHistory final : public OutboxOperationReconciler {
public:
    platform::async::Task<ReconciledOutboxOperation>
    reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle>, std::string session_id,
                               std::string operation_id, std::optional<std::string> thread_id) override {
        asked = session_id + "/" + operation_id + "/" + thread_id.value_or("-");
        chat::contracts::ChatSendResult result;
        result.status = chat::contracts::ChatSendStatus::Sent;
        result.operation_id = operation_id;
        co_return ReconciledOutboxOperation(result);
    }
    std::string asked;
};

TEST(ReconcileOutboxOperationTest, TheRegisteredLookupIsAskedWithTheSessionOperationAndThread) {
    auto rt = tovalo::testing::make_runtime();
    tovalo::testing::TempDir dir;
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    auto found = std::make_shared<FoundInHistory>();
    app->manage<OutboxOperationReconciler>(found);
    auto outcome = tovalo::testing::run(*rt, reconcile_outbox_operation(app, "session-1", "op-1", "thread-1"));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->operation_id, "op-1");
    EXPECT_EQ(found->asked, "session-1/op-1/thread-1");
    rt->shutdown();
}

// "s" is a Codex session linked to thread "t" in profile A's own folders,
// whose history holds the user message of "op-1"; "c" is a Claude session.
class DispatchOutboxReconcile : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        world_.link("s", "s", kProfileA, "t", CodexLinkWorld::file(home(kProfileA) / "sessions/t.jsonl"), "available");
        const json user = {{"turnId", "turn-1"},
                           {"createdAtMs", 1000},
                           {"updatedAtOrdinal", 1},
                           {"item", {{"type", "userMessage"}, {"id", "u1"}, {"clientId", "op-1"}}}};
        serve(kProfileA, json::array(), {{"threads", {{"t", json::object()}}}, {"thread_items", {{"t", {{"envelopes", {user}}}}}}});
        world_.add_session("c");
        world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 'c'");
        world_.exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('c', 'native-1')");
        world_.exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, "
                    "display_text, attachments, created_at) VALUES ('c', 'op-1', 'message-1', 'run-7', 'Hello', '[]', 5)");
    }
    ReconciledOutboxOperation reconcile(std::string session, std::string operation, std::optional<std::string> thread) {
        return on_caller(reconcile_outbox_operation(app_, std::move(session), std::move(operation), std::move(thread)));
    }
    std::int64_t ledger_rows() {
        auto row = world_.pool()->query_one("SELECT COUNT(*) AS n FROM chat_operation_ledger");
        EXPECT_TRUE(row);
        return row ? *row->i64("n") : -1;
    }
};

TEST_F(DispatchOutboxReconcile, ACodexSessionIsAnsweredByTheCodexHistoryAsItIs) {
    // Not found and failures: the same answer as the Codex check's own, for the same arguments.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> asked = {
        {"s", "op-missing", std::nullopt},
        {"s::skills-agent", "op-missing", std::string("  ")},
        {"s", " \t", std::nullopt},
        {"s", "op-1", std::string("t-unknown")},
    };
    for (const auto& [session, operation, thread] : asked) {
        const auto direct = on_caller(codex::history::session_access::chat::history_reconciliation::
                                          reconcile_codex_outbox_operation(app_, session, operation, thread));
        EXPECT_EQ(reconcile(session, operation, thread), direct) << session << " " << operation;
    }
    EXPECT_EQ(ledger_rows(), 0);

    // Found: the entry's turn on the thread searched, recorded as sent.
    auto found = reconcile("s::skills-agent", " op-1 ", std::nullopt);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ((*found)->operation_id, "op-1");
    EXPECT_EQ((*found)->thread_id, "t");
    EXPECT_EQ((*found)->turn_id, "turn-1");
    EXPECT_EQ((*found)->run_id, std::nullopt);
    EXPECT_EQ(ledger_rows(), 1);
}

TEST_F(DispatchOutboxReconcile, FailuresAreDisplayTextsAndAClaudeOperationOfAnotherConversationRecordsNothing) {
    EXPECT_EQ(reconcile("nobody::skills-agent", "op-1", std::nullopt),
              ReconciledOutboxOperation(std::unexpected(std::string("Validation error: The chat session does not exist."))));
    EXPECT_EQ(reconcile("c", "op-1", std::string("native-2")),
              ReconciledOutboxOperation(std::unexpected(std::string("This operation belongs to a different Claude session."))));
    // An operation the session never handed to Claude did not reach it; no host is asked.
    EXPECT_EQ(reconcile("c", "op-2", std::string("native-1")), ReconciledOutboxOperation(std::nullopt));
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_TRUE(requests(kProfileA, "thread/items/list").empty()) << "the Codex history was never read";
}

} // namespace
} // namespace tovalo::agents::dispatch::send
