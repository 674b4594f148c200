// Sent authority found across the session ids of one scope.
#include "chat/operation_ledger/aliases.hpp"
#include "chat/operation_ledger/ledger_fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::operation_ledger::aliases {
namespace {

using testing::ledger_entry;

// Checks how sent authority is found across a base session id and its scoped ids, first in the
// order of the candidates and then in the confirmation that reads both the database and the memory
// fallback. Rows are planted with put or an entry is stored straight into the fallback, the lookup
// runs for scope B, and the table is read back to see which row was rewritten. The fixture empties
// the process-wide fallback around each test, so held proof cannot leak from one case into the
// next.
class ScopedLedgerTest : public testing::LedgerDbTest {};

TEST_F(ScopedLedgerTest, CandidatesPutSentRowsFirstThenTheRequestedIdThenByteOrder) {
    // The times do not drive the order: b at 8 is newer than a at 6, yet a comes first by bytes. C
    // is sent but lies outside scope B, so it must not appear.
    const std::vector<db_utils::OperationLedgerSessionRow> rows = {
        {"B::skills-agent::z", "sending", 9}, {"B::skills-agent::b", "sent", 8}, {"C", "sent", 7},
        {"B::skills-agent::a", "sent", 6},    {"B", "sending", 5},
    };
    // This id has no row and becomes a candidate only through memory. Its held status is sent, yet
    // it is listed after B, because only sent rows lead.
    ASSERT_TRUE(memory::store_operation_ledger_memory_fallback(memory::operation_ledger_key("B::skills-agent", "op"),
                                                               ledger_entry("sent", 1)));
    EXPECT_EQ(scoped_operation_ledger_candidate_session_ids("B", "op", rows),
              (std::vector<std::string>{"B::skills-agent::a", "B::skills-agent::b", "B", "B::skills-agent",
                                        "B::skills-agent::z"}));
    // A scoped id searches the same scope as its base. Here the requested id is itself a sent row,
    // so it moves ahead of a.
    EXPECT_EQ(scoped_operation_ledger_candidate_session_ids("B::skills-agent::b", "op", rows),
              (std::vector<std::string>{"B::skills-agent::b", "B::skills-agent::a", "B", "B::skills-agent",
                                        "B::skills-agent::z"}));
}

TEST_F(ScopedLedgerTest, SentAuthorityUnderAScopedIdIsRepairedWhereItIs) {
    put("B::skills-agent", "op", "sent", std::nullopt, 42);
    // The base row is newer but only sending, so the result must carry 42 from the scoped row, not
    // 50.
    put("B", "op", "sending", std::nullopt, 50);
    put("C", "op", "sent", std::nullopt, 60);
    const auto confirmed = testing::ok(confirm_sent_operation_for_scope(*repo, "B", "op"));
    ASSERT_TRUE(confirmed);
    ASSERT_TRUE(confirmed->result);
    EXPECT_EQ(confirmed->result->status, contracts::ChatSendStatus::Sent);
    EXPECT_EQ(confirmed->result->operation_id, "op");
    EXPECT_EQ(confirmed->result->completed_at, 42);
    // With no stored payload the result is built from the row's status and time, so no acceptance
    // time can be given.
    EXPECT_FALSE(confirmed->result->accepted_at);
    EXPECT_EQ(row("B::skills-agent", "op")->result_json,
              R"({"result":{"status":"sent","operationId":"op","completedAt":42},"admissionOwnership":null,)"
              R"("admissionInputDigest":null,"userMessageItemId":null})");
    EXPECT_EQ(row("B", "op")->status, "sending");
}

TEST_F(ScopedLedgerTest, AnUnreadableSentRowStillProvesTheSend) {
    // The status column alone carries the proof; the broken payload is replaced by a rebuilt one
    // that takes its completion time, 12, from the row.
    put("B", "op", "sent", "{broken", 12);
    const auto confirmed = testing::ok(confirm_sent_operation_for_scope(*repo, "B", "op"));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->result->completed_at, 12);
    EXPECT_NE(row("B", "op")->result_json, "{broken");
}

TEST_F(ScopedLedgerTest, SentProofHeldOnlyInMemoryIsFound) {
    ASSERT_TRUE(memory::store_operation_ledger_memory_fallback(memory::operation_ledger_key("B::skills-agent", "op"),
                                                               ledger_entry("sent", 3)));
    const auto confirmed = testing::ok(confirm_sent_operation_for_scope(*repo, "B", "op"));
    ASSERT_TRUE(confirmed);
    // No row existed before the call, so finding one shows that the held proof was written to the
    // table.
    EXPECT_EQ(row("B::skills-agent", "op")->status, "sent");
}

TEST_F(ScopedLedgerTest, WithoutSentAuthorityTheFirstLoadErrorIsReported) {
    EXPECT_EQ(testing::ok(confirm_sent_operation_for_scope(*repo, "B", "op")), std::nullopt);
    put("B", "op", "sending", std::nullopt, 1);
    EXPECT_EQ(testing::ok(confirm_sent_operation_for_scope(*repo, "B", "op")), std::nullopt);
    // A missing row and a readable sending row both mean no proof, but an unreadable unsent row
    // leaves the question open and has to surface as an error.
    put("B::skills-agent", "op", "sending", "{broken", 2);
    const auto failed = confirm_sent_operation_for_scope(*repo, "B", "op");
    EXPECT_FALSE(failed);
}

} // namespace
} // namespace tovalo::chat::operation_ledger::aliases
