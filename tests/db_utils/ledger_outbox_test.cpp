/*
 * Runs the settings and error log repositories against a real SQLite database and reads back what
 * each write left behind. The ledger tests save a series of statuses for one operation and check
 * which of them the stored row accepts. The outbox test writes through a transaction it opens
 * itself, so a save lasts only once that transaction commits, and then reads through the
 * repository's own pool. Results are often nested: the outer layer tells whether the statement
 * worked, the inner one whether a row was found or written.
 */
#include "db_utils/error_log_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/db_test.hpp"

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

class LedgerTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        repo_ = std::make_shared<SettingsRepository>(pool_);
    }
    // Saves the statuses in order for one operation and returns the one the row ends with. A
    // refused status still counts as a successful save, so the expectation inside the loop holds
    // for it too. The list must not be empty, because the final read relies on a row being there.
    std::string status_after(const std::vector<std::string>& statuses) {
        // A new id per call keeps the sequences within one test from meeting each other's rows.
        const std::string op = "op" + std::to_string(++ops_);
        std::int64_t t = 0;
        // Times run 1, 2, 3 and so on, so a refusal cannot be put down to an older timestamp.
        for (const auto& s : statuses) EXPECT_TRUE(repo_->save_operation_ledger_row("s", op, s, std::nullopt, ++t).has_value());
        return (*repo_->load_operation_ledger_row("s", op))->status;
    }
    std::shared_ptr<SettingsRepository> repo_;
    int ops_ = 0;
};

// "sent" yields to neither "failed" nor "sending". "sending" is not replaced by "failed", though a
// "failed" row may go back to "sending". "canceled" refuses "sending" but accepts "failed".
TEST_F(LedgerTest, RefusedTransitionsLeaveTheRow) {
    EXPECT_EQ(status_after({"sending", "sent", "failed"}), "sent");
    EXPECT_EQ(status_after({"sent", "sending"}), "sent");
    EXPECT_EQ(status_after({"canceled", "sending"}), "canceled");
    EXPECT_EQ(status_after({"sending", "failed"}), "sending");
    EXPECT_EQ(status_after({"failed", "sending"}), "sending");
    EXPECT_EQ(status_after({"canceled", "failed"}), "failed");

    // Saving the same status again is no refusal: payload and time are both replaced.
    ASSERT_TRUE(repo_->save_operation_ledger_row("s", "x", "sent", std::string("{\"a\":1}"), 1));
    ASSERT_TRUE(repo_->save_operation_ledger_row("s", "x", "sent", std::string("{\"a\":2}"), 2));
    EXPECT_EQ(*repo_->load_operation_ledger_row("s", "x"), (OperationLedgerRow{"sent", "{\"a\":2}", 2}));
    // A refusal protects the whole row, not just its status: the payload stays {"a":2} and the
    // time stays 2, although the save brought no payload and time 3.
    ASSERT_TRUE(repo_->save_operation_ledger_row("s", "x", "failed", std::nullopt, 3));
    EXPECT_EQ(*repo_->load_operation_ledger_row("s", "x"), (OperationLedgerRow{"sent", "{\"a\":2}", 2}));
    // An absent row is a successful read with no value, not an error.
    EXPECT_EQ(*repo_->load_operation_ledger_row("s", "missing"), std::nullopt);
}

TEST_F(LedgerTest, TheSaveReportsWhetherARowWasWritten) {
    struct Step {
        const char* status;
        std::int64_t at;
        bool written;
    } steps[] = {
        {"sending", 1, true},  // inserted
        {"sending", 1, true},  // rewritten with equal values
        {"sent", 2, true},
        {"failed", 3, false},  // refused by the stored "sent"
        {"sent", 2, true},
    };
    // The steps share one operation, so each builds on the row left by those before it and their
    // order matters. The last one succeeds because the refused "failed" left "sent" in place.
    for (const auto& step : steps) {
        auto written = repo_->save_operation_ledger_row("s", "w", step.status, std::nullopt, step.at);
        ASSERT_TRUE(written) << step.status;
        // The inner flag tells of a write, not of a change: a save with equal values reports true.
        EXPECT_EQ(*written, step.written) << step.status << " at " << step.at;
    }
}

