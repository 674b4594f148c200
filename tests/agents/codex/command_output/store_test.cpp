// The command output store over a real catalog and a real artefact folder:
// identity and paths, the writing record, journalled appends and completion,
// range reads, the per-command locks and session deletion.
#include "agents/codex/command_output/command_output_fixture.hpp"

#include "agents/codex/command_output/lifecycle/locks.hpp"
#include "agents/codex/command_output/storage/paths.hpp"
#include "platform/async/sync.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"

#include <sys/stat.h>

namespace tovalo::testing::command_output_support {
namespace {

namespace paths = agents::codex::command_output::storage::paths;
namespace locks = agents::codex::command_output::lifecycle::locks;
using agents::codex::command_output::ArtifactLockGuard;
using agents::codex::command_output::CommandOutputRangeRequest;
using agents::codex::command_output::CommandOutputRangeResult;
using agents::codex::command_output::validation::validate_identity;

unsigned mode_of(const std::filesystem::path& p) {
    // Zero-initialised, so a failed stat() reports the failure and then yields mode 0 instead of
    // reading an unset value.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Wraps the asynchronous store calls so that a test can make them as plain calls. The run is "r"
// throughout; tests tell outputs apart by command and session.
class CommandOutputStoreTest : public CommandOutputTest {
public:
    // What the catalog is looked up by.
    static CommandOutputRecord key(std::string command_id) {
        CommandOutputRecord r;
        r.run_id = "r";
        r.command_id = std::move(command_id);
        return r;
    }
    Result<CommandOutputRecord> append(std::string session, std::string command, std::string bytes) {
        // As the live timeline does: the caller holds the command's lock.
        auto task = [](std::shared_ptr<CommandOutputStore> store, CommandOutputIdentity id,
                       std::string b) -> Task<Result<CommandOutputRecord>> {
            // The guard lives in the coroutine frame until the append has finished. The store and
            // the texts come in as parameters, not captures, because the frame keeps its
            // parameters while a capture would go with the lambda object.
            auto lock = co_await store->artifact_lock(id.run_id, id.command_id);
            co_return co_await store->append(std::move(id), std::move(b));
        };
        return run(*rt_, task(store_, {std::move(session), "r", std::move(command)}, std::move(bytes)));
    }
    Result<CommandOutputRecord> complete(std::string command, bool source_incomplete, std::string session = "s1") {
        // Unlike append(), this must not hold the command's lock: mark_complete waits for that
        // lock itself.
        return run(*rt_, store_->mark_complete({std::move(session), "r", std::move(command)}, source_incomplete));
    }
    Result<CommandOutputRangeResult> read(CommandOutputRangeRequest request) {
        // The read also takes and releases the command's lock on its own, so no guard is held
        // here.
        return run(*rt_, store_->read_range_owned(std::move(request)));
    }
};

TEST(CommandOutputPaths, OnlyTwoPlainComponentsInTheOutputFolderAreValid) {
    // The spelling is judged, not the file it leads to: "./", "/./" and "//" are refused although
    // a file system would resolve them to the same place. The stem may be anything, as "any-stem"
    // shows; the stricter rule for names is tested below.
    const std::pair<const char*, bool> cases[] = {
        {"codex-command-outputs/0123456789abcdef0123456789abcdef.output", true},
        {"codex-command-outputs/any-stem.output", true},
        {"codex-command-outputs/a/b.output", false},
        {"/codex-command-outputs/a.output", false},
        {"codex-command-outputs/../a.output", false},
        {"../codex-command-outputs/a.output", false},
        {"./codex-command-outputs/a.output", false},
        {"codex-command-outputs/./a.output", false},
        {"other/a.output", false},
        {"codex-command-outputs/a.txt", false},
        {"codex-command-outputs/a.output.txt", false},
        {"codex-command-outputs", false},
        {"codex-command-outputs/", false},
        {"codex-command-outputs/..", false},
        {"codex-command-outputs//a.output", false},
        {"", false},
    };
    for (const auto& [path, valid] : cases) EXPECT_EQ(paths::is_valid_relative_path(path), valid) << path;
}

TEST(CommandOutputPaths, ManagedNamesAre32HexDigitsOfEitherCase) {
    // Hyphens, 31 digits, 33 digits, the letter g and a wrong or absent extension each break the
    // rule on their own, so a loosened check shows up in one particular row.
    const std::pair<const char*, bool> cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF.output", true},
        {"0123456789abcdef0123456789abcdef.output", true},
        {"01234567-89ab-4def-8123-456789abcdef.output", false},
        {"0123456789abcdef0123456789abcde.output", false},
        {"0123456789abcdef0123456789abcdef0.output", false},
        {"0123456789abcdef0123456789abcdeg.output", false},
        {"0123456789abcdef0123456789abcdef.txt", false},
        {"0123456789abcdef0123456789abcdef", false},
    };
    for (const auto& [name, managed] : cases) EXPECT_EQ(paths::is_managed_output_file_name(name), managed) << name;
    const auto fresh = paths::new_relative_path();
    EXPECT_TRUE(paths::is_valid_relative_path(fresh)) << fresh;
    // Cuts the folder and its slash off, as the name check takes the bare file name and the path
    // check takes both parts.
    const auto name = fresh.substr(fresh.find('/') + 1);
    EXPECT_TRUE(paths::is_managed_output_file_name(name)) << fresh;
    // The check accepts either case but new names use lower case only; comparing the name with its
    // lowered copy shows that.
    EXPECT_EQ(name, [&] { auto lower = name; for (auto& c : lower) c = static_cast<char>(std::tolower(c)); return lower; }());
    EXPECT_NE(fresh, paths::new_relative_path());
}

TEST(CommandOutputIdentity, TheFirstBlankPartIsNamed) {
    // The first row has all three parts blank and must still name the session, which fixes the
    // order of the checks. Spaces, a tab and a newline count as blank just like an empty text.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"", " ", "\t", "appSessionId must not be blank"},
        {"s", " \n", "c", "runId must not be blank"},
        {"s", "r", "  ", "commandId must not be blank"},
    };
    for (const auto& [session, run, command, text] : cases) {
        auto checked = validate_identity(session, run, command);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(checked.error().detail(), text);
    }
    EXPECT_TRUE(validate_identity("s", "r", "c"));
}

TEST_F(CommandOutputStoreTest, AnInvalidCatalogPathTouchesNothing) {
    const auto victim = data_ / "victim.output";
    // The path below leads out of the output folder to this file in the data folder. If it were
    // followed, the truncation or the removal would destroy "keep".
    write_file(victim, "keep");
    const std::string invalid = "codex-command-outputs/../victim.output";
    const std::string text = "Invalid path: Command output catalog contains an invalid relative path";
    EXPECT_EQ(files().truncate_artifact(invalid, 0).error().to_string(), text);
    EXPECT_EQ(files().artifact_length(invalid).error().to_string(), text);
    EXPECT_EQ(files().read_exact_range(invalid, 0, 2).error().to_string(), text);
    // Removal reports no result, so the surviving file is the only evidence that it refused the
    // path.
    files().remove_artifact_best_effort(invalid);
    EXPECT_EQ(read_file(victim), "keep");
    // No output was created in this test, so both counts are zero for its whole length: the path
    // is refused before any file is opened or measured.
    EXPECT_EQ(files_->calls(FileStep::Open) + files_->calls(FileStep::Length), 0);
}

TEST_F(CommandOutputStoreTest, TheFirstOutputCreatesThePrivateFolderAndLaterOnesOnlyTheirFile) {
    const auto syncs = files_->calls(FileStep::DirectorySync);
    auto first = created("c1");
    // The data folder is synced so that the new output folder's entry lasts, the output folder so
    // that the new file's entry does.
    EXPECT_EQ(files_->calls(FileStep::DirectorySync), syncs + 2) << "the data folder, then the output folder";
    EXPECT_EQ(mode_of(data_ / "codex-command-outputs"), 0700u);
    EXPECT_EQ(mode_of(full(first)), 0600u);
    // A fresh row has length 0, generation 1 and both flags false. Generations start at 1, which
    // lets a range request treat 0 as invalid.
    EXPECT_EQ((CommandOutputRecord{"r", "c1", "s1", first.relative_path, 0, 1, false, false}), first);
    EXPECT_TRUE(std::filesystem::is_empty(full(first)));

    auto second = created("c2");
    // Three in total, so the second output added one: the folder already exists and only the new
    // file's entry has to be made durable.
    EXPECT_EQ(files_->calls(FileStep::DirectorySync), syncs + 3);
    EXPECT_NE(first.relative_path, second.relative_path);
}

TEST_F(CommandOutputStoreTest, TheWritingRecordBelongsToTheBaseSession) {
    // Ownership goes by the part before the first "::". The row stores "s1", so any session scoped
    // below it, at whatever depth, finds the same output.
    auto owned = created("c", "s1::skills-agent");
    EXPECT_EQ(owned.app_session_id, "s1");
    auto again = store_->record_for_write_blocking({"s1::skills-agent::x", "r", "c"});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, owned);
    auto other = store_->record_for_write_blocking({"s2", "r", "c"});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "Conflict: Command output 'r/c' belongs to another session");
    // The refused session left no file behind; the one entry is the owner's artefact.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_ / "codex-command-outputs"), {}), 1);
}

