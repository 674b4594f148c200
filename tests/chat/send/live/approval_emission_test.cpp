// An approval as a live row of its run: the touch of the active run, the
// project directory of its recorded access, and the resolution taking the
// request's place.
#include "chat/send/live/approval_emission.hpp"

#include "chat/send/live/live_events/emission_fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::send::live::approval_emission {
namespace {

using approvals::models::ChatApprovalDecision;
using approvals::models::ChatApprovalEvent;
using approvals::models::ChatApprovalRequest;
using nlohmann::json;
using presentation::ChatTimelineApprovalStatus;

// Identity is fixed and only the time and thread vary, so two calls describe the same request at
// different moments. The tests rely on this: request_at(0).block_id() is compared with rows
// emitted at other times, which works because the time does not enter the block id.
ChatApprovalRequest request_at(std::int64_t at, std::string thread = "thread-1") {
    ChatApprovalRequest request;
    request.request_id = approvals::models::ChatApprovalRequestId::integer(7);
    request.thread_id = std::move(thread);
    request.turn_id = "turn-1";
    request.item_id = "item-1";
    request.started_at_ms = at;
    request.command = "rm -rf build";
    request.cwd = "/proj/sub";
    return request;
}

class ApprovalEmissionTest : public tovalo::testing::EmissionTest {
protected:
    // Runs the emission to its end on the fixture's runtime, so callers can check the results on
    // the next line. Without a thread the row lands on the session's own timeline. with_status
    // asks for the run-status row beside the approval, which turns one stored row into two while
    // the run is active.
    void emit_event(std::string run, ChatApprovalEvent event, std::optional<std::string> thread = std::nullopt,
                    bool with_status = true) {
        tovalo::testing::run(*rt_, emit_live_approval_event_with_status(shell_, session, std::move(run),
                                                                        std::move(thread), std::move(event),
                                                                        with_status));
    }
    // Dereferences the registry's answer unchecked, so the session must have an active run when
    // this is called; each test calls begin_run first.
    std::int64_t updated_at() { return runs::registry::peek_active_chat_run(session)->updated_at; }
    // Loads the overlay from the database again on each call, so a test sees what was persisted
    // and not what was handed to the emission.
    std::vector<json> stored_rows(const std::string& target) {
        std::vector<json> rows;
        for (const auto& block : stored(target).blocks) rows.push_back(block.wire);
        return rows;
    }
};

// The absence of a decision is a case of its own: nullopt maps to Expired, while an explicit
// Cancel maps to Cancelled.
TEST(ApprovalRowStatus, EachResolutionHasItsStatus) {
    const std::pair<std::optional<ChatApprovalDecision>, ChatTimelineApprovalStatus> cases[] = {
        {ChatApprovalDecision::Accept, ChatTimelineApprovalStatus::Accepted},
        {ChatApprovalDecision::AcceptForSession, ChatTimelineApprovalStatus::AcceptedForSession},
        {ChatApprovalDecision::AcceptBroadly, ChatTimelineApprovalStatus::AcceptedBroadly},
        {ChatApprovalDecision::Decline, ChatTimelineApprovalStatus::Declined},
        {ChatApprovalDecision::Cancel, ChatTimelineApprovalStatus::Cancelled},
        {std::nullopt, ChatTimelineApprovalStatus::Expired},
    };
    for (const auto& [decision, status] : cases) EXPECT_EQ(approval_row_status(decision), status);
}

// The recorded access makes /proj the project of the active run, so the request's cwd of /proj/sub
// is shown as "sub". The request lies 500 ms after the start, which lifts the run's updated time
// by exactly that much.
TEST_F(ApprovalEmissionTest, TheActiveRunIsTouchedAndItsProjectShortensPaths) {
    const auto run = begin_run();
    runs::registry::record_chat_run_access(session, run, {"/proj", "full-auto"});
    const auto started = updated_at();

    // The spaces around the run id must be trimmed before the active run is looked up. Otherwise
    // the touch and the project directory would both be missed, and the stored runId would differ
    // from run.
    emit_event(" " + run + " ", {ChatApprovalEvent::Requested{request_at(started + 500)}});

    EXPECT_EQ(updated_at(), started + 500);
    const auto rows = stored_rows(session);
    ASSERT_EQ(rows.size(), 2u) << "the approval and the run-status row";
    EXPECT_EQ(rows[0]["id"], request_at(0).block_id());
    EXPECT_EQ(rows[0]["runId"], run);
    EXPECT_EQ(rows[0]["approval"]["cwd"], "sub");
    EXPECT_EQ(rows[1]["id"], "thinking-" + run);
    // Both rows travel in one payload, since a payload carries the overlay of a target and not a
    // single row.
    ASSERT_EQ(relayed().size(), 1u);
    EXPECT_EQ(relayed()[0]["timestamp"], started + 500) << "the request's time";
}

// The updated time is a maximum. A request from 60000 ms before the start leaves it where it was,
// yet the row is still recorded and relayed.
TEST_F(ApprovalEmissionTest, AnEarlierRequestNeverLowersTheUpdatedTime) {
    const auto run = begin_run();
    const auto started = updated_at();
    emit_event(run, {ChatApprovalEvent::Requested{request_at(started - 60000)}});
    EXPECT_EQ(updated_at(), started);
    EXPECT_EQ(relayed().size(), 1u) << "still emitted";
}

TEST_F(ApprovalEmissionTest, ABlankRunEmitsAndTouchesNothing) {
    // A run is active here so that a wrong touch would show: the request is 500 ms newer than the
    // run's start and would raise its updated time.
    begin_run();
    const auto started = updated_at();
    emit_event("  ", {ChatApprovalEvent::Requested{request_at(started + 500)}});
    EXPECT_EQ(updated_at(), started);
    EXPECT_TRUE(relayed().empty());
    EXPECT_TRUE(stored(session).blocks.empty());
}

TEST_F(ApprovalEmissionTest, TheResolutionReplacesTheRequestRow) {
    const auto run = begin_run();
    const auto started = updated_at();
    // Leaving out the run-status row makes the overlay hold the approval alone, so the count of
    // one below and after the resolution proves replacement and not addition.
    emit_event(run, {ChatApprovalEvent::Requested{request_at(started + 1)}}, std::nullopt, false);
    ASSERT_EQ(stored_rows(session).size(), 1u) << "without the run-status row";
    EXPECT_EQ(stored_rows(session)[0]["approval"]["status"], "pending");

    // The resolution carries the same request identity with a later time, so it maps to the same
    // block id and overwrites the pending row. The row's content changes, which is why a second
    // payload goes out.
    emit_event(run, {ChatApprovalEvent::Resolved{request_at(started + 2), ChatApprovalDecision::Decline}}, std::nullopt,
               false);
    const auto rows = stored_rows(session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], request_at(0).block_id());
    EXPECT_EQ(rows[0]["approval"]["status"], "declined");
    EXPECT_EQ(rows[0]["activity"]["title"], "Permission decision");
    EXPECT_EQ(relayed().size(), 2u);
}

// The run id is the child thread's own id, while the registry holds another run for the session.
// The request is 900 ms newer than that run, and the run has a project of /proj, so both a wrong
// touch and a borrowed project directory would be visible.
TEST_F(ApprovalEmissionTest, AnApprovalOfARunThatIsNotActiveIsEmittedWithoutTouchOrProject) {
    // A watched child thread emits under its own id while the session runs another run.
    const std::string thread = "th-w";
    const auto other = begin_run();
    runs::registry::record_chat_run_access(session, other, {"/proj", "full-auto"});
    // Both sets need the entry: the thread must be authorized for writing and also recognised as a
    // watched child. The key pushed next lets TearDown stop the refresh that the emission starts
    // for this thread.
    watched->authorized.insert({session, thread, thread, thread});
    watched->child_authorized.insert({session, thread, thread, thread});
    watched_keys.push_back(thread);
    const auto started = updated_at();

    emit_event(thread, {ChatApprovalEvent::Requested{request_at(started + 900, thread)}}, thread);

    EXPECT_EQ(updated_at(), started);
    const auto rows = stored_rows(thread);
    // with_status is left at true, yet one row is stored: a run that is not active gets no
    // run-status row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["approval"]["cwd"], "/proj/sub") << "no project directory";
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["threadId"], thread);
}

} // namespace
} // namespace tovalo::chat::send::live::approval_emission
