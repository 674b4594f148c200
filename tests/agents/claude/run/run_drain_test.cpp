// A queued message of a Claude session drained through the outbox's send
// execution with the program's own Claude start: the run goes to the scripted
// host and the entry ends "sent".
#include "chat/entrypoints/send/send_fixture.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "db_utils/session_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stored for the session during set-up and expected back as the thread id of the accepted
// operation.
constexpr std::string_view kDrainNative = "8c0b7d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";

// Only the preflight and the host are scripted here. The test writes an outbox entry, runs one
// drain pass to its end, and then compares the pass result, the requests the host received and the
// ledger row.
class ClaudeOutboxDrain : public chat::outbox::testing::OutboxLedgerTest {
public:
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<chat::outbox::service::drain::OutboxDrainServices>(
            std::make_shared<chat::outbox::service::drain::ProgramOutboxDrainServices>());
        // The preflight admits the Claude selection; the start is the program's own.
        paths->preflight_agent = tovalo::runtime::ChatAgent::Claude;
        app->manage<dispatch::selection::ChatSelectionAuthority>(paths);
        // The base fixture's session is turned into a Claude one, and the row added next ties it
        // to a native session id for the run to use.
        exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {base});
        exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ($1, $2)",
             {base, std::string(kDrainNative)});
    }
    void TearDown() override {
        // Waits until no drain has been seen for a while, so that none is still working when the
        // base fixture is taken down. From a quiet start the 51st poll ends the wait; a poll that
        // sees a drain sets the count back, which leaves it at 1. A single quiet poll could fall
        // between two passes.
        int quiet_polls = 0;
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (chat::outbox::storage::drain_state::is_session_draining(base)) quiet_polls = 0;
                return ++quiet_polls > 50;
            },
            10s));
        OutboxLedgerTest::TearDown();
    }
    std::shared_ptr<chat::entrypoints::send::testing::ScriptedSendPaths> paths =
        std::make_shared<chat::entrypoints::send::testing::ScriptedSendPaths>();
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    // The null value unsets the variable for the test, so the result does not depend on the
    // environment of whoever runs it.
    tovalo::testing::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", nullptr};
};

TEST_F(ClaudeOutboxDrain, AQueuedMessageOfAClaudeSessionIsSentToTheHost) {
    const json idle{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", "idle"}};
    const json reply{{"type", "assistant"},
                     {"uuid", "u1"},
                     {"message", {{"id", "m1"}, {"content", json::array({{{"type", "text"}, {"text", "Hi"}}})}}}};
    // On "send" the host answers first, then emits the reply and last the idle state. The
    // "messageSaved" request has its own rule, which reports the message as saved.
    fake.host_scenario(
        {{"rules",
          json::array({json{{"match", {{"method", "send"}}},
                            {"actions", json::array({json{{"answer", {{"result", json::object()}}}},
                                                     json{{"event", {{"event", "message"}, {"message", reply}}}},
                                                     json{{"event", {{"event", "message"}, {"message", idle}}}}})}},
                       json{{"match", {{"method", "messageSaved"}}},
                            {"actions", json::array({json{{"answer", {{"result", {{"saved", true}}}}}}})}}})}});
    // The entry "q-1" gives the operation id "op-q-1", which the result and the ledger are checked
    // for below.
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    auto pass = await(chat::outbox::service::drain::drain_session_entries(app, base));
    ASSERT_TRUE(pass) << pass.error().to_string();
    EXPECT_EQ(pass->outcome, chat::outbox::model::records::WorkspaceChatOutboxOutcome::Sent);
    // A sent entry leaves the outbox, so nothing remains for another pass.
    EXPECT_TRUE(pass->entries.empty());
    ASSERT_TRUE(pass->accepted_operation);
    EXPECT_EQ(pass->accepted_operation->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(pass->accepted_operation->operation_id, "op-q-1");
    EXPECT_EQ(pass->accepted_operation->thread_id, kDrainNative);

    const auto sent = fake.host_requests("send");
    // Exactly one request: the message was not sent to the host twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], "Hello");
    // The model name reaches the host's open request as the queued entry has it. Using at(0) makes
    // a missing open request throw instead of reading past the end.
    EXPECT_EQ(fake.host_requests("open").at(0)["model"], "gpt-5");
    auto status = pool_->query_optional(
        "SELECT status FROM chat_operation_ledger WHERE app_session_id = $1 AND operation_id = 'op-q-1'", {base});
    // First the query must have succeeded, then a row must have been found; only after that may
    // the status be read.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->text("status").value_or(""), "sent");
}

} // namespace
} // namespace tovalo::agents::claude::run