TEST_F(CommandOutputStoreTest, AFailedCreationWritesNoRow) {
    // The empty file has to be durable before its row is inserted. With the sync failing, creation
    // stops earlier and no row can name a file that might be lost.
    files_->fail(FileStep::DataSync);
    auto failed = store_->record_for_write_blocking({"s1", "r", "c"});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("Storage error: Failed to persist command output artifact"),
              std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_outputs"), 0);
}

TEST_F(CommandOutputStoreTest, FileStepsOnMissingAndExistingFiles) {
    auto record = created();
    // Creation is exclusive: the record already has its file, so a second attempt fails instead of
    // opening it.
    EXPECT_FALSE(files().create_durable_empty_artifact(record.relative_path));
    // Gives the file some contents, so that an attempt which truncated it before failing would be
    // noticed.
    write_file(full(record), "abc");
    auto again = files().create_durable_empty_artifact(record.relative_path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Storage error: Failed to open command output artifact '" +
                                             full(record).string() + "': File exists");
    EXPECT_EQ(read_file(full(record)), "abc");

    std::filesystem::remove(full(record));
    // For the length, a missing file is a valid answer without a value; truncation below reports
    // the same state as an error. Callers can therefore tell "missing" from "could not be
    // inspected".
    EXPECT_EQ(files().artifact_length(record.relative_path).value(), std::nullopt);
    EXPECT_EQ(files().truncate_artifact(record.relative_path, 0).error().to_string(),
              "Storage error: Failed to open command output artifact '" + full(record).string() +
                  "': No such file or directory");

    write_file(full(record), "abcd");
    PendingCommandOutputAppend pending;
    // The journal entry expects to write at offset 3 while the file already has 4 bytes. Writing
    // there would overwrite "d", so the actual length must equal the expected offset before a byte
    // is written.
    pending.expected_offset = 3;
    pending.byte_length = 1;
    auto refused = files().write_pending_append(record, pending, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Storage error: Command output artifact '" + full(record).string() +
                                               "' changed before append: expected 3 bytes, found 4");
    EXPECT_EQ(read_file(full(record)), "abcd");
}

