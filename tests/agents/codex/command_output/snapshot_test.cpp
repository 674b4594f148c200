// Snapshot replacement, settlement and materialisation over a real catalog and
// a real artefact folder; file steps can fail or change the source at an exact
// point of the operation.
#include "agents/codex/command_output/command_output_fixture.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/command_output/storage/file_io.hpp"

#include <sys/stat.h>

#include <fcntl.h>

namespace tovalo::testing::command_output_support {
namespace {

using agents::codex::command_output::staged::StagedCommandOutput;
using agents::codex::command_output::storage::digest::bytes_digest;

// Adds the arrangement these tests share to the base fixture: numbered source files, stages made
// from them, direct replacement calls and journal rows planted without their bytes. The counter is
// the only data it adds.
class CommandOutputSnapshotTest : public CommandOutputTest {
public:
    // A source file of exactly `bytes`.
    std::filesystem::path source(std::string_view bytes) {
        // The counter grows before use, giving source-1, source-2 and so on, so two sources made
        // in one test never overwrite each other.
        auto path = dir_.path() / ("source-" + std::to_string(++sources_));
        write_file(path, bytes);
        return path;
    }
    std::shared_ptr<const StagedCommandOutput> staged(std::string_view bytes) {
        auto path = source(bytes);
        // The length comes from the text and is not measured on disk; the two agree because
        // source() has just written exactly these bytes.
        return std::make_shared<const StagedCommandOutput>(path, bytes.size(), nullptr);
    }
    Result<CommandOutputRecord> replace(const CommandOutputRecord& r, const std::filesystem::path& path,
                                        bool complete = false, bool source_incomplete = false) {
        // Enters below the asynchronous entry points, on the test's own thread and without taking
        // the command's lock. The caller therefore passes the record itself, which has to match
        // the stored row.
        return store_->replace_snapshot_from_path_locked_blocking(r, path, complete, source_incomplete);
    }
    std::size_t artifact_files() const {
        std::size_t n = 0;
        // The iterator throws when the folder does not exist, so call this only after a first
        // output has created it. Every entry counts, which makes a stage left behind visible as
        // one file too many.
        for (const auto& e : std::filesystem::directory_iterator(data_ / "codex-command-outputs")) {
            (void)e;
            ++n;
        }
        return n;
    }
    static std::string error_text(const Result<CommandOutputRecord>& r) {
        // The placeholder keeps a comparison with an expected error readable when the call
        // unexpectedly succeeds, as a successful result has no error to print.
        return r ? std::string("(success)") : r.error().to_string();
    }
    void journal_tail(const CommandOutputRecord& r, std::string_view tail) {
        // Records the tail's length and digest but leaves the artefact alone: the journal then
        // promises bytes that the file does not hold.
        auto pending = repo().insert_pending_append(r, std::vector<std::uint8_t>(16, 7), tail.size(), bytes_digest(tail));
        ASSERT_TRUE(pending) << pending.error().to_string();
    }
    std::int64_t writes_stamp(const CommandOutputRecord& r) {
        // Tests set the column to 0 first; if it still reads 0 afterwards, no write has stamped
        // the row.
        return count("SELECT updated_at AS n FROM codex_command_outputs WHERE run_id = $1 AND command_id = $2",
                     {r.run_id, r.command_id});
    }

