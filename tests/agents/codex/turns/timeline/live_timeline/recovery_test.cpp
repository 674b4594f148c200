// Replaying a read-back turn and bringing a command's stored output up to
// date with the snapshot's aggregate.
#include "agents/codex/turns/timeline/live_timeline/recovery.hpp"

#include "live_timeline_fixture.hpp"

namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery {
namespace {

using json = nlohmann::json;
using tovalo::testing::live_timeline_test_support::ScriptedCommandOutputStore;
using RecoveryCalls = std::vector<std::string>;

// Runs the recovery of one command against the scripted store. What matters is both the resulting
// bytes and which store operations were used to reach them.
class RecoveredOutputTest : public tovalo::testing::LiveTimelineTest {
protected:
    // Waits for the recovery and returns its result. The ids are the ones `preset` stores under,
    // so output a test puts in place is what the recovery finds.
    Result<CommandOutputArtifactDescriptor> recover(std::optional<std::string> aggregated, bool completed,
                                                    bool previously_unavailable = false) {
        return tovalo::testing::run(*rt_, materialize_recovered_output(*store_, "s-1", "run-1", "cmd-1",
                                                                       std::move(aggregated), completed,
                                                                       previously_unavailable));
    }
    std::shared_ptr<ScriptedCommandOutputStore> store_ = std::make_shared<ScriptedCommandOutputStore>();
};

// The single recorded call shows that an extension needs no replacement, and so no staging: the
// stored "abc" is a prefix of the snapshot.
TEST_F(RecoveredOutputTest, AStoredPrefixIsExtendedInPlace) {
    store_->preset("cmd-1", "abc");
    auto descriptor = recover("abcdef", false);
    ASSERT_TRUE(descriptor) << descriptor.error().to_string();
    EXPECT_EQ(store_->artifacts["cmd-1"], "abcdef");
    EXPECT_EQ(store_->taken_calls(), RecoveryCalls{"materialize cmd-1 abcdef open"});
    EXPECT_EQ(descriptor->byte_length, 6u);
    EXPECT_FALSE(descriptor->complete);
}

// The bytes already match, so the length stays 3 and only `complete` changes from false to true.
TEST_F(RecoveredOutputTest, EqualOutputOnlySetsTheFlags) {
    store_->preset("cmd-1", "abc");
    auto descriptor = recover("abc", true);
    ASSERT_TRUE(descriptor);
    EXPECT_TRUE(descriptor->complete);
    EXPECT_EQ(descriptor->byte_length, 3u);
}

// Each case makes the first attempt, `materialize`, end in a conflict, and then checks which
// second step the recovery picks and what is left stored.
TEST_F(RecoveredOutputTest, AConflictReplacesOrSettles) {
    struct Case {
        const char* name;
        std::string stored;
        bool stored_complete;
        std::string snapshot;
        bool previously_unavailable;
        std::string second_call;
        std::string result;
        bool source_incomplete;
    };
    // A shortened output of 30 bytes whose middle is replaced by a note of the omitted length.
    // Such a snapshot must not push out a longer stored output, which may hold the part left out.
    const std::string marked = "ab\n... 90 bytes omitted ...\nyz";
    // A snapshot without the note is taken as the full output and replaces what is stored, even
    // when it is shorter. With the note, the 100 stored bytes stay and the source is marked
    // incomplete. If the command was unavailable before, the stored bytes are not kept, so the
    // marked snapshot replaces them and carries the incomplete flag itself.
    const Case cases[] = {
        {"not a prefix: replaced", "abd", false, "abcdef", false, "replace cmd-1 abcdef complete", "abcdef", false},
        {"complete row and a longer snapshot: replaced", "abc", true, "abcdef", false, "replace cmd-1 abcdef complete",
         "abcdef", false},
        {"longer stored output against a marked snapshot: settled, stored stays", std::string(100, 's'), false, marked,
         false, "settle cmd-1 " + marked + " uncovered", std::string(100, 's'), true},
        {"longer stored output against an unmarked snapshot: replaced", std::string(100, 's'), false, "short", false,
         "replace cmd-1 short complete", "short", false},
        {"a marked snapshot of an unavailable command: replaced", std::string(100, 's'), false, marked, true,
         "replace cmd-1 " + marked + " complete incomplete-source", marked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store per case, as rows, bytes and recorded calls would otherwise carry over.
        store_ = std::make_shared<ScriptedCommandOutputStore>();
        store_->preset("cmd-1", c.stored, c.stored_complete);
        auto descriptor = recover(c.snapshot, true, c.previously_unavailable);
        ASSERT_TRUE(descriptor) << descriptor.error().to_string();
        const auto calls = store_->taken_calls();
        // Sets a minimum rather than an exact number: the first and the last call are fixed by the
        // checks below, while other store calls may come between them.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front().rfind("materialize cmd-1 ", 0), 0u);
        EXPECT_EQ(calls.back(), c.second_call);
        EXPECT_EQ(store_->artifacts["cmd-1"], c.result);
        EXPECT_EQ(descriptor->source_incomplete, c.source_incomplete);
        EXPECT_TRUE(descriptor->complete);
    }
}

// A recovered output that replaces the stored one is staged off the runtime's worker.
TEST_F(RecoveredOutputTest, AReplacingOutputIsStagedOnTheBlockingPool) {
    // "abd" is not a prefix of the new output, which forces the replacement and with it the
    // staging.
    store_->preset("cmd-1", "abd");
    auto descriptor = recover("abc\x1b[0mdef", true);
    ASSERT_TRUE(descriptor) << descriptor.error().to_string();
    // The terminal escape sequence in the aggregate is gone from the stored bytes, so the output
    // is cleaned before it is written.
    EXPECT_EQ(store_->artifacts["cmd-1"], "abcdef");
    EXPECT_EQ(stager_->on_blocking_pool, std::vector<bool>{true});
}

// Only a conflict leads on to a replacement. After a storage error it is unknown what is stored,
// so the single recorded call and the untouched "abc" show that the recovery stopped there.
TEST_F(RecoveredOutputTest, OtherFailuresAreReturnedWithoutReplacement) {
    store_->preset("cmd-1", "abc");
    store_->fail_next("materialize", AppError::storage_error("Failed to open existing command output 'x': gone"));
    auto result = recover("abcdef", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageError);
    EXPECT_EQ(store_->taken_calls().size(), 1u);
    EXPECT_EQ(store_->artifacts["cmd-1"], "abc");
}

// The stager fails with an I/O error, but the caller sees a storage error, the same kind as when
// the store itself fails. The mismatch between "abd" and "abcdef" is what brings the recovery to
// staging.
TEST_F(RecoveredOutputTest, AFailedStageIsAStorageError) {
    store_->preset("cmd-1", "abd");
    stager_->failure = AppError::io_error("no space");
    auto result = recover("abcdef", true);
    stager_->failure.reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageError);
}

TEST_F(RecoveredOutputTest, WithoutAnAggregateTheOutputIsMarkedComplete) {
    // A missing and an empty aggregate are treated alike. If "" were taken as a snapshot, it would
    // conflict with the longer stored "abc" and could replace it with nothing; instead the three
    // bytes stay and the row is closed.
    for (const std::optional<std::string>& aggregated : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        store_ = std::make_shared<ScriptedCommandOutputStore>();
        store_->preset("cmd-1", "abc");
        auto descriptor = recover(aggregated, true);
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(store_->taken_calls(), RecoveryCalls{"mark_complete cmd-1"});
        EXPECT_TRUE(descriptor->complete);
        EXPECT_EQ(descriptor->byte_length, 3u);
    }
}

TEST(RecoveredItemsToReplay, TimesCompletionAndSkippedUserMessages) {
    // Seven items of which six are expected back: the user message is dropped, although the times
    // passed below include one for it.
    const json turn = {{"started_at", 5},
                       {"items", json::array({{{"id", "u"}, {"type", "userMessage"}},
                                              {{"id", "a"}, {"type", "agentMessage"}},
                                              {{"id", "c"}, {"type", "commandExecution"}, {"status", "pending"}},
                                              {{"id", "d"}, {"type", "commandExecution"}, {"status", "running"}},
                                              {{"id", "e"}, {"type", "reasoning"}, {"status", "inProgress"}},
                                              {{"id", "f"}, {"type", "reasoning"}, {"status", "failed"}},
                                              {{"id", 3}, {"type", "reasoning"}, {"status", 1}}})}};
    // The map gives a time in milliseconds by item id. An item without an entry falls back to the
    // turn's start, 5 seconds here, hence 5000 for "a" and 42 for "c".
    const auto entries = recovered_items_to_replay(turn, {{"c", 42}, {"u", 1}});
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ((*entries[0].item)["id"], "a");
    EXPECT_EQ(entries[0].time_ms, 5000);
    // An item with no status counts as completed, as do "failed" and a status of another type;
    // "pending", "running" and "inProgress" do not.
    EXPECT_TRUE(entries[0].completed);
    EXPECT_EQ(entries[1].time_ms, 42);
    EXPECT_FALSE(entries[1].completed) << "pending";
    EXPECT_FALSE(entries[2].completed);
    EXPECT_FALSE(entries[3].completed);
    EXPECT_TRUE(entries[4].completed);
    EXPECT_TRUE(entries[5].completed) << "a status that is not a string";
    // The entries point into the turn's JSON, so the turn has to outlive them and must not be
    // changed while they are in use.
    EXPECT_EQ(entries[0].item, &turn["items"][1]) << "borrowed from the snapshot";
}

TEST(RecoveredItemsToReplay, TheTurnTimeIsWholeSecondsOnly) {
    struct Case {
        json turn;
        std::optional<std::int64_t> expected;
    };
    // "startedAt" goes before "started_at", and once present it decides alone: 2.5 gives no time
    // even though the other key holds a valid 5. Seconds become milliseconds, so the largest
    // 64-bit value would overflow and is held at INT64_MAX, while one more no longer fits a signed
    // 64-bit integer and gives no time.
    const Case cases[] = {
        {{{"startedAt", 7}, {"started_at", 5}}, 7000},
        {{{"started_at", 5}}, 5000},
        {{{"startedAt", 2.5}, {"started_at", 5}}, std::nullopt},
        {{{"startedAt", "5"}}, std::nullopt},
        {{{"startedAt", -3}}, -3000},
        {{{"startedAt", 9223372036854775807LL}}, INT64_MAX},
        {{{"startedAt", 9223372036854775808ULL}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    // Taken by copy, since the loop adds an item to each turn: without one there would be no entry
    // to read the time from.
    for (auto c : cases) {
        c.turn["items"] = json::array({{{"id", "x"}, {"type", "reasoning"}}});
        const auto entries = recovered_items_to_replay(c.turn, {});
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].time_ms, c.expected) << c.turn;
    }
    // Items that are not an array count as none, and the result is an empty list rather than an
    // exception.
    EXPECT_TRUE(recovered_items_to_replay({{"items", "no"}}, {}).empty());
}

} // namespace
} // namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery
