// The ledger repository on a real database: persist, load, the memory
// fallback behind failed writes, the reopen, and the user-message item id.
#include "chat/operation_ledger/ledger_fixture.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::operation_ledger::repository {
namespace {

using testing::ledger_entry;

// Runs the ledger repository against a real table and follows an entry from persist to load,
// through failed writes that fall back to memory, and on to reopening and item id recovery.
// Statuses have a strength order that persist and load both respect, while the payload column also
// carries a user-message item id that has its own rules. Tests plant rows with put when they need
// a state that persist would not produce, and read the raw row back to check exactly what was
// stored. Table and fallback are both in play, so a load result alone does not tell which of them
// answered.
class LedgerRepositoryTest : public testing::LedgerDbTest {};

// The status stays at its default here; a test that needs another one sets it afterwards, as the
// reopen test does.
contracts::ChatSendResult accepted_result() {
    contracts::ChatSendResult result;
    result.operation_id = "op";
    result.run_id = "run-1";
    result.accepted_at = 3;
    return result;
}

TEST_F(LedgerRepositoryTest, ARecordedStatusIsNeverWeakened) {
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sent", 5)));
    const auto before = row("s", "op");
    // The later time does not help a weaker status. Unlike the memory store, which quietly keeps
    // the stronger entry, persist reports the refusal as an error.
    const auto refused = persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sending", 6));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chat operation 'op' already has stronger authority");
    EXPECT_EQ(row("s", "op"), before);
}

TEST_F(LedgerRepositoryTest, OnlyTheItemIdOfTheStoredPayloadSurvivesAPersist) {
    auto rich = ledger_entry("sending", 1);
    rich.result = accepted_result();
    rich.admission_ownership = contracts::ChatAdmissionOwnership::Dedicated;
    rich.admission_input_digest = "d";
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", rich));
    EXPECT_EQ(*testing::ok(load_durable_operation_ledger_entry(*repo, "s", "op")), rich);
    // A persist of equal strength replaces the row instead of merging into it: result, ownership
    // and digest from the earlier write are gone, and with no item id to keep the payload becomes
    // null.
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sending", 2)));
    EXPECT_EQ(row("s", "op")->result_json, std::nullopt);

    ASSERT_TRUE(persist_user_message_item_identity(*repo, "s", "op", "item-1"));
    // This entry brings no payload of its own, so the item id in the new JSON can only have been
    // carried over from the stored row.
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sent", 3)));
    EXPECT_EQ(row("s", "op")->result_json,
              R"({"result":null,"admissionOwnership":null,"admissionInputDigest":null,"userMessageItemId":"item-1"})");
    EXPECT_EQ(*testing::ok(durable_user_message_item_id(*repo, "s", "op")), "item-1");
}

TEST_F(LedgerRepositoryTest, AnUnreadablePayloadYieldsOnlyToSent) {
    put("s", "op", "sending", "not json", 1);
    const auto load = load_durable_operation_ledger_entry(*repo, "s", "op");
    ASSERT_FALSE(load);
    EXPECT_FALSE(load_operation_ledger_entry(*repo, "s", "op"));
    // The stored payload may hold facts that a rewrite would lose, so a canceled entry is stopped
    // with the same error the load gave. Sent outranks that concern and replaces the payload with
    // null.
    const auto refused = persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("canceled", 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), load.error());
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sent", 2)));
    EXPECT_EQ(*row("s", "op"), (db_utils::OperationLedgerRow{"sent", std::nullopt, 2}));
}

TEST_F(LedgerRepositoryTest, AFailedWriteIsKeptInMemoryUntilALaterWriteSucceeds) {
    // Only writes fail here and reads go on, so the missing row shows that the sent status loaded
    // below comes from memory.
    fail_writes();
    const auto failed = persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sent", 7));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Database error: Failed to save operation ledger: ")) << failed.error();
    EXPECT_FALSE(row("s", "op"));
    EXPECT_EQ(testing::ok(load_operation_ledger_entry(*repo, "s", "op"))->status, "sent");

    hide_table();
    EXPECT_EQ(testing::ok(load_operation_ledger_entry(*repo, "s", "op"))->status, "sent") << "memory while reads fail";
    // Nothing is held for this operation, so the read failure is reported and not mistaken for an
    // absent entry.
    EXPECT_FALSE(load_operation_ledger_entry(*repo, "s", "other"));
    restore_table();

    allow_writes();
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sent", 8)));
    // Once the row is stored the held copy is dropped; otherwise it would go on taking one of the
    // fallback's limited slots.
    EXPECT_FALSE(memory::operation_ledger_memory_fallback(memory::operation_ledger_key("s", "op")));
}