TEST_F(LedgerTest, EntriesNewestFirstAndPayloads) {
    ASSERT_TRUE(repo_->save_operation_ledger_row("a", "op", "sent", std::nullopt, 5));
    ASSERT_TRUE(repo_->save_operation_ledger_row("b", "op", "sending", std::nullopt, 9));
    ASSERT_TRUE(repo_->save_operation_ledger_row("a", "op2", "failed", std::string("r"), 1));
    // Rows of one operation come from every session, sorted by time: 9 before 5. Session a's "op2"
    // belongs to another operation and stays out.
    EXPECT_EQ(*repo_->load_operation_ledger_entries_for_operation("op"),
              (std::vector<OperationLedgerSessionRow>{{"b", "sending", 9}, {"a", "sent", 5}}));
    auto payloads = *repo_->load_operation_ledger_payloads_for_session("a");
    // The row saved without a payload is counted along with the one holding "r".
    EXPECT_EQ(payloads.size(), 2u);

    // A value of the wrong storage class fails the whole list.
    exec("UPDATE chat_operation_ledger SET updated_at = 'soon' WHERE app_session_id = 'b'");
    // Text that is no number stays text in SQLite even under a numeric column affinity, so the
    // fault shows up only when the row is decoded.
    auto bad = repo_->load_operation_ledger_entries_for_operation("op");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::SqlError);
}

// A failed statement with a step of its own is DATABASE_ERROR naming the step;
// the stored outbox's own read and row decodes pass on the SQL layer's error.
TEST_F(LedgerTest, FailedStatementsAndSqlLayerErrorsKeepTheirVariants) {
    exec("DROP TABLE workspace_chat_outbox");
    auto ids = repo_->load_workspace_chat_outbox_session_ids();
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), ErrorKind::DatabaseError);
    // The step comes first and SQLite's own text follows, so both the failing action and its cause
    // can be read from the detail.
    EXPECT_TRUE(ids.error().detail().starts_with("Failed to list workspace chat outbox sessions: "))
        << ids.error().detail();
    EXPECT_NE(ids.error().detail().find("no such table: workspace_chat_outbox"), std::string::npos);
    auto outbox = repo_->load_workspace_chat_outbox("s");
    ASSERT_FALSE(outbox);
    EXPECT_EQ(outbox.error().kind(), ErrorKind::SqlError);
    EXPECT_NE(outbox.error().detail().find("no such table: workspace_chat_outbox"), std::string::npos)
        << outbox.error().detail();
}

