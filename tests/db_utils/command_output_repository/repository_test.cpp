// The command output catalog and its journal on a real database: every write
// is a compare-and-swap on the row the caller read, and a write that fails
// leaves no change.
#include "db_utils/command_output_repository/repository.hpp"

#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovalo::db_utils::command_output_repository {
namespace {

constexpr std::string_view kPath = "codex-command-outputs/0123456789abcdef0123456789abcdef.output";

// Every test starts with one catalog row, r/c, and no journal row. record_ is that row as read in
// SetUp and is not refreshed, so after a successful change it serves as a stale copy.
class CommandOutputRepositoryTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        insert_session_row("s1");
        repo_ = CommandOutputRepository(pool_);
        ASSERT_TRUE(repo_.insert_if_absent("r", "c", "s1", kPath));
        // The first value() unwraps the result of the query, the second the row that may be
        // absent.
        record_ = repo_.find("r", "c").value().value();
    }

    // Journals an append to record_, by default of 4 bytes. The id of 16 bytes and the digest of
    // 32 are the lengths the row mapping insists on. A failure is reported and gives an empty
    // append, so the calling test carries on.
    PendingCommandOutputAppend journal(std::uint64_t length = 4, std::uint8_t id = 1) {
        auto pending = repo_.insert_pending_append(record_, std::vector<std::uint8_t>(16, id), length,
                                                   std::vector<std::uint8_t>(32, 0xab));
        EXPECT_TRUE(pending) << pending.error().to_string();
        return pending.value_or(PendingCommandOutputAppend{});
    }
    // Gives each catalog row as length/generation/complete/source_incomplete/journal rows.
    // "0/1/0/0/1;" is an untouched row with one pending append. The last number counts the whole
    // journal, not only the entries of that row.
    std::string state() {
        auto rows = pool_->query(
            "SELECT byte_length || '/' || generation || '/' || complete || '/' || source_incomplete || '/' || "
            "(SELECT COUNT(*) FROM codex_command_output_pending_appends) AS s FROM codex_command_outputs");
        EXPECT_TRUE(rows);
        std::string out;
        for (const auto& row : *rows) out += row.text("s").value_or("?") + ";";
        return out;
    }

    CommandOutputRepository repo_{nullptr}; // over the pool once SetUp opened it
    CommandOutputRecord record_;
};

TEST_F(CommandOutputRepositoryTest, ANewRowTakesItsDefaults) {
    EXPECT_EQ(record_, (CommandOutputRecord{"r", "c", "s1", std::string(kPath), 0, 1, false, false}));
    // The same key with another path succeeds without changing anything, so success does not tell
    // whether a row was added.
    ASSERT_TRUE(repo_.insert_if_absent("r", "c", "s1", "codex-command-outputs/other.output"));
    EXPECT_EQ(repo_.find("r", "c").value().value(), record_) << "the first row stays";
    EXPECT_EQ(repo_.find("r", "none").value(), std::nullopt);
    EXPECT_EQ(repo_.all_relative_paths().value(), std::vector<std::string>{std::string(kPath)});
}

TEST_F(CommandOutputRepositoryTest, TheJournalTakesOneRowAtTheCurrentLength) {
    const auto pending = journal();
    // Offset and generation are those of the record passed in: the append is to start where the
    // stored output ends, here at 0.
    EXPECT_EQ(pending.expected_offset, 0u);
    EXPECT_EQ(pending.generation, 1u);
    EXPECT_EQ(pending.relative_path, kPath);
    EXPECT_EQ(repo_.find_pending_append("r", "c").value(), pending);

    const std::string conflict = "Conflict: Command output 'r/c' changed or already has a pending append";
    // record_ still matches the catalog, so the journal row already there is what causes this
    // conflict.
    auto second = repo_.insert_pending_append(record_, std::vector<std::uint8_t>(16, 2), 1,
                                              std::vector<std::uint8_t>(32, 1));
    EXPECT_EQ(second.error().to_string(), conflict);
    // The journal has to be empty before the stale records are tried, or its row would explain the
    // conflict by itself.
    ASSERT_TRUE(repo_.clear_pending_append(pending).value());
    // Each pair of length and generation differs from the stored 0 and 1 in one place, which shows
    // that both are compared.
    for (auto stale : {std::pair<std::uint64_t, std::uint64_t>{3, 1}, {0, 2}}) {
        auto old = record_;
        old.byte_length = stale.first;
        old.generation = stale.second;
        auto refused = repo_.insert_pending_append(old, std::vector<std::uint8_t>(16, 3), 1,
                                                   std::vector<std::uint8_t>(32, 1));
        EXPECT_EQ(refused.error().to_string(), conflict);
    }
    EXPECT_EQ(state(), "0/1/0/0/0;");
    // The result tells whether a row was removed; finding none is not an error.
    EXPECT_FALSE(repo_.clear_pending_append(pending).value()) << "a row already gone";
}