    int sources_ = 0;
};

TEST_F(CommandOutputSnapshotTest, IdenticalContentOnlyMergesTheFlagsAndWritesNothingWhenTheyStay) {
    auto r = committed("abc");
    ASSERT_TRUE(repo().update_flags(r, true, true));
    // The update went to the row and left `r` with its old flags, so it is read again before it
    // serves as the current state and as the expected value.
    r = stored(r);
    exec("UPDATE codex_command_outputs SET updated_at = 0");
    // Stored complete stays; the given source-incomplete flag replaces the stored one.
    auto merged = replace(r, source("abc"), false, false);
    ASSERT_TRUE(merged) << error_text(merged);
    EXPECT_TRUE(merged->complete);
    EXPECT_FALSE(merged->source_incomplete);
    // An unchanged generation and path show that the existing file was kept, not replaced by an
    // equal copy.
    EXPECT_EQ(merged->generation, r.generation);
    EXPECT_EQ(merged->relative_path, r.relative_path);
    EXPECT_EQ(read_file(full(r)), "abc");
    EXPECT_EQ(stored(r), *merged);

    // The merge above was allowed to write, so the stamp goes back to 0 before the call that must
    // not.
    exec("UPDATE codex_command_outputs SET updated_at = 0");
    auto again = replace(*merged, source("abc"), false, false);
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(*again, *merged);
    EXPECT_EQ(writes_stamp(r), 0) << "unchanged flags write nothing";
}

TEST_F(CommandOutputSnapshotTest, AnEmptySourceOverAnEmptyRowOpensNoArtefact) {
    auto r = created();
    // Counted after the row exists, so that opening the file during creation does not blur the
    // result.
    const int opens = files_->calls(FileStep::Open);
    auto done = replace(r, source(""), true, false);
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(files_->calls(FileStep::Open), opens);
    EXPECT_EQ(done->generation, r.generation);
    EXPECT_TRUE(done->complete);
}

TEST_F(CommandOutputSnapshotTest, ADifferenceInTheLastByteOfALargeOutputPublishesANewFile) {
    // 262144 + 1 bytes: read in blocks of 262144, the changed byte sits alone in the last block. A
    // comparison that ended after the first block would take the outputs for equal and keep the
    // old file.
    std::string bytes(262145, 'x');
    auto r = committed(bytes);
    bytes.back() = 'y';
    auto done = replace(r, source(bytes));
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(done->generation, r.generation + 1);
    EXPECT_NE(done->relative_path, r.relative_path);
    EXPECT_EQ(done->byte_length, bytes.size());
    EXPECT_EQ(read_file(full(*done)), bytes);
    EXPECT_FALSE(std::filesystem::exists(full(r)));
    EXPECT_EQ(stored(r), *done);
    // One file means that the old artefact is gone and that no stage stayed beside the published
    // one.
    EXPECT_EQ(artifact_files(), 1u);
}

TEST_F(CommandOutputSnapshotTest, ADifferenceInTheFirstByteStillPublishesTheWholeSource) {
    auto r = committed("abcdef");
    // The comparison has already consumed source bytes when it meets the difference at offset 0.
    // The copy has to start again from the beginning, or the new file would lack them.
    auto done = replace(r, source("Xbcdef"));
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(read_file(full(*done)), "Xbcdef");
    EXPECT_EQ(done->byte_length, 6u);
}

TEST_F(CommandOutputSnapshotTest, ADifferentSizeSkipsTheComparison) {
    auto r = committed("abc");
    // Three stored bytes against four in the source settle the question by length alone. The count
    // staying equal also means that copying the source is not counted as a Read step.
    const int reads = files_->calls(FileStep::Read);
    auto done = replace(r, source("abcd"));
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(files_->calls(FileStep::Read), reads);
    EXPECT_EQ(read_file(full(*done)), "abcd");
    EXPECT_EQ(done->generation, r.generation + 1);
}

TEST_F(CommandOutputSnapshotTest, ASourceThatChangesWhileItIsReadIsRefusedAndTheRowKeepsItsArtefact) {
    struct Case {
        const char* name;
        std::string stored;
        FileStep when;
        std::function<void(const std::filesystem::path&)> change;
    };
    const auto append = [](const std::filesystem::path& p) {
        std::ofstream(p, std::ios::binary | std::ios::app) << "more";
    };
    // Leaves the access time alone and sets only the modification time. Size and bytes stay as
    // they were, so neither a length check nor a comparison of contents could notice this change.
    const auto touch = [](const std::filesystem::path& p) {
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Each case takes another route: "abc" against the longer "other bytes" goes to the copy and
    // is hit at its first write, while equal contents go to the comparison and are hit at its
    // first read, where nothing would need copying.
    const Case cases[] = {
        {"appended during the copy", "abc", FileStep::Write, append},
        {"rewritten in place after an identical comparison", "same", FileStep::Read, touch},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = committed(c.stored, "c" + std::to_string(++n));
        // Compares pointers, not text. `c` refers to an element of `cases`, so only the first case
        // matches and gets a source that differs from its stored bytes.
        const auto path = source(c.name == cases[0].name ? "other bytes" : c.stored);
        bool changed = false;
        // The hook runs at every step, so the flag limits the change to the first matching one. It
        // holds references to locals of this iteration and must be cleared before they go out of
        // scope.
        files_->before_step = [&](FileStep s) {
            if (s == c.when && !changed) {
                changed = true;
                c.change(path);
            }
        };
        // Artefacts of earlier cases stay in the folder, so the number is compared with this
        // case's own start and not with a constant.
        const auto before = artifact_files();
        auto done = replace(r, path);
        files_->before_step = nullptr;
        EXPECT_EQ(error_text(done), "Conflict: Command output source '" + path.string() + "' changed during materialization");
        EXPECT_EQ(stored(r), r);
        EXPECT_EQ(read_file(full(r)), c.stored);
        EXPECT_EQ(artifact_files(), before) << "the staged file is removed";
    }
}

TEST_F(CommandOutputSnapshotTest, AMissingOrShortArtefactTakesTheRepairRouteAndClearsTheJournalFirst) {
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
        {"missing", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
        {"short", [](const std::filesystem::path& p) { write_file(p, "01"); }},
    };
    int n = 0;
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        auto r = committed("0123456789", "c" + std::to_string(++n));
        // The tail is journalled behind the ten stored bytes, so there is a row to clear although
        // the file never received "ABCDE".
        journal_tail(r, "ABCDE");
        damage(full(r));
        const int reads = files_->calls(FileStep::Read);
        // The source equals what the row claims. With an intact file this would only merge flags;
        // here the length on disk, none or 2 instead of 10, forces a new generation.
        auto done = replace(r, source("0123456789"), false, true);
        ASSERT_TRUE(done) << error_text(done);
        EXPECT_EQ(files_->calls(FileStep::Read), reads) << "published without comparison";
        EXPECT_EQ(done->generation, r.generation + 1);
        EXPECT_TRUE(done->source_incomplete);
        EXPECT_EQ(read_file(full(*done)), "0123456789");
        EXPECT_FALSE(journal(r));
    }
}

TEST_F(CommandOutputSnapshotTest, AJournalRowThatChangesDuringRepairIsAConflictAndTheStageGoes) {
    auto r = committed("0123456789");
    journal_tail(r, "ABCDE");
    std::filesystem::remove(full(r));
    // The exact row is no longer there to delete when the repair asks.
    exec("CREATE TRIGGER keep_pending BEFORE DELETE ON codex_command_output_pending_appends BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) skips the deletion without an SQL error. The repair can only notice from the
    // missing effect that the journal row was not removed.
    auto done = replace(r, source("xyz"));
    EXPECT_EQ(error_text(done), "Conflict: Pending append for command output 'r/c' changed during repair");
    EXPECT_EQ(stored(r), r);
    // The artefact was removed above, so even a single file here would be a leftover stage.
    EXPECT_EQ(artifact_files(), 0u);
    EXPECT_TRUE(journal(r));
}

TEST_F(CommandOutputSnapshotTest, TheLargestStorableGenerationCannotGrowAndTheStageGoes) {
    auto r = committed("abc");
    // This is 2^63 - 1, the largest integer SQLite stores. The source below has another size, so
    // it needs a new file and with it a generation one higher, which no longer fits.
    exec("UPDATE codex_command_outputs SET generation = 9223372036854775807");
    r = stored(r);
    auto done = replace(r, source("abcd"));
    EXPECT_EQ(error_text(done), "Storage error: command output generation exceeds SQLite integer range");
    EXPECT_EQ(stored(r), r);
    EXPECT_EQ(artifact_files(), 1u);
    EXPECT_EQ(read_file(full(r)), "abc");
}

TEST_F(CommandOutputSnapshotTest, EveryFailureAfterTheStageExistsRemovesIt) {
    struct Case {
        FileStep step;
        std::string text_start;
    };
    // The expected texts stop where a path or system message begins, as those vary from run to
    // run. The steps cover a failed copy, flush, file sync and folder sync.
    const Case cases[] = {
        {FileStep::Write, "Storage error: Failed to stage command output: "},
        {FileStep::Flush, "Storage error: Failed to write command output artifact '"},
        {FileStep::DataSync, "Storage error: Failed to persist command output artifact '"},
        {FileStep::DirectorySync, "Storage error: Failed to persist command output directory '"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto r = committed("abc", "c" + std::to_string(++n));
        SCOPED_TRACE(c.text_start);
        const auto before = artifact_files();
        // The last argument is the number of the call that fails. Adding one to the calls so far
        // aims at the replacement and passes over the steps that committed() has already made.
        files_->fail(c.step, std::errc::no_space_on_device, files_->calls(c.step) + 1);
        auto done = replace(r, source("abcdef"));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().to_string().starts_with(c.text_start)) << done.error().to_string();
        EXPECT_EQ(stored(r), r);
        EXPECT_EQ(artifact_files(), before);
    }
}

TEST_F(CommandOutputSnapshotTest, ACommandWithoutARowGetsOneThroughTheEntryPoint) {
    // The missing row is first created empty at generation 1; the five snapshot bytes then replace
    // it as generation 2. The stream did not cover the output, hence the source-incomplete flag.
    auto first = run(*rt_, store_->settle_truncated_snapshot_from_path({"s1", "r", "new"}, staged("hello"), true, false));
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(first->generation, 2u);
    EXPECT_TRUE(first->complete);
    EXPECT_TRUE(first->source_incomplete);
    EXPECT_EQ(read_file(full(*first)), "hello");
    auto blank = run(*rt_, store_->materialize_snapshot({"s1", " ", "new"}, "x", false, false));
    EXPECT_EQ(error_text(blank), "Invalid argument: runId must not be blank");
}

TEST_F(CommandOutputSnapshotTest, SettlementCases) {
    struct Case {
        const char* name;
        std::string stored;
        bool stored_incomplete;
        std::string snapshot;
        bool covers;
        std::string bytes_after;
        bool incomplete_after;
        bool new_generation;
    };
    // With `covers` set, the stored bytes and flag win whatever the snapshot holds. Without it the
    // longer side wins and the flag is raised: 10 stored bytes stay over 6, while 6 give way to 10
    // and the generation grows by one.
    const Case cases[] = {
        {"the stream covers the output: any stored bytes and flag stay", "0123456789", false, "abc", true,
         "0123456789", false, false},
        {"covers, nothing stored", "", false, "abc", true, "", false, false},
        {"covers keeps a stored incomplete flag", "01", true, "abc", true, "01", true, false},
        {"10 stored over a 6-byte snapshot stay", "0123456789", false, "abcdef", false, "0123456789", true, false},
        {"6 stored under a 10-byte snapshot are replaced", "abcdef", false, "0123456789", false, "0123456789", true,
         true},
        {"equal sizes and contents change only the flags", "abc", false, "abc", false, "abc", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = committed(c.stored, "c" + std::to_string(++n));
        if (c.stored_incomplete) r = *repo().update_flags(r, false, true);
        auto done = run(*rt_, store_->settle_truncated_snapshot_from_path({"s1", "r", r.command_id}, staged(c.snapshot),
                                                                          true, c.covers));
        ASSERT_TRUE(done) << error_text(done);
        EXPECT_EQ(read_file(full(*done)), c.bytes_after);
        EXPECT_EQ(done->source_incomplete, c.incomplete_after);
        EXPECT_TRUE(done->complete);
        EXPECT_EQ(done->generation, c.new_generation ? r.generation + 1 : r.generation);
    }

    auto r = committed("abc", "missing-source");
    const auto missing = dir_.path() / "no-such-snapshot";
    // The path is inspected before anything is written, so a snapshot that cannot be found leaves
    // the row as it was.
    auto done = run(*rt_, store_->settle_truncated_snapshot_from_path(
                              {"s1", "r", r.command_id},
                              std::make_shared<const StagedCommandOutput>(missing, 0, nullptr), true, false));
    EXPECT_EQ(error_text(done), "Storage error: Failed to inspect command output source '" + missing.string() +
                                    "': No such file or directory");
    EXPECT_EQ(stored(r), r);

    // A missing artefact that claims bytes is repaired from the snapshot, marked incomplete.
    auto lost = committed("0123456789", "lost");
    std::filesystem::remove(full(lost));
    // `covers` is true, yet the stored bytes cannot be kept because their file is gone. Three
    // snapshot bytes replace the ten that the row claimed.
    auto repaired = run(*rt_, store_->settle_truncated_snapshot_from_path({"s1", "r", "lost"}, staged("abc"), false, true));
    ASSERT_TRUE(repaired) << error_text(repaired);
    EXPECT_EQ(read_file(full(*repaired)), "abc");
    EXPECT_TRUE(repaired->source_incomplete);
}

TEST_F(CommandOutputSnapshotTest, MaterialisationCases) {
    struct Case {
        const char* name;
        std::string stored;
        bool stored_complete;
        std::string snapshot;
        std::string result; // the bytes after, or the error text
        int appends;
    };
    // The numbers in the error texts, such as 'r/c4', follow from the position in this table, so
    // inserting or moving a case changes them.
    const Case cases[] = {
        {"extends the stored prefix by one append", "abc", false, "abcdef", "abcdef", 1},
        {"nothing stored", "", false, "xyz", "xyz", 1},
        {"exactly the stored bytes", "abc", false, "abc", "abc", 0},
        {"a different prefix", "abx", false, "abcdef",
         "Conflict: Materialized command output does not extend stored bytes for 'r/c4'", 0},
        {"a shorter snapshot", "abc", false, "ab",
         "Conflict: Stored command output 'r/c5' is longer than the materialized snapshot", 0},
        {"a complete row cannot grow", "abc", true, "abcd",
         "Conflict: Completed command output 'r/c6' cannot be extended in place", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = committed(c.stored, "c" + std::to_string(++n));
        if (c.stored_complete) r = *repo().update_flags(r, true, false);
        const int writes = files_->calls(FileStep::Write);
        auto done = run(*rt_, store_->materialize_snapshot({"s1", "r", r.command_id}, c.snapshot, false, true));
        // Checked before the branch on failure, so a refusal must also show that it wrote nothing.
        EXPECT_EQ(files_->calls(FileStep::Write) - writes, c.appends);
        if (!done) {
            EXPECT_EQ(done.error().to_string(), c.result);
            EXPECT_EQ(stored(r), r);
            EXPECT_EQ(read_file(full(r)), c.stored);
            continue;
        }
        EXPECT_EQ(read_file(full(*done)), c.result);
        EXPECT_EQ(done->relative_path, r.relative_path);
        EXPECT_EQ(done->generation, r.generation);
        EXPECT_TRUE(done->source_incomplete) << "never cleared, raised by the given flag";
        EXPECT_FALSE(journal(r));
    }

    // A stored output of 262145 bytes is verified in two reads.
    std::string big(262145, 'q');
    auto r = committed(big, "big");
    // The 262145 stored bytes are compared with the start of the snapshot in one read of 262144
    // and one of a single byte; only the "!" is then appended.
    const int reads = files_->calls(FileStep::Read);
    auto done = run(*rt_, store_->materialize_snapshot({"s1", "r", "big"}, big + "!", true, false));
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(files_->calls(FileStep::Read) - reads, 2);
    EXPECT_EQ(done->byte_length, big.size() + 1);
    EXPECT_TRUE(done->complete);
}

} // namespace
} // namespace tovalo::testing::command_output_support
