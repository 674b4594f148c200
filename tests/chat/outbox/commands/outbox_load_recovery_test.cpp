// "chat_outbox_load_command" as the page calls it, through the program's
// dispatcher with the program's own drain services: the list it answers is
// the one load-time recovery leaves.
#include "app/program.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "ipc/dispatcher.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::outbox {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using storage::persistence::Entries;
using tovalo::testing::FakeShell;

class OutboxLoadRecoveryTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell->manage<platform::sql::Pool>(pool_);
        shell->manage<db_utils::SettingsRepository>(settings);
        shell->manage<session_messages::stored::queue::SessionMessageQueueFollower>(follower);
        shell->manage<service::drain::OutboxDrainServices>(std::make_shared<service::drain::ProgramOutboxDrainServices>());
        base = "s-" + utils::ids::new_v4_uuid();
        insert_session_row(base);
    }
    void TearDown() override {
        // The load wakes the drain, which ends at the drain step not built yet.
        int quiet_polls = 0;
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (storage::drain_state::is_session_draining(base)) quiet_polls = 0;
                return ++quiet_polls > 50;
            },
            5s));
    }

    model::records::WorkspaceChatOutboxEntry entry(std::string queue_id) const {
        auto e = testing::queued_entry(std::move(queue_id));
        e.session_id = base;
        e.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"};
        return e;
    }
    void write(Entries entries) {
        auto rt = tovalo::testing::make_runtime();
        auto written = platform::async::block_on(
            *rt, storage::persistence::mutate_session_entries_by(shell, base, false, [entries](Entries) { return entries; }),
            tovalo::testing::kHangGuard);
        ASSERT_TRUE(written && *written);
    }

    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<testing::RecordingFollower> follower = std::make_shared<testing::RecordingFollower>();
    std::string base;
};

TEST_F(OutboxLoadRecoveryTest, TheLoadAnswersTheRecoveredList) {
    auto claimed = entry("q-claimed");
    claimed.status = model::records::WorkspaceChatOutboxStatus::Sending;
    auto accepted = entry("q-accepted");
    accepted.status = model::records::WorkspaceChatOutboxStatus::Sending;
    write({entry("q-sent"), entry("q-next"), claimed, accepted});
    // The agent accepted this one; the other never got as far as the ledger.
    contracts::ChatSendResult taken;
    taken.status = contracts::ChatSendStatus::Sending;
    taken.operation_id = "op-q-accepted";
    taken.run_id = "run-gone";
    taken.thread_id = "thread-1";
    taken.turn_id = "turn-1";
    taken.accepted_at = 4;
    contracts::ChatOperationLedgerEntry in_flight;
    in_flight.status = "sending";
    in_flight.result = taken;
    in_flight.updated_at = 4;
    ASSERT_TRUE(operation_ledger::repository::persist_operation_ledger_entry(*settings, base, "op-q-accepted", in_flight));
    // Sent from a child session of the same scope.
    contracts::ChatOperationLedgerEntry sent;
    sent.status = "sent";
    sent.updated_at = 5;
    ASSERT_TRUE(operation_ledger::repository::persist_operation_ledger_entry(*settings, base + "::skills-agent",
                                                                            "op-q-sent", sent));

    auto answer = shell->call("main", "chat_outbox_load_command", platform::shell::IpcJsonBody{Json{{"appSessionId", base}}.dump()},
                              {});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->json;
    const auto loaded = Json::parse(answer->json);
    EXPECT_EQ(loaded.at("outcome"), "loaded");
    EXPECT_FALSE(loaded.contains("acceptedOperation"));
    const auto& entries = loaded.at("entries");
    ASSERT_EQ(entries.size(), 3u) << loaded.dump();
    EXPECT_EQ(entries[0].at("queueId"), "q-next");
    EXPECT_EQ(entries[0].at("status"), "queued");
    // Claimed, but nothing of it reached the ledger, so nothing reached the
    // agent: back in the queue, to be sent.
    EXPECT_EQ(entries[1].at("queueId"), "q-claimed");
    EXPECT_EQ(entries[1].at("status"), "queued");
    EXPECT_EQ(entries[1].at("autoDrain"), true);
    EXPECT_FALSE(entries[1].contains("error")) << loaded.dump();
    // Accepted by the agent, and no agent history can be read yet: held for the user.
    EXPECT_EQ(entries[2].at("queueId"), "q-accepted");
    EXPECT_EQ(entries[2].at("status"), "queued");
    EXPECT_EQ(entries[2].at("autoDrain"), false);
    EXPECT_EQ(entries[2].at("error"), service::ledger::kUnconfirmedDeliveryError);
}

} // namespace
} // namespace tovalo::chat::outbox