TEST_F(LedgerRepositoryTest, AFailedWriteIntoAFullFallbackReportsBothTexts) {
    // Sent entries fill all 256 slots, so the failed write cannot be kept anywhere. The error has
    // to name both failures, joined by a semicolon, with the fallback's text last.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(memory::store_operation_ledger_memory_fallback(
            memory::operation_ledger_key("x", "sent-" + std::to_string(i)), ledger_entry("sent", 1)));
    }
    fail_writes();
    const auto failed = persist_operation_ledger_entry(*repo, "s", "op", ledger_entry("sending", 1));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with(
        "; Chat operation fallback is full of sent authority; refusing to forget sent proof"))
        << failed.error();
}

TEST_F(LedgerRepositoryTest, TheLoadPrefersTheStrongerEntry) {
    // The stronger status wins whichever side holds it: stored sent at 5 beats held failed at 9,
    // and held canceled beats stored sending at the same time. On equal strength the stored row
    // wins even when the held one is newer, so the third case yields 5 and not 9.
    struct Case {
        const char* stored;
        std::int64_t stored_at;
        const char* held;
        std::int64_t held_at;
        const char* seen;
        std::int64_t seen_at;
    } cases[] = {
        {"sent", 5, "failed", 9, "sent", 5},
        {"sending", 5, "canceled", 5, "canceled", 5},
        {"sending", 5, "sending", 9, "sending", 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string op = "op-" + std::to_string(++n);
        put("s", op, c.stored, std::nullopt, c.stored_at);
        ASSERT_TRUE(memory::store_operation_ledger_memory_fallback(memory::operation_ledger_key("s", op),
                                                                   ledger_entry(c.held, c.held_at)));
        const auto seen = *testing::ok(load_operation_ledger_entry(*repo, "s", op));
        EXPECT_EQ(seen.status, c.seen) << op;
        EXPECT_EQ(seen.updated_at, c.seen_at) << op;
    }
}

TEST_F(LedgerRepositoryTest, OnlyAnUnchangedCanceledRowWithoutAnItemIsReopened) {
    auto canceled = ledger_entry("canceled", 10);
    canceled.result = accepted_result();
    canceled.result->status = contracts::ChatSendStatus::Canceled;
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op", canceled));

    // The caller passes the entry it believes is stored, and the reopen goes ahead only if that is
    // canceled and still matches the row. A mismatch is a plain false, not an error.
    EXPECT_FALSE(testing::ok(reopen_canceled_outbox_operation(*repo, "s", "op", ledger_entry("failed", 10), 20)));
    auto stale = canceled;
    // One unit of time, 9 against the stored 10, is enough to count as changed, so a caller acting
    // on an old view cannot revive the operation.
    stale.updated_at = 9;
    EXPECT_FALSE(testing::ok(reopen_canceled_outbox_operation(*repo, "s", "op", stale, 20)));
    EXPECT_EQ(row("s", "op")->status, "canceled");

    EXPECT_TRUE(testing::ok(reopen_canceled_outbox_operation(*repo, "s", "op", canceled, 20)));
    // Reopening clears the old result and takes the given time, 20, so nothing of the canceled
    // attempt remains in the row.
    EXPECT_EQ(*row("s", "op"), (db_utils::OperationLedgerRow{"sending", std::nullopt, 20}));

    // The message reached the agent's history: never again.
    ASSERT_TRUE(persist_operation_ledger_entry(*repo, "s", "op2", canceled));
    ASSERT_TRUE(persist_user_message_item_identity(*repo, "s", "op2", "item"));
    EXPECT_FALSE(testing::ok(reopen_canceled_outbox_operation(*repo, "s", "op2", canceled, 20)));
    EXPECT_EQ(row("s", "op2")->status, "canceled");
}

TEST_F(LedgerRepositoryTest, TheItemIdIsRecordedOnceAndThenOnlyConfirmed) {
    // Without a row there is nothing to attach the id to; the call still succeeds and does not
    // create one.
    EXPECT_TRUE(persist_user_message_item_identity(*repo, "s", "no-row", "item"));
    EXPECT_FALSE(row("s", "no-row"));

    put("s", "op", "sending", std::nullopt, 4);
    // Both ids are trimmed before use, so the padded operation id finds the row for op and the
    // item is stored as item-1.
    ASSERT_TRUE(persist_user_message_item_identity(*repo, "s", " op ", "  item-1 "));
    const auto written = row("s", "op");
    EXPECT_EQ(written->status, "sending");
    // Recording the item id leaves status and time alone. The time matters because a reopen
    // compares it with the caller's entry.
    EXPECT_EQ(written->updated_at, 4);
    EXPECT_EQ(*testing::ok(durable_user_message_item_id(*repo, "s", "op")), "item-1");
    // Repeating the same id is a success that leaves the row identical, so callers may retry; a
    // different id is refused.
    EXPECT_TRUE(persist_user_message_item_identity(*repo, "s", "op", "item-1"));
    EXPECT_EQ(row("s", "op"), written);
    const auto different = persist_user_message_item_identity(*repo, "s", "op", "item-2");
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error(), "Chat operation 'op' already maps to a different user-message item");

    struct Blank {
        const char* op;
        const char* item;
        const char* error;
    } blanks[] = {{"  ", "item", "Chat operation id is required"}, {"op", " \t", "Chat user-message item id is required"}};
    // Trimming comes before the check, so spaces or a tab count as missing.
    for (const auto& b : blanks) EXPECT_EQ(persist_user_message_item_identity(*repo, "s", b.op, b.item).error(), b.error);

    // An unreadable payload is left untouched by the write and reported as an error, while the
    // lookup of the item id treats it as having none.
    put("s", "bad", "sending", "{", 1);
    EXPECT_FALSE(persist_user_message_item_identity(*repo, "s", "bad", "item"));
    EXPECT_EQ(row("s", "bad")->result_json, "{");
    EXPECT_EQ(testing::ok(durable_user_message_item_id(*repo, "s", "bad")), std::nullopt);
}