TEST_F(CommandOutputRepositoryTest, ACommitMovesTheLengthOnlyForItsOwnRow) {
    const auto pending = journal();
    const std::string stale = "Conflict: Pending append for command output 'r/c' no longer matches the catalog";
    auto other_digest = pending;
    // Flips one bit, 0xab to 0xaa, while everything else still matches. A commit must therefore
    // compare the digest as well.
    other_digest.digest[0] ^= 1;
    EXPECT_EQ(repo_.commit_pending_append(other_digest).error().to_string(), stale);
    // The refused commit keeps the journal row, so the right one can still be committed below.
    EXPECT_EQ(state(), "0/1/0/0/1;");

    auto committed = repo_.commit_pending_append(pending);
    ASSERT_TRUE(committed) << committed.error().to_string();
    // Offset 0 plus 4 bytes gives the new length. The journal row goes in the same commit, and the
    // generation stays 1.
    EXPECT_EQ(committed->byte_length, 4u);
    EXPECT_EQ(state(), "4/1/0/0/0;");
    // Without its journal row a repeated commit is refused, so the 4 bytes are not added twice.
    EXPECT_EQ(repo_.commit_pending_append(pending).error().to_string(), stale) << "the row is gone";
    EXPECT_EQ(state(), "4/1/0/0/0;");
}

TEST_F(CommandOutputRepositoryTest, OutOfRangeSumsAreRefusedBeforeAnyChange) {
    auto pending = journal();
    auto huge = pending;
    // The largest signed value plus 4 still fits in 64 unsigned bits, but not in SQLite's signed
    // integer.
    huge.expected_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(repo_.commit_pending_append(huge).error().to_string(),
              "Storage error: committed command output length exceeds SQLite integer range");
    // Here the sum itself wraps, as the largest unsigned value minus 1 leaves room for 1 more and
    // not for 4. This needs its own check, because the wrapped sum would be 2 and look valid.
    huge.expected_offset = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(repo_.commit_pending_append(huge).error().to_string(),
              "Storage error: Command output byte length overflowed");
    auto big = record_;
    // This length cannot be stored as an SQLite integer. Both calls below refuse it with a storage
    // error that names the value, not with a conflict.
    big.byte_length = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(repo_.update_flags(big, true, false).error().to_string(),
              "Storage error: current command output byte length exceeds SQLite integer range");
    EXPECT_EQ(repo_.insert_pending_append(big, std::vector<std::uint8_t>(16, 5), 1, std::vector<std::uint8_t>(32, 1))
                  .error()
                  .to_string(),
              "Storage error: expected append offset exceeds SQLite integer range");
    // Only the journal row from the start of the test is there; none of the refused calls wrote
    // anything.
    EXPECT_EQ(state(), "0/1/0/0/1;");
}

TEST_F(CommandOutputRepositoryTest, AFailureInsideTheCommitRollsItBack) {
    const auto pending = journal();
    // The trigger makes removal of the journal row fail. ABORT undoes only the failing statement,
    // so an earlier change of the length goes back only if the whole transaction is rolled back.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON codex_command_output_pending_appends "
         "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    auto failed = repo_.commit_pending_append(pending);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::SqlError);
    EXPECT_EQ(state(), "0/1/0/0/1;") << "the length moved inside the transaction and went back with it";
}

TEST_F(CommandOutputRepositoryTest, FlagsAndReplacementsAreComparedAndSwapped) {
    auto stale = record_;
    // The stored length is 0, so this copy stands for a caller that read the row at another
    // moment.
    stale.byte_length = 1;
    EXPECT_EQ(repo_.update_flags(stale, true, false).error().to_string(),
              "Conflict: Command output 'r/c' changed concurrently");
    auto done = repo_.update_flags(record_, true, true);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->complete && done->source_incomplete);
    // record_ still has both flags false while the row has them true. The flags are part of the
    // comparison, so even a request for the values already stored is a conflict.
    EXPECT_EQ(repo_.update_flags(record_, true, true).error().to_string(),
              "Conflict: Command output 'r/c' changed concurrently")
        << "the flags read are no longer the stored ones";

    EXPECT_EQ(repo_.replace_artifact(stale, "codex-command-outputs/n.output", 3, 2, true, false).error().to_string(),
              "Conflict: Command output 'r/c' changed during replacement");
    // The record returned by the last update matches the row, so it can be used for the next swap.
    // Path, length, generation and flags are replaced, while run, command and session stay.
    auto replaced = repo_.replace_artifact(*done, "codex-command-outputs/n.output", 3, 2, true, false);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_EQ(*replaced, (CommandOutputRecord{"r", "c", "s1", "codex-command-outputs/n.output", 3, 2, true, false}));
}