TEST_F(CommandOutputStoreTest, AppendsGrowTheArtifactThroughTheJournal) {
    auto first = append("s1", "c", "abc");
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = append("s1", "c", "defgh");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->byte_length, 8u);
    // Appending keeps the file and its generation, so offsets a reader already holds stay valid; 3
    // and 5 bytes make 8.
    EXPECT_EQ(second->generation, 1u);
    EXPECT_FALSE(journal(*second));
    EXPECT_EQ(read_file(full(*second)), "abcdefgh");
    EXPECT_EQ(stored(*second), *second);

    // Nothing to write still creates the row and its file, but the journal is left out because it
    // refuses an entry without bytes.
    auto empty = append("s1", "new", "");
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(empty->byte_length, 0u);
    EXPECT_TRUE(std::filesystem::exists(full(*empty)));
    EXPECT_FALSE(journal(*empty));
    EXPECT_EQ(stored(*empty), *empty);
}

TEST_F(CommandOutputStoreTest, ACompletedOutputIsNotExtended) {
    ASSERT_TRUE(append("s1", "c", "abc"));
    auto done = complete("c", false);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(done->complete);
    auto refused = append("s1", "c", "more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Conflict: Completed command output 'r/c' cannot be extended in place");
    // The refusal comes before the journal and the file are touched, so the row, the bytes and the
    // absent journal entry are all checked.
    EXPECT_EQ(stored(*done), *done);
    EXPECT_EQ(read_file(full(*done)), "abc");
    EXPECT_FALSE(journal(*done));
}

TEST_F(CommandOutputStoreTest, CompletionNeverClearsSourceIncomplete) {
    struct Case {
        const char* name;
        bool complete;
        bool source_incomplete;
        bool given;
        bool expected_source_incomplete;
    };
    // The resulting flag is the stored one or the given one: being told that the source is whole
    // does not undo an earlier loss, and being told of a loss is recorded even after completion.
    const Case cases[] = {
        {"running, told incomplete", false, false, true, true},
        {"running, told whole", false, false, false, false},
        {"complete and incomplete, told whole", true, true, false, true},
        {"complete and whole, told incomplete", true, false, true, true},
        {"running and incomplete, told whole", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = created(c.name);
        // Sets the starting state directly in the table, with 5 as a recognisable stamp that any
        // later write through the store replaces.
        exec("UPDATE codex_command_outputs SET complete = $1, source_incomplete = $2, updated_at = 5 "
             "WHERE command_id = $3",
             {c.complete ? 1 : 0, c.source_incomplete ? 1 : 0, c.name});
        auto done = complete(c.name, c.given);
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_TRUE(done->complete);
        EXPECT_EQ(done->source_incomplete, c.expected_source_incomplete);
        EXPECT_EQ(stored(*done), *done);
        // Only the third case is already in its final state and keeps the stamp. The fourth is
        // complete as well, but its flag changes from false to true and has to be written.
        const bool unchanged = c.complete && c.source_incomplete == c.expected_source_incomplete;
        EXPECT_EQ(count("SELECT updated_at = 5 FROM codex_command_outputs WHERE command_id = $1", {c.name}),
                  unchanged ? 1 : 0)
            << "an output already so is not written again";
    }
    auto none = complete("never-streamed", false);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(full(*none))) << "a command without output still gets its empty artifact";
}

TEST_F(CommandOutputStoreTest, AnotherBaseSessionIsRefusedBeforeAnyJournalRow) {
    ASSERT_TRUE(append("s1", "c", "abc"));
    // The owner is checked before the append is journalled; otherwise a refused caller would leave
    // a tail behind for the next operation to settle.
    auto refused = append("s2", "c", "xyz");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Conflict: Command output 'r/c' belongs to another session");
    const auto record = stored(key("c"));
    EXPECT_FALSE(journal(record));
    EXPECT_EQ(read_file(full(record)), "abc");
    auto completion = complete("c", true, "s2");
    ASSERT_FALSE(completion);
    // The refused completion asked for both flags to be raised, so an equal row shows that neither
    // reached it.
    EXPECT_EQ(stored(record), record);
    EXPECT_TRUE(append("s1::skills-agent", "c", "d")) << "the owner's scoped session writes";
}

TEST_F(CommandOutputStoreTest, AFailedStepLeavesTheJournalRowForTheNextAppend) {
    struct Case {
        const char* name;
        FileStep step;
        std::string text;
        std::string file_after_failure;
    };
    // Each failure interrupts the append of "cdef" behind "ab". Only the torn write stops in the
    // middle, with 4 of 6 bytes on disk; in the other cases the whole tail is in the file although
    // the step reported an error.
    const Case cases[] = {
        {"data flush", FileStep::DataSync, "Failed to persist command output artifact", "abcdef"},
        {"torn write", FileStep::Write, "Failed to write command output artifact", "abcd"},
        {"writer flush", FileStep::Flush, "Failed to write command output artifact", "abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(append("s1", c.name, "ab"));
        // The step of this append's own write (recovery of a consistent output syncs nothing).
        files_->fail(c.step, std::errc::no_space_on_device, files_->calls(c.step) + 1);
        auto failed = append("s1", c.name, "cdef");
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find(c.text), std::string::npos) << failed.error().to_string();
        const auto record = stored(key(c.name));
        // The row still counts 2 bytes while the file holds 4 or 6. The journal entry is what
        // later explains the difference, so it must survive the failure.
        EXPECT_EQ(record.byte_length, 2u);
        EXPECT_TRUE(journal(record));
        EXPECT_EQ(read_file(full(record)), c.file_after_failure);

        // The next append settles the row first: commits a whole tail, cuts a torn one.
        auto next = append("s1", c.name, "XY");
        ASSERT_TRUE(next) << next.error().to_string();
        // A whole tail is committed, so "XY" goes behind 6 bytes and makes 8. A torn tail is cut
        // back to the committed 2 bytes, "cd" is dropped, and "XY" makes 4.
        const std::string expected = c.file_after_failure == "abcdef" ? "abcdefXY" : "abXY";
        EXPECT_EQ(read_file(full(*next)), expected);
        EXPECT_EQ(next->byte_length, expected.size());
        EXPECT_FALSE(journal(*next));
    }
}

