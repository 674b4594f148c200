#include "db_utils/session_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"
#include "utils/sessions/task_history_checksum.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::db_utils {
namespace {

using models::TaskHistoryEntry;
using models::TaskHistoryState;

TaskHistoryEntry entry(std::string value, std::int64_t ts, std::optional<std::string> device, std::int64_t seq,
                       std::int64_t version = 1) {
    return TaskHistoryEntry{std::move(value), ts, std::move(device), std::nullopt, seq, version};
}

TaskHistoryState state_of(std::vector<TaskHistoryEntry> entries, std::int64_t index, std::int64_t version = 0) {
    return TaskHistoryState{std::move(entries), index, version, ""};
}

class TaskHistoryRepoTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        insert_session_row("s1", 1000);
    }

    std::int64_t version() { return count("SELECT task_history_version FROM sessions WHERE id = 's1'"); }
    std::int64_t updated_at() { return count("SELECT updated_at FROM sessions WHERE id = 's1'"); }
    std::optional<std::string> description() {
        auto row = pool_->query_one("SELECT task_description FROM sessions WHERE id = 's1'");
        EXPECT_TRUE(row);
        return row ? *row->optional_text("task_description") : std::nullopt;
    }
    std::int64_t rows() { return count("SELECT COUNT(*) FROM task_description_history WHERE session_id = 's1'"); }

    // Syncs without a repair line reaching the test output.
    Result<TaskHistoryState> sync(const TaskHistoryState& state, std::int64_t expected) {
        ::testing::internal::CaptureStderr();
        auto r = repo().sync_task_history_state("s1", state, expected);
        ::testing::internal::GetCapturedStderr();
        return r;
    }

    SessionRepository repo() const { return SessionRepository(pool_); }
};

TEST_F(TaskHistoryRepoTest, NewSessionReadsEmptyAtVersionOne) {
    auto got = repo().get_task_history_state("s1");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->entries.empty());
    EXPECT_EQ(got->current_index, 0);
    EXPECT_EQ(got->version, 1);
    EXPECT_EQ(got->checksum, utils::sessions::compute_task_history_checksum({}, 0, 1));
}

TEST_F(TaskHistoryRepoTest, ReplacementStoresValidatedStateAndReadsItBack) {
    const auto incoming = state_of({entry("b", 2000, "PHONE", 2), entry("a", 1000, "Phone", 1, 4)}, 0, 99);
    auto stored = sync(incoming, 1);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->version, 2);
    ASSERT_EQ(stored->entries.size(), 2u);
    EXPECT_EQ(stored->entries[0].value, "a");
    EXPECT_EQ(stored->entries[0].device_id, "phone");
    EXPECT_EQ(stored->entries[0].version, 4);
    EXPECT_EQ(stored->current_index, 1);  // "b" stays current after sorting
    EXPECT_EQ(stored->checksum,
              utils::sessions::compute_task_history_checksum(stored->entries, stored->current_index, 2));
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(description(), "b");
    EXPECT_EQ(rows(), 2);

    auto read = repo().get_task_history_state("s1");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *stored);
}

TEST_F(TaskHistoryRepoTest, StaleVersionConflictsAndChangesNothing) {
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1)}, 0), 1));
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 2));
    ASSERT_TRUE(sync(state_of({entry("c", 1000, "d", 1)}, 0), 3));
    const auto before = updated_at();
    auto r = sync(state_of({}, 0), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.error().detail(), "Version mismatch: expected 3, got 4");
    EXPECT_EQ(version(), 4);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(description(), "c");
    EXPECT_EQ(updated_at(), before);
}

TEST_F(TaskHistoryRepoTest, UnchangedHistoryWritesNothing) {
    auto first = sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 1);
    ASSERT_TRUE(first);
    const auto before = updated_at();
    // Differs only in operation labels and the upper-case device id.
    auto same = state_of({entry("a", 1000, "D", 1, 7), entry("b", 2000, "d", 2)}, 1);
    same.entries[0].op_type = "undo";
    auto second = sync(same, 2);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->version, 2);
    EXPECT_EQ(second->checksum, first->checksum);
    EXPECT_EQ(second->entries[0].version, 1);  // the stored entry, not the incoming one
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(updated_at(), before);
}

TEST_F(TaskHistoryRepoTest, IndexOnlyChangeRewritesAndRaisesTheVersion) {
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 1));
    const auto before = updated_at();
    auto r = sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 0), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 3);
    EXPECT_EQ(description(), "a");
    EXPECT_GT(updated_at(), before);
}

TEST_F(TaskHistoryRepoTest, EmptyReplacementClearsTheHistory) {
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 1));
    auto r = sync(state_of({}, 5), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 3);
    EXPECT_EQ(r->current_index, 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(description(), std::nullopt);
    EXPECT_EQ(count("SELECT task_history_current_index FROM sessions WHERE id = 's1'"), 0);
}

TEST_F(TaskHistoryRepoTest, UpdatedAtOnlyMovesForward) {
    // A clock far behind the stored time: the row still moves by one.
    exec("UPDATE sessions SET updated_at = 9000000000000000 WHERE id = 's1'");
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1)}, 0), 1));
    EXPECT_EQ(updated_at(), 9000000000000001);
    // created_at beyond both the old value and the clock wins.
    exec("UPDATE sessions SET updated_at = 5, created_at = 8000000000000000 WHERE id = 's1'");
    ASSERT_TRUE(sync(state_of({entry("b", 1000, "d", 1)}, 0), 2));
    EXPECT_EQ(updated_at(), 8000000000000000);
    // Otherwise the current time.
    exec("UPDATE sessions SET updated_at = 5, created_at = 1 WHERE id = 's1'");
    ASSERT_TRUE(sync(state_of({entry("c", 1000, "d", 1)}, 0), 3));
    EXPECT_GT(updated_at(), 1'600'000'000'000);
}

