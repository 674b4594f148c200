// The program's drain services as their callers reach them through shared
// state: a drain pass and a submission use the ledger's real answers, and
// every service answers through the free functions.
#include "chat/outbox/service/drain/program_services.hpp"

#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/outbox/service/commands/submit/submit_fixture.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"
#include "chat/outbox/service/send_attempt/arguments.hpp"
#include "chat/outbox/storage/drain_state.hpp"

namespace tovalo::chat::outbox::service::drain {
namespace {

using namespace std::chrono_literals;
using storage::persistence::cached_entries;
using storage::persistence::Entries;

class ProgramDrainServicesTest : public testing::OutboxLedgerTest {
public:
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        ASSERT_TRUE(app->manage<OutboxDrainServices>(std::make_shared<ProgramOutboxDrainServices>()));
        app->manage<testing::reconciliation::SessionChatSettingsReconciler>(reconciler);
    }
    void TearDown() override {
        // Drains woken meanwhile run once their lanes are free; none may
        // outlive the database.
        lanes.clear();
        int quiet_polls = 0;
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (storage::drain_state::is_session_draining(base) || storage::drain_state::is_session_draining(child)) {
                    quiet_polls = 0;
                }
                return ++quiet_polls > 50;
            },
            5s));
        OutboxLedgerTest::TearDown();
    }
    void hold_lanes() {
        for (const auto& session : {base, child}) {
            for (auto lane : {storage::drain_state::kNormalLane, storage::drain_state::kSteerLane}) {
                lanes.push_back(storage::drain_state::try_start_lane(session, lane));
            }
        }
    }
    model::records::WorkspaceChatOutboxSubmitRequest request(std::string queue_id, const std::string& session) {
        model::records::WorkspaceChatOutboxSubmitRequest r;
        r.operation_id = "op-" + queue_id;
        r.queue_id = std::move(queue_id);
        r.session_id = session;
        r.user_text = "Hello";
        r.prompt_text = "Hello";
        r.created_at = 1700000000000;
        r.updated_at = 1700000000000;
        return r;
    }

    std::shared_ptr<testing::ScriptedReconciler> reconciler = std::make_shared<testing::ScriptedReconciler>();
    std::vector<std::optional<storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes;
};

TEST_F(ProgramDrainServicesTest, ADrainPassRemovesAnEntryTheLedgerRecordsAsSent) {
    auto sent = entry("q-1", base);
    sent.operation_id = "op-sent";
    ASSERT_TRUE(write(base, {sent, entry("q-2", base)}));
    put(child, "op-sent", "sent");
    app->clear();

    const auto pass = await(commands::drain_outbox(app, base));
    // The pass goes on to the drain step for the next entry, which no agent
    // takes here: it stays in the outbox.
    ASSERT_TRUE(pass) << pass.error().to_string();
    const auto left = cached_entries(base);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().queue_id, "q-2");
    EXPECT_EQ(storage::persistence::decode_stored_entries(*row(base), base)->size(), 1u);
    const auto events = outbox_events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::all_of(events.begin(), events.end(), [&](const std::string& s) { return s == base; }));
}

TEST_F(ProgramDrainServicesTest, ASubmissionReusingAnOperationWithLedgerHistoryInTheScopeIsRefused) {
    hold_lanes();
    put(child, "op-q-9", "failed");
    const auto refused = await(commands::submit::flow::submit_outbox_request(app, request("q-9", base)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Conflict: This operation has prior delivery history that cannot be safely matched to this request. "
              "Check the timeline before sending a new message.");
    EXPECT_FALSE(row(base));

    // History in another scope does not count.
    put(other, "op-q-8", "sent");
    const auto accepted = await(commands::submit::flow::submit_outbox_request(app, request("q-8", base)));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
}

TEST_F(ProgramDrainServicesTest, EveryServiceAnswersThroughTheFreeFunctions) {
    const auto e = entry("q-1", base);
    // The step finds nothing to claim in an empty outbox; the preflight refuses
    // an entry without its own selection.
    const auto step = await(attempt_next_entry(app, base, e, 1, std::nullopt, false));
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_TRUE(std::holds_alternative<StepContinue>(*step));
    auto bare = e;
    bare.selection_snapshot.reset();
    const auto preflight = await(preflight_exact_entry_selection(app, base, bare));
    ASSERT_TRUE(preflight);
    ASSERT_FALSE(*preflight);
    EXPECT_EQ(preflight->error(), send_attempt::arguments::kMissingSelectionRefusal);

    // Recovery, the next drainable entry and protocol reconciliation are built.
    const auto recovered = await(recovered_visible_entries(app, base));
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_TRUE(recovered->empty());
    const auto next = await(next_drainable_entry(app, base, {e}));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->next, e);
    const auto reconciled = await(reconcile_sending_entries_from_protocol(app, base, {e}));
    ASSERT_TRUE(reconciled) << reconciled.error().to_string();
    EXPECT_FALSE(reconciled->changed);
    EXPECT_TRUE(reconciled->entries.empty());

    // The built ones answer through the free functions.
    put(base, "op-q-1", "sending");
    const auto authority = await(commit_authority_for_entries(app, base, {e}));
    ASSERT_TRUE(authority);
    EXPECT_TRUE(authority->sent.empty());
    EXPECT_EQ(authority->unconfirmed, scope::OperationIds{"op-q-1"});
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(app, child, "op-q-1")), true);
    const auto accepted = await(accepted_operation_result_for_session_scope(app, base, "op-q-1"));
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted);
}

} // namespace
} // namespace tovalo::chat::outbox::service::drain