TEST_F(CommandOutputStoreTest, AFailedCommitKeepsTheRowAndIsSettledLater) {
    ASSERT_TRUE(append("s1", "c", "ab"));
    // Refuses only changes of the length column. The journal entry and the file write go through,
    // so the failure falls exactly between durable bytes and their commit.
    exec("CREATE TRIGGER refuse_growth BEFORE UPDATE OF byte_length ON codex_command_outputs "
         "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    auto failed = append("s1", "c", "cd");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::StorageError);
    EXPECT_NE(failed.error().detail().find("Durable command output bytes could not be committed: "), std::string::npos)
        << failed.error().to_string();
    auto record = stored(key("c"));
    // The catalog still says 2 although "cd" is already in the file, which is the state the next
    // append has to settle.
    EXPECT_EQ(record.byte_length, 2u);
    EXPECT_TRUE(journal(record));
    exec("DROP TRIGGER refuse_growth");
    // First commits the journalled "cd", growing the length from 2 to 4, and then appends its own
    // byte at offset 4.
    auto next = append("s1", "c", "e");
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(read_file(full(*next)), "abcde");
    EXPECT_EQ(next->byte_length, 5u);
}

TEST_F(CommandOutputStoreTest, LengthsBeyondTheRangeAreRefusedBeforeTheJournal) {
    auto record = created();
    // Only this copy of the record changes, the stored row does not. Adding 2 to the largest
    // 64-bit value less 1 wraps around, so the sum must be checked before it is used.
    record.byte_length = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(store_->append_record_bytes_blocking(record, "ab").error().to_string(),
              "Storage error: Command output byte length overflowed");
    // 2^63 - 1 plus 1 still fits an unsigned 64-bit number, so the overflow check passes and the
    // separate limit of SQLite's signed integers has to catch it.
    record.byte_length = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(store_->append_record_bytes_blocking(record, "a").error().to_string(),
              "Storage error: committed command output length exceeds SQLite integer range");
    // The public append accepts an empty text, this inner step does not. Its callers have to deal
    // with empty input before they get here.
    EXPECT_EQ(store_->append_record_bytes_blocking(record, "").error().to_string(),
              "Invalid argument: Pending command output append must contain at least one byte");
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_output_pending_appends"), 0);
}

TEST_F(CommandOutputStoreTest, RangeReadsCheckInOrder) {
    ASSERT_TRUE(append("s1", "c", "abcdefgh"));
    const auto request = [](std::string session, std::string command, std::uint64_t generation, std::uint64_t offset,
                            std::uint64_t max) {
        return CommandOutputRangeRequest{std::move(session), "r", std::move(command), generation, offset, max};
    };
    // Every request but the last also carries faults that are checked later, so its text proves
    // which check comes first. The order is identity, generation zero, size limit, existence,
    // owner, current generation and offset; the arguments are judged before the catalog is asked.
    const std::pair<CommandOutputRangeRequest, std::string> refusals[] = {
        {request(" ", "zz", 0, 99, 0), "Invalid argument: appSessionId must not be blank"},
        {request("s1", "zz", 0, 99, 0), "Invalid argument: generation must be greater than zero"},
        {request("s1", "zz", 1, 99, 0), "Invalid argument: maxBytes must be between 1 and 262144"},
        {request("s1", "zz", 1, 99, 262145), "Invalid argument: maxBytes must be between 1 and 262144"},
        {request("s1", "zz", 1, 99, 4), "Not found: Command output 'r/zz' was not found"},
        {request("s2", "c", 7, 99, 4), "Conflict: Command output 'r/c' belongs to another session"},
        {request("s1", "c", 7, 99, 4), "Conflict: Command output generation changed from 7 to 1"},
        {request("s1", "c", 1, 9, 4), "Invalid argument: offset 9 exceeds available command output bytes 8"},
    };
    for (const auto& [req, text] : refusals) {
        auto answer = read(req);
        ASSERT_FALSE(answer) << text;
        EXPECT_EQ(answer.error().to_string(), text);
    }
    EXPECT_FALSE(locks::artifact_lock_registered({"r", "c"})) << "every failed read released its lock";
    EXPECT_FALSE(locks::artifact_lock_registered({"r", "zz"}));

    // From offset 2, 3 bytes are "cde", so the next read starts at 5 of 8. The scoped session may
    // read what its base session owns.
    auto middle = read(request("s1::skills-agent", "c", 1, 2, 3));
    ASSERT_TRUE(middle) << middle.error().to_string();
    EXPECT_EQ(middle->source, (chat::contracts::CommandOutputReadSource{chat::contracts::ArtifactOutputSource{"r", "c", 1}}));
    EXPECT_EQ(middle->offset, 2u);
    EXPECT_EQ(middle->next_offset, 5u);
    EXPECT_EQ(middle->available_bytes, 8u);
    EXPECT_FALSE(middle->complete);
    EXPECT_EQ(middle->data_base64, "Y2Rl");

    // The limit exceeds what is left: from offset 6 only "gh" is returned and the next offset is
    // 8, not 6 + 262144.
    auto rest = read(request("s1", "c", 1, 6, 262144));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data_base64, "Z2g=") << "standard, padded";
    EXPECT_EQ(rest->next_offset, rest->available_bytes);
    EXPECT_FALSE(rest->complete) << "the range reached the end, the command did not";

    const auto opens = files_->calls(FileStep::Open);
    // An offset equal to the length is valid and gives an empty answer, while 9 was refused above.
    // A reader that follows next_offset can thus go on asking at the end until the command
    // completes.
    auto at_end = read(request("s1", "c", 1, 8, 5));
    ASSERT_TRUE(at_end);
    EXPECT_EQ(at_end->data_base64, "");
    EXPECT_EQ(at_end->next_offset, 8u);
    EXPECT_EQ(files_->calls(FileStep::Open), opens) << "no file is opened for an empty range";

    // A reader that still holds generation 1 must not get bytes of a replaced file at its old
    // offsets, so even a valid offset is refused.
    exec("UPDATE codex_command_outputs SET generation = 2");
    EXPECT_EQ(read(request("s1", "c", 1, 0, 4)).error().to_string(),
              "Conflict: Command output generation changed from 1 to 2");
}