TEST_F(LedgerTest, OutboxIdentityAndSessionMessages) {
    insert_session_row("s1");
    insert_session_row("s2");
    EXPECT_EQ(*repo_->load_workspace_chat_outbox("s1"), std::nullopt);
    // The message goes from s1 to s2 under the call id "call"; the lookups further down use the
    // recipient and that id to get back to the operation and the sender.
    NewSessionMessage msg{"op1", "s1", "s2", "call", std::nullopt, "chain", 1, 5, std::string("thr"),
                          SessionMessageDelivery::NeedsApproval};
    {
        auto tx = *pool_->begin(platform::sql::TransactionMode::Immediate);
        // A static function working on the caller's connection, so the outbox entry, the
        // operation's fingerprint and the message belong to one transaction.
        auto stored = SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
            tx.connection(), "s1", "s1", "op1", "A", "[not json", 10, msg);
        ASSERT_TRUE(stored);
        // True although the entries are not valid JSON: the text is stored as it stands.
        EXPECT_TRUE(*stored);
        ASSERT_TRUE(tx.commit());
    }
    {
        auto tx = *pool_->begin(platform::sql::TransactionMode::Immediate);
        // Another fingerprint: nothing else is written.
        auto stored = SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
            tx.connection(), "s1", "s1", "op1", "B", "[]", 11, msg);
        ASSERT_TRUE(stored);
        // A conflicting fingerprint is an ordinary answer, false, and not an error, so callers
        // have to look at the value as well as the result.
        EXPECT_FALSE(*stored);
    }
    EXPECT_EQ(*repo_->load_workspace_chat_outbox_operation_fingerprint("s1", "op1"), "A");
    EXPECT_EQ(*repo_->load_workspace_chat_outbox("s1"), "[not json");
    {
        // The first fingerprint again, so this is taken as a repeat of the same operation: the
        // entries are replaced, and passing the same message a second time does not make the save
        // fail.
        auto tx = *pool_->begin(platform::sql::TransactionMode::Immediate);
        auto stored = SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
            tx.connection(), "s1", "s1", "op1", "A", "[]", 11, msg);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(*stored);
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(*repo_->load_workspace_chat_outbox("s1"), "[]");
    // The session is listed even though its entries are now an empty array.
    EXPECT_EQ(*repo_->load_workspace_chat_outbox_session_ids(), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(*repo_->load_session_message_sender_call("s2", "call"), (SessionMessageSenderCall{"op1", "s1"}));
    EXPECT_EQ(*repo_->load_session_message_sender_call("s2", "other"), std::nullopt);

    auto row = *pool_->query_one("SELECT * FROM chat_session_messages");
    auto stored = *stored_session_message(row);
    EXPECT_EQ(stored.delivery, SessionMessageDelivery::NeedsApproval);
    EXPECT_EQ(stored.sender_thread_id, "thr");

    // Invalid outbox text comes back unchanged.
    exec("UPDATE workspace_chat_outbox SET entries_json = '{oops'");
    EXPECT_EQ(*repo_->load_workspace_chat_outbox("s1"), "{oops");
}

TEST(SessionMessageDeliveryParse, ExactWordsOnly) {
    EXPECT_EQ(parse_session_message_delivery(std::string("sent")), SessionMessageDelivery::Sent);
    EXPECT_EQ(parse_session_message_delivery(std::string("declined")), SessionMessageDelivery::Declined);
    // Matching respects case. An unknown word and a missing one both give no value.
    EXPECT_EQ(parse_session_message_delivery(std::string("Sent")), std::nullopt);
    EXPECT_EQ(parse_session_message_delivery(std::nullopt), std::nullopt);
}

using ErrorLogTest = DbTest;

TEST_F(ErrorLogTest, InsertsRowsWithDefaultsAndRefusesUnknownLevels) {
    auto repo = std::make_shared<ErrorLogRepository>(pool_);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(repo->insert_error("WARN", std::nullopt, "boom", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt));
    auto row = *pool_->query_one("SELECT * FROM error_logs");
    EXPECT_EQ(*row.text("level"), "WARN");
    for (const char* c : {"error_type", "context", "stack", "metadata", "app_version", "platform"}) {
        EXPECT_EQ(*row.optional_text(c), std::nullopt) << c;
    }
    // The start was cut down to whole seconds, so a row written at once is never below it; five
    // seconds leave room for a slow machine.
    EXPECT_GE(*row.i64("timestamp"), before);
    EXPECT_LE(*row.i64("timestamp"), before + 5);

    auto lower = repo->insert_error("warn", std::nullopt, "x", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt);
    ASSERT_FALSE(lower);
    // The kind shows that the refusal of the lower-case level comes from the SQL layer.
    EXPECT_EQ(lower.error().kind(), ErrorKind::SqlError);

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(repo->insert_error("ERROR", std::string("T"), "same", std::string("ctx"), std::string("st"),
                                       std::string("{not json"), std::string("1.0"), std::string("linux")));
    }
    // One WARN row and two identical ERROR rows make three: repeats are not merged, and the
    // refused insert left nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs WHERE metadata = '{not json'"), 2);
}

} // namespace
} // namespace tovalo::db_utils::testing