TEST_F(TaskHistoryRepoTest, NullVersionCountsAsOneInReplacementButFailsTheRead) {
    exec("UPDATE sessions SET task_history_version = NULL, task_history_current_index = NULL WHERE id = 's1'");
    auto read = repo().get_task_history_state("s1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::SqlError);
    auto r = sync(state_of({entry("a", 1000, "d", 1)}, 0), 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->version, 2);
}

TEST_F(TaskHistoryRepoTest, UnknownSessionFailsReadAndReplacement) {
    for (auto r : {repo().get_task_history_state("nope"), repo().sync_task_history_state("nope", {}, 1)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
        EXPECT_EQ(r.error().detail(), "Session not found: nope");
    }
}

TEST_F(TaskHistoryRepoTest, ReadRepairsWithoutWritingBack) {
    exec("INSERT INTO task_description_history (session_id, description, created_at, device_id, sequence_number, "
         "version) VALUES ('s1', 'x', 1000, 'D', 1, 1), ('s1', 'x', 2000, 'd', 2, 1), ('s1', 'y', 3000, 'd', 3, 1)");
    exec("UPDATE sessions SET task_history_current_index = 9, task_history_version = 6 WHERE id = 's1'");
    ::testing::internal::CaptureStderr();
    auto got = repo().get_task_history_state("s1");
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    // The stored index is clamped before validation, which then follows the current entry.
    EXPECT_EQ(err, "[REPAIR] Task history state repaired: Deduplicated 3 -> 2 entries, Clamped index 2 -> 1\n");
    ASSERT_EQ(got->entries.size(), 2u);
    EXPECT_EQ(got->entries[0].device_id, "d");
    EXPECT_EQ(got->current_index, 1);
    EXPECT_EQ(got->version, 6);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(count("SELECT task_history_current_index FROM sessions WHERE id = 's1'"), 9);
}

TEST_F(TaskHistoryRepoTest, UnreadableRowFailsTheRead) {
    exec("INSERT INTO task_description_history (session_id, description, created_at, device_id, sequence_number, "
         "version) VALUES ('s1', 'x', 1000, NULL, NULL, 1)");
    auto got = repo().get_task_history_state("s1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::SqlError);
}

TEST_F(TaskHistoryRepoTest, FailedWriteRollsEverythingBack) {
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1)}, 0), 1));
    // A trigger makes the second insert of the next replacement fail.
    exec("CREATE TRIGGER refuse_b BEFORE INSERT ON task_description_history WHEN NEW.description = 'b' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(r.error().detail().starts_with("Failed to insert task history entry: ")) << r.error().detail();
    EXPECT_TRUE(r.error().detail().ends_with("refused")) << r.error().detail();
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(description(), "a");
    // The connection went back without an open transaction: the next write works.
    exec("DROP TRIGGER refuse_b");
    EXPECT_TRUE(sync(state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 1), 2));
}

TEST_F(TaskHistoryRepoTest, DeletingTheSessionDeletesItsHistory) {
    ASSERT_TRUE(sync(state_of({entry("a", 1000, "d", 1)}, 0), 1));
    exec("DELETE FROM sessions WHERE id = 's1'");
    EXPECT_EQ(rows(), 0);
}

TEST(TaskHistoryMerge, UnionSortedWithVersionAboveBoth) {
    SessionRepository repo(nullptr);
    const auto local = state_of({entry("a", 1000, "d", 1), entry("b", 2000, "d", 2)}, 0, 4);
    const auto remote = state_of({entry("b", 2000, "d", 2), entry("c", 1500, "e", 1)}, 0, 7);
    const auto merged = repo.merge_task_history_states(local, remote);
    std::vector<std::string> values;
    for (const auto& e : merged.entries) values.push_back(e.value);
    EXPECT_EQ(values, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(merged.current_index, 2);
    EXPECT_EQ(merged.version, 8);
    EXPECT_EQ(merged.checksum, utils::sessions::compute_task_history_checksum(merged.entries, 2, 8));

    const auto empty = repo.merge_task_history_states(state_of({}, 3, 2), state_of({}, 0, 1));
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.current_index, 0);
    EXPECT_EQ(empty.version, 3);

    const auto top = repo.merge_task_history_states(state_of({}, 0, INT64_MAX), state_of({}, 0, 1));
    EXPECT_EQ(top.version, INT64_MAX);
}

TEST(TaskHistoryMerge, KeepsTheNewestTwoHundredAndLeavesDevicesAsGiven) {
    SessionRepository repo(nullptr);
    std::vector<TaskHistoryEntry> a;
    std::vector<TaskHistoryEntry> b;
    for (int i = 0; i < 150; ++i) a.push_back(entry("a" + std::to_string(i), i * 1000, "DEV", i));
    for (int i = 0; i < 150; ++i) b.push_back(entry("b" + std::to_string(i), i * 1000 + 500, "x", i));
    const auto merged = repo.merge_task_history_states(state_of(a, 0, 1), state_of(b, 0, 1));
    ASSERT_EQ(merged.entries.size(), 200u);
    EXPECT_EQ(merged.entries.back().value, "b149");
    EXPECT_EQ(merged.entries.back().device_id, "x");
    EXPECT_EQ(merged.entries.front().device_id, "DEV");
    EXPECT_EQ(merged.current_index, 199);
}

} // namespace
} // namespace tovalo::db_utils