TEST_F(CommandOutputStoreTest, AReadCommitsAnIntactTailAndRecreatesAnEmptyFile) {
    auto record = committed("abc");
    std::vector<std::uint8_t> id(16, 9);
    ASSERT_TRUE(repo().insert_pending_append(record, id, 2,
                                             agents::codex::command_output::storage::digest::bytes_digest("de")));
    // Together with the journal entry this is the state after an append wrote its tail but did not
    // commit: the row says 3 bytes, the file has 5 and the digest fits "de".
    write_file(full(record), "abcde");
    auto answer = read({"s1", "r", "c", 1, 0, 100});
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The read settles the journal before it answers, so the recovered tail is already part of the
    // available bytes.
    EXPECT_EQ(answer->available_bytes, 5u);
    EXPECT_EQ(answer->data_base64, platform::encoding::base64_encode(std::string_view("abcde")));

    auto empty = created("empty");
    // The row claims no bytes, so nothing is lost with the file and the read can create it again.
    std::filesystem::remove(full(empty));
    auto nothing = read({"s1", "r", "empty", 1, 0, 100});
    ASSERT_TRUE(nothing) << nothing.error().to_string();
    EXPECT_EQ(nothing->data_base64, "");
    EXPECT_TRUE(std::filesystem::exists(full(empty)));

    // Here the row claims 5 bytes that exist nowhere else. Creating an empty file would hide the
    // loss, so the read fails.
    std::filesystem::remove(full(record));
    EXPECT_EQ(read({"s1", "r", "c", 1, 0, 100}).error().to_string(),
              "Not found: Command output artifact is missing for 'r/c'");
}

TEST_F(CommandOutputStoreTest, OneCommandAtATimeDifferentCommandsInParallel) {
    auto held = run(*rt_, store_->artifact_lock("r", "c"));
    // A second share of the same lock, used only to watch its owners. The guard and this handle
    // make two, so a third shows that the completion has reached the lock.
    auto handle = locks::lock_for_identity({"r", "c"});
    auto waiting = start(*rt_, store_->mark_complete({"s1", "r", "c"}, false));
    // The waiter shares the lock's handle once it asks for the lock.
    ASSERT_TRUE(eventually([&] { return handle.use_count() >= 3; }));
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_outputs WHERE command_id = 'c'"), 0)
        << "nothing happens before the lock is free";

    // Runs to its end while "c" is still held; if both commands shared one lock, this call would
    // never return.
    auto other = complete("d", false);
    EXPECT_TRUE(other) << "another command does not wait";

    // Replacing the guard with an empty one releases the lock, and only then can the waiting
    // completion go on.
    held = ArtifactLockGuard{};
    ASSERT_TRUE(waiting.wait());
    EXPECT_TRUE(waiting.take());
    handle.reset();
}

TEST_F(CommandOutputStoreTest, TheLockRegistryKeepsOnlyLocksInUse) {
    {
        auto guard = run(*rt_, store_->artifact_lock("r", "held"));
        EXPECT_TRUE(locks::artifact_lock_registered({"r", "held"}));
    }
    EXPECT_FALSE(locks::artifact_lock_registered({"r", "held"})) << "dropped at its last release";

    // Held to the end of the test, so that the clean-up during later lookups has a living entry it
    // must spare.
    auto kept = run(*rt_, store_->artifact_lock("r", "kept"));
    { auto asked = locks::lock_for_identity({"r", "asked"}); }
    EXPECT_TRUE(locks::artifact_lock_registered({"r", "asked"})) << "a dead entry stays until the next lookup";
    { auto next = locks::lock_for_identity({"r", "next"}); }
    // The lookup of "next" swept out the entry whose last handle was gone. A bare handle does not
    // remove its entry when it ends, unlike a guard at its last release.
    EXPECT_FALSE(locks::artifact_lock_registered({"r", "asked"}));
    EXPECT_TRUE(locks::artifact_lock_registered({"r", "next"})) << "the key just asked for";
    EXPECT_TRUE(locks::artifact_lock_registered({"r", "kept"}));
    // "kept" is still locked and "next" was the latest key asked for. "held" went with its guard
    // and "asked" with the last lookup.
    EXPECT_EQ(locks::artifact_lock_entries(), 2u);
}