TEST_F(LedgerRepositoryTest, RecoveredItemIdsGiveUserRowsTheirOperation) {
    const auto payload = [](const char* item) {
        return std::string(R"({"result":null,"admissionOwnership":null,"admissionInputDigest":null,"userMessageItemId":")") +
               item + "\"}";
    };
    // Only item-a survives. The id named shared belongs to two operations and is ambiguous, op-d
    // is not sent, op-e holds valid JSON that is not an object and is skipped with a log line, and
    // op-f belongs to another session.
    put("s", "op-a", "sent", payload("item-a"), 1);
    put("s", "op-b", "sent", payload("shared"), 1);
    put("s", "op-c", "sent", payload("shared"), 1);
    put("s", "op-d", "sending", payload("item-d"), 1);
    put("s", "op-e", "sent", "[1]", 1);
    put("other", "op-f", "sent", payload("item-f"), 1);
    platform::log::capture_start();
    const auto ids = testing::ok(recover_canonical_user_operation_ids(*repo, "s"));
    EXPECT_NE(platform::log::capture_take().find(
                  "Skipping malformed durable chat operation payload for 'op-e' while restoring timeline identity"),
              std::string::npos);
    EXPECT_EQ(ids, (std::map<std::string, std::string>{{"item-a", "op-a"}}));

    std::vector<contracts::ChatTimelineEntry> entries(3);
    entries[0].id = "row-0";
    entries[0].item_id = "item-a";
    // All three entries carry the recovered item id, so what separates them is the rest: the
    // second already has its own operation id, which is kept, and the third is an agent reply,
    // which never takes the user's operation.
    entries[1].id = "row-1";
    entries[1].item_id = "item-a";
    entries[1].operation_id = "op-own";
    entries[2].id = "row-2";
    entries[2].item_id = "item-a";
    entries[2].kind = contracts::ChatTimelineEntryKind::AgentReply;
    apply_recovered_user_operation_ids(entries, ids);
    // The row id is rebuilt from the operation id along with the operation field, so both change
    // together from row-0.
    EXPECT_EQ(entries[0].id, "user-message::op-a");
    EXPECT_EQ(entries[0].operation_id, "op-a");
    EXPECT_EQ(entries[1].id, "row-1");
    EXPECT_EQ(entries[1].operation_id, "op-own");
    EXPECT_EQ(entries[2].id, "row-2");
}

} // namespace
} // namespace tovalo::chat::operation_ledger::repository