TEST_F(CommandOutputRepositoryTest, AJournalRowPinsItsCatalogRowsFile) {
    journal();
    // Plain SQL goes past the repository, so the refusal comes from the database's own constraint.
    // The same update passes below once the journal row is gone.
    auto moved = pool_->execute("UPDATE codex_command_outputs SET relative_path = 'codex-command-outputs/x.output'");
    EXPECT_FALSE(moved) << "ON UPDATE RESTRICT";
    exec("DELETE FROM codex_command_output_pending_appends");
    EXPECT_TRUE(pool_->execute("UPDATE codex_command_outputs SET relative_path = 'codex-command-outputs/x.output'"));
}

TEST_F(CommandOutputRepositoryTest, TheJournalIsListedOldestFirst) {
    insert_session_row("s2");
    ASSERT_TRUE(repo_.insert_if_absent("q", "c", "s2", "codex-command-outputs/q.output"));
    const auto q = repo_.find("q", "c").value().value();
    // q is journaled before r, and the times set below reverse that: r gets 10 and q gets 20. The
    // expected order r, q thus follows neither insertion nor the names.
    ASSERT_TRUE(repo_.insert_pending_append(q, std::vector<std::uint8_t>(16, 8), 2, std::vector<std::uint8_t>(32, 2)));
    journal();
    exec("UPDATE codex_command_output_pending_appends SET created_at = 10 WHERE run_id = 'r'");
    exec("UPDATE codex_command_output_pending_appends SET created_at = 20 WHERE run_id = 'q'");
    auto listed = repo_.list_pending_appends();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].run_id, "r");
    EXPECT_EQ((*listed)[1].run_id, "q");
}

TEST_F(CommandOutputRepositoryTest, StoredValuesOutOfRangeAreRefusedByTheMapping) {
    // The rows are built from literals without a table, so no table constraint can stop a bad
    // value before it reaches the mapping. These columns are valid and common to all the pending
    // cases.
    const std::string columns =
        "'r' AS run_id, 'c' AS command_id, 's1' AS app_session_id, 'p' AS relative_path, 0 AS expected_offset";
    // Each case spoils one field. A length of 0 and one of -2 are refused with different messages,
    // the first as not positive and the second as negative. The id and the digest must have their
    // exact sizes, and one byte less is reported with the size found.
    const std::pair<std::string, std::string> pending_cases[] = {
        {"zeroblob(16) AS append_id, 0 AS byte_length, 1 AS generation, zeroblob(32) AS digest",
         "Database error: Pending command output append byte_length must be positive"},
        {"zeroblob(16) AS append_id, -2 AS byte_length, 1 AS generation, zeroblob(32) AS digest",
         "Database error: Command output pending byte_length must not be negative: -2"},
        {"zeroblob(16) AS append_id, 1 AS byte_length, 0 AS generation, zeroblob(32) AS digest",
         "Database error: Pending command output append generation must be positive"},
        {"zeroblob(15) AS append_id, 1 AS byte_length, 1 AS generation, zeroblob(32) AS digest",
         "Database error: Pending command output append append_id must be 16 bytes, got 15"},
        {"zeroblob(16) AS append_id, 1 AS byte_length, 1 AS generation, zeroblob(31) AS digest",
         "Database error: Pending command output append digest must be 32 bytes, got 31"},
    };
    for (const auto& [values, text] : pending_cases) {
        auto row = pool_->query_one("SELECT " + values + ", " + columns);
        ASSERT_TRUE(row) << values;
        // The query itself must succeed; the refusal is expected only when the row is turned into
        // a record.
        auto mapped = pending_record::pending_append_from_row(*row);
        ASSERT_FALSE(mapped) << text;
        EXPECT_EQ(mapped.error().to_string(), text);
    }
    // Only the length is wrong here. A catalog row may have length 0, as a new one does, so the
    // limit is lower than for a pending append, which needs at least 1.
    auto negative = pool_->query_one("SELECT 'r' AS run_id, 'c' AS command_id, 's1' AS app_session_id, "
                                     "'p' AS relative_path, -1 AS byte_length, 1 AS generation, 0 AS complete, "
                                     "0 AS source_incomplete");
    ASSERT_TRUE(negative);
    EXPECT_EQ(record::command_output_record_from_row(*negative).error().to_string(),
              "Database error: Command output byte_length must not be negative: -1");
}

} // namespace
} // namespace tovalo::db_utils::command_output_repository