TEST_F(CommandOutputStoreTest, ASessionDeletionRemovesRowsAfterItsCommit) {
    auto a = committed("aa", "a");
    auto b = committed("bb", "b");
    // Gives one of the outputs a journal entry, so that the deletion also has a dependent row to
    // take along.
    ASSERT_TRUE(repo().insert_pending_append(b, std::vector<std::uint8_t>(16, 1), 1,
                                             agents::codex::command_output::storage::digest::bytes_digest("x")));
    auto theirs = store_->record_for_write_blocking({"s2", "r", "theirs"}).value();
    // Without the commit the transaction ends with this scope and is rolled back. The collected
    // paths are returned in both cases, so they give no right to delete files until the commit has
    // succeeded.
    const auto delete_s1 = [&](bool commit) -> std::vector<std::string> {
        auto tx = pool_->begin(platform::sql::TransactionMode::Immediate);
        EXPECT_TRUE(tx);
        auto paths = db_utils::command_output_repository::delete_for_session_in_transaction(*tx, "s1");
        EXPECT_TRUE(paths) << paths.error().to_string();
        if (commit) EXPECT_TRUE(tx->commit());
        return paths.value_or(std::vector<std::string>{});
    };
    delete_s1(false);
    // After the rollback all three rows and the journal entry are still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_outputs"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_output_pending_appends"), 1);

    auto paths = delete_s1(true);
    auto expected = std::vector<std::string>{a.relative_path, b.relative_path};
    // File names are random while the deletion returns its paths sorted, so the expected list is
    // sorted too.
    std::ranges::sort(expected);
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_outputs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_command_output_pending_appends"), 0) << "the journal cascades";
    EXPECT_TRUE(std::filesystem::exists(full(a))) << "files go only after the commit, by the caller";

    auto app = std::make_shared<RecordingAppHandle>(dir_.path());
    // The clean-up finds files through the application's data folder. If that were not the folder
    // of this test, the checks for removed files would look in the wrong place.
    ASSERT_EQ(app->directories().local_data, data_);
    ASSERT_TRUE(app->manage(pool_));
    // The invalid path goes first, so the test also shows that skipping it does not keep the valid
    // paths behind it from being removed.
    paths.insert(paths.begin(), "codex-command-outputs/../victim.output");
    write_file(data_ / "victim.output", "keep");
    run(*rt_, agents::codex::command_output::remove_command_output_artifacts(app, paths));
    EXPECT_FALSE(std::filesystem::exists(full(a)));
    EXPECT_FALSE(std::filesystem::exists(full(b)));
    EXPECT_TRUE(std::filesystem::exists(full(theirs)));
    EXPECT_EQ(read_file(data_ / "victim.output"), "keep");
}

TEST_F(CommandOutputStoreTest, WithoutADatabaseTheCleanupOnlyWarns) {
    auto record = created();
    // No connection pool is registered with this application, so the clean-up cannot build its
    // store.
    auto app = std::make_shared<RecordingAppHandle>(dir_.path());
    platform::log::capture_start();
    run(*rt_, agents::codex::command_output::remove_command_output_artifacts(app, {record.relative_path}));
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("Failed to initialize command output cleanup after session deletion: Database error: "),
              std::string::npos)
        << log;
    // The failure reaches only the log. The session's rows are already deleted when this clean-up
    // runs, so the caller gets no error and the file simply stays.
    EXPECT_TRUE(std::filesystem::exists(full(record)));
}

TEST_F(CommandOutputStoreTest, TheStoreIsBuiltFromTheApplicationUnlessOneIsRegistered) {
    auto app = std::make_shared<RecordingAppHandle>(dir_.path());
    // Building a store needs the registered pool; without one the call returns a database error.
    auto missing = CommandOutputStore::from_app_handle(*app);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::DatabaseError);
    ASSERT_TRUE(app->manage(pool_));
    auto built = CommandOutputStore::from_app_handle(*app);
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->files().local_data_dir(), data_);
    ASSERT_TRUE(app->manage<CommandOutputStore>(store_));
    // Once a store is registered, the same object is returned and not a second one over the same
    // folder.
    EXPECT_EQ(CommandOutputStore::from_app_handle(*app).value(), store_);
}

} // namespace
} // namespace tovalo::testing::command_output_support
