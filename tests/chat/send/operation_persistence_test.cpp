// The ledger writes of a send's stages, on a real database, and the input text.
#include "chat/send/operation_persistence.hpp"

#include "chat/operation_ledger/ledger_fixture.hpp"
#include "chat/send/input.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::send::operation_persistence {
namespace {

using operation_ledger::testing::ledger_entry;

// Adds an async runtime to the ledger database fixture, so that the persist tasks can be run to
// their result from plain test code.
class SendStageTest : public operation_ledger::testing::LedgerDbTest {
protected:
    // The runtime stops first, so no task can still be using the repository while the base fixture
    // takes the database down.
    void TearDown() override {
        rt->shutdown();
        LedgerDbTest::TearDown();
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    // Fixes session s, run-1 and thread-1 and leaves operation, time and turn open. The revocation
    // cases rely on exactly these ids.
    Written accept(std::optional<std::string> op, std::int64_t at, std::string turn = "turn-1") {
        return run(persist_accepted_operation_if_needed(repo, "s", std::move(op), "run-1", "thread-1",
                                                        std::move(turn), at, std::nullopt, std::nullopt));
    }
    // Gives nullopt both for an unknown operation and for an entry without a result. A failed load
    // is handled by ok, not reported as nullopt.
    std::optional<std::int64_t> accepted_at(const std::string& op) {
        auto entry = operation_ledger::testing::ok(operation_ledger::repository::load_operation_ledger_entry(*repo, "s", op));
        if (!entry || !entry->result) return std::nullopt;
        return entry->result->accepted_at;
    }
    // The status doubles as the operation id, so each status gets a row of its own.
    std::optional<db_utils::OperationLedgerRow> put_and_row(const std::string& status) {
        put("s", status, status, std::nullopt, 1);
        return row("s", status);
    }
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
};

// All four stages report success without an operation id, so a true result does not prove that a
// row was written. The row count does.
TEST_F(SendStageTest, WithoutAnOperationIdNothingIsWritten) {
    contracts::ChatSendResult sent;
    sent.status = contracts::ChatSendStatus::Sent;
    EXPECT_TRUE(run(persist_sending_operation_if_needed(repo, "s", std::nullopt, 1)));
    EXPECT_TRUE(accept(std::nullopt, 1));
    EXPECT_TRUE(run(persist_sent_operation_if_needed(repo, "s", std::nullopt, sent, 1)));
    EXPECT_TRUE(run(persist_completed_operation_if_needed(repo, "s", std::nullopt, sent, 1)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_operation_ledger"), 0);
}

// The later acceptance time wins whichever way round the writes arrive: 100 then 90 keeps 100, and
// 90 then 100 ends at 100. The losing write still reports success.
TEST_F(SendStageTest, AnOlderAcceptanceNeverReplacesANewerOne) {
    ASSERT_TRUE(accept("down", 100));
    ASSERT_TRUE(accept("down", 90));
    EXPECT_EQ(accepted_at("down"), 100);
    ASSERT_TRUE(accept("up", 90));
    ASSERT_TRUE(accept("up", 100));
    EXPECT_EQ(accepted_at("up"), 100);

    // Sent and canceled are final for an acceptance. Even one at 500 succeeds without touching the
    // row.
    for (const char* settled : {"sent", "canceled"}) {
        const auto before = put_and_row(settled);
        ASSERT_TRUE(accept(settled, 500)) << settled;
        EXPECT_EQ(row("s", settled), before) << settled;
    }
}

// The completion stage takes the status from the result it is handed, so a canceled result is
// stored as canceled.
TEST_F(SendStageTest, CompletionWritesTheResultsOwnStatus) {
    contracts::ChatSendResult canceled;
    canceled.status = contracts::ChatSendStatus::Canceled;
    ASSERT_TRUE(run(persist_sending_operation_if_needed(repo, "s", std::string("op"), 1)));
    ASSERT_TRUE(run(persist_completed_operation_if_needed(repo, "s", std::string("op"), canceled, 2)));
    EXPECT_EQ(row("s", "op")->status, "canceled");
    // Unlike a late acceptance, which is dropped quietly, this write fails, though its time 3 is
    // later than the 2 of the completion.
    const auto refused = run(persist_sending_operation_if_needed(repo, "s", std::string("op"), 3));
    EXPECT_FALSE(refused) << "canceled never silently goes back to sending";
}

// Run, thread and turn must all match the acceptance. The order of the cases matters: the three
// near misses, each wrong in one id, run while the acceptance stands. The fourth uses it up, and
// the same ids then find nothing.
TEST_F(SendStageTest, RevocationNeedsTheExactAcceptance) {
    ASSERT_TRUE(accept("op", 100));
    struct Case {
        const char* run, *thread, *turn;
        bool revoked;
    } cases[] = {
        {"run-1", "thread-1", "turn-2", false},
        {"run-1", "thread-2", "turn-1", false},
        {"run-2", "thread-1", "turn-1", false},
        {"run-1", "thread-1", "turn-1", true},
        {"run-1", "thread-1", "turn-1", false},  // nothing accepted any more
    };
    for (const auto& c : cases) {
        const auto before = row("s", "op");
        const auto revoked = run(revoke_accepted_operation_for_replay(repo, "s", "op", c.run, c.thread, c.turn, 200));
        // Two levels of result: the outer one says whether the call worked, the inner bool whether
        // an acceptance was revoked. A mismatch is a success holding false.
        ASSERT_TRUE(revoked) << revoked.error();
        EXPECT_EQ(*revoked, c.revoked) << c.run << c.thread << c.turn;
        if (!c.revoked) {
            EXPECT_EQ(row("s", "op"), before);
        }
    }
    // The row is back to sending and carries the revocation time 200 in place of 100.
    EXPECT_EQ(*row("s", "op"), (db_utils::OperationLedgerRow{"sending", std::nullopt, 200}));
    // An unknown operation is also a plain false, not an error.
    EXPECT_FALSE(*run(revoke_accepted_operation_for_replay(repo, "s", "none", "run-1", "thread-1", "turn-1", 1)));
}

// The message is trimmed, U+00A0 and U+3000 included, and each line is then appended behind its
// own newline. A blank message therefore still gives "\nA", and an empty list gives the same as
// none.
TEST(BuildSendInput, TrimsTheMessageAndAppendsEachLine) {
    using input::build_send_input;
    const std::vector<std::string> lines{"A", "B"};
    EXPECT_EQ(build_send_input("  hello \n", lines), "hello\nA\nB");
    EXPECT_EQ(build_send_input(" \t\n", std::vector<std::string>{"A"}), "\nA");
    EXPECT_EQ(build_send_input("\u00a0hi\u3000", std::nullopt), "hi");
    EXPECT_EQ(build_send_input(" hi ", std::vector<std::string>{}), "hi");
}

} // namespace
} // namespace tovalo::chat::send::operation_persistence
