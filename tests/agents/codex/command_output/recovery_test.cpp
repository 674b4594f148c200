// Recovery of one command output, one fixture per row of its decision table:
// a real catalog and a real artefact folder arranged as the row says.
#include "agents/codex/command_output/command_output_fixture.hpp"

#include "agents/codex/command_output/storage/file_io.hpp"
#include "platform/log/log.hpp"
#include "utils/content/hashing.hpp"

#include <functional>
#include <optional>

namespace tovalo::testing::command_output_support {
namespace {

using agents::codex::command_output::storage::digest::bytes_digest;

// Ten committed bytes and a five-byte tail: the literal lengths 10 and 15 in the tests below
// follow from these two strings.
constexpr std::string_view kCommitted = "0123456789";
constexpr std::string_view kTail = "ABCDE";

// Adds log capture and a way to write a journal row alone, so that a test can stage the state an
// interrupted append leaves behind.
class CommandOutputRecoveryTest : public CommandOutputTest {
public:
    void SetUp() override {
        CommandOutputTest::SetUp();
        platform::log::capture_start();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // Journals the tail at the committed end, as an append does before its write.
    void journal_tail(const CommandOutputRecord& r, std::string_view tail = kTail) {
        // The journal row takes its offset from the record and stores the tail's length and
        // digest, not its bytes. The file stays untouched: each test writes what the interrupted
        // append is supposed to have left there.
        std::vector<std::uint8_t> id(16, 7);
        auto pending = repo().insert_pending_append(r, id, tail.size(), bytes_digest(tail));
        ASSERT_TRUE(pending) << pending.error().to_string();
    }
};

// One state to recover from and what must hold afterwards. `arrange` fills the record it is given,
// and may leave it different from the catalog row; that record is what recovery receives.
struct RecoveryRow {
    const char* name;
    std::function<void(CommandOutputRecoveryTest&, CommandOutputRecord&)> arrange;
    // The committed length returned, or the error's display text.
    std::variant<std::uint64_t, std::string> result;
    std::optional<std::string> file_after; // nothing: no file
    bool journal_after;
};

TEST_F(CommandOutputRecoveryTest, EveryRowOfTheDecisionTable) {
    const auto missing_file = [](CommandOutputRecoveryTest& t, CommandOutputRecord& r) {
        std::filesystem::remove(t.full(r));
    };
    // Held as `std::string` because the table joins them with `+`.
    const std::string committed(kCommitted);
    const std::string tail(kTail);
    // With catalog 10 and a matching journal row for 5 bytes, the file length decides. At 7 it is
    // an error and nothing changes; at 10 the row is dropped; at 12 or 20 the file is cut back to
    // 10. At 15 the digest decides between committing 15 and cutting to 10 with an error. A
    // journal row that does not match the record is an error that leaves file and row alone.
    const RecoveryRow rows[] = {
        {"missing file, catalog 0: recreated", [&](auto& t, auto& r) { r = t.created(); missing_file(t, r); },
         std::uint64_t{0}, "", false},
        {"missing file, catalog 0, journal row: recreated, row discarded",
         [&](auto& t, auto& r) { r = t.created(); t.journal_tail(r); missing_file(t, r); }, std::uint64_t{0}, "", false},
        {"missing file, catalog above 0",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); missing_file(t, r); },
         "Not found: Command output artifact is missing for 'r/c'", std::nullopt, true},
        {"file shorter than the catalog",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); write_file(t.full(r), "0123456"); },
         "Storage error: Command output catalog is ahead of durable data for 'r/c': catalog=10, file=7", "0123456",
         true},
        {"consistent", [&](auto& t, auto& r) { r = t.committed(kCommitted); }, std::uint64_t{10}, committed, false},
        {"unexplained tail cut",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); write_file(t.full(r), committed + tail); },
         std::uint64_t{10}, committed, false},
        {"journal row at another offset",
         [&](auto& t, auto& r) {
             r = t.committed(kCommitted);
             t.journal_tail(r);
             // The helper can only journal at the record's end, so the offset is changed in the
             // table. The file holds exactly the tail the row describes, yet 8 is not 10, so it
             // must not be committed.
             t.exec("UPDATE codex_command_output_pending_appends SET expected_offset = 8");
             write_file(t.full(r), committed + tail);
         },
         "Database error: Pending append for command output 'r/c' does not match its catalog row", committed + tail,
         true},
        {"journal row of another generation",
         [&](auto& t, auto& r) {
             r = t.committed(kCommitted);
             t.journal_tail(r);
             // The file has no tail here, so its length alone would let the row be dropped. The
             // expected error shows that the match with the record is checked before that.
             t.exec("UPDATE codex_command_output_pending_appends SET generation = 2");
         },
         "Database error: Pending append for command output 'r/c' does not match its catalog row", committed, true},
        {"journal row of another file",
         [&](auto& t, auto& r) {
             r = t.committed(kCommitted);
             t.journal_tail(r);
             // Only the record in memory moves; the journal row still names the first file. The
             // new path needs its ten bytes, or recovery would report a missing artefact instead
             // of the mismatch.
             r.relative_path = "codex-command-outputs/other.output";
             write_file(t.full(r), committed);
         },
         "Database error: Pending append for command output 'r/c' does not match its catalog row", committed, true},
        {"write never happened: row dropped, file untouched",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); }, std::uint64_t{10}, committed, false},
        {"partial write discarded",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); write_file(t.full(r), committed + "AB"); },
         std::uint64_t{10}, committed, false},
        {"overlong write discarded",
         [&](auto& t, auto& r) {
             r = t.committed(kCommitted);
             t.journal_tail(r);
             // Twenty bytes where 15 were announced. The first five extra bytes are the right
             // ones, but a length that does not fit is cut without keeping a part.
             write_file(t.full(r), committed + tail + tail);
         },
         std::uint64_t{10}, committed, false},
        {"intact tail committed",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); write_file(t.full(r), committed + tail); },
         std::uint64_t{15}, committed + tail, false},
        {"damaged tail discarded with the checksum error",
         [&](auto& t, auto& r) { r = t.committed(kCommitted); t.journal_tail(r); write_file(t.full(r), committed + "ABxDE"); },
         "Storage error: Pending append checksum mismatch for command output 'r/c'", committed, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The cases reuse the key `r/c`, so the rows of the previous case must be gone.
        // `consistent` follows a case that keeps its journal row and itself expects none.
        exec("DELETE FROM codex_command_outputs");
        // In the first round nothing has made this folder yet, and iterating over a missing
        // directory throws.
        std::filesystem::create_directories(data_ / "codex-command-outputs");
        for (const auto& entry : std::filesystem::directory_iterator(data_ / "codex-command-outputs")) {
            std::filesystem::remove(entry.path());
        }
        CommandOutputRecord record;
        row.arrange(*this, record);
        // Taken after `arrange`, because creating and appending may sync as well and would
        // otherwise be counted as part of the recovery.
        const auto syncs_before = files_->calls(FileStep::DataSync);
        auto recovered = store_->recover_record_blocking(record);
        // The type held by the variant selects the expectation: a number means success, a text
        // means this exact error.
        if (const auto* length = std::get_if<std::uint64_t>(&row.result)) {
            ASSERT_TRUE(recovered) << recovered.error().to_string();
            EXPECT_EQ(recovered->byte_length, *length);
            // The returned record and the catalog row are compared separately, so a length that is
            // returned but not saved is noticed.
            EXPECT_EQ(stored(record).byte_length, *length);
        } else {
            ASSERT_FALSE(recovered);
            EXPECT_EQ(recovered.error().to_string(), std::get<std::string>(row.result));
        }
        if (row.file_after) {
            // Existence comes first because `read_file` gives an empty string for a missing file
            // too.
            ASSERT_TRUE(std::filesystem::exists(full(record)));
            EXPECT_EQ(read_file(full(record)), *row.file_after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(full(record)));
        }
        EXPECT_EQ(journal(record).has_value(), row.journal_after);
        // The case is found by its name, compared by content. Whoever renames the row in the table
        // must change this text too, or the sync check no longer runs.
        if (std::string_view(row.name) == "intact tail committed") {
            EXPECT_GT(files_->calls(FileStep::DataSync), syncs_before) << "the tail is made durable before it counts";
        }
    }
}

TEST_F(CommandOutputRecoveryTest, AnUnexplainedTailIsLoggedWithBothLengths) {
    auto record = committed(kCommitted);
    // No journal row is written, so nothing accounts for the five extra bytes.
    write_file(full(record), std::string(kCommitted) + std::string(kTail));
    (void)platform::log::capture_drain();
    ASSERT_TRUE(store_->recover_record_blocking(record));
    // The capture was drained just before the call, so this text comes from the recovery and not
    // from the setup.
    const auto log = platform::log::capture_drain();
    EXPECT_NE(log.find("Discarding unexplained command output tail for 'r/c': catalog=10, file=15"), std::string::npos)
        << log;
    EXPECT_NE(log.find("app::agents::codex::command_output::lifecycle::recovery"), std::string::npos) << log;
}

TEST_F(CommandOutputRecoveryTest, AChecksumMismatchLeavesAConsistentOutputForTheNextCall) {
    auto record = committed(kCommitted);
    journal_tail(record);
    // The same length as the announced tail with a different last byte, so only the digest can
    // reveal the damage.
    write_file(full(record), std::string(kCommitted) + "ABCDx");
    auto first = store_->recover_record_blocking(record);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::StorageError);
    // The first call reported the error but had already cut the file and dropped the row. The
    // second finds ten bytes against a catalog of 10 and no journal row.
    auto second = store_->recover_record_blocking(record);
    ASSERT_TRUE(second) << second.error().to_string();
    // Compares whole records: the failed recovery left no trace in the other fields either.
    EXPECT_EQ(*second, record);
}

TEST_F(CommandOutputRecoveryTest, AFailedStepIsRepeatedByTheNextCall) {
    auto record = committed(kCommitted);
    journal_tail(record);
    write_file(full(record), std::string(kCommitted) + std::string(kTail));
    // The data flush before the commit fails: nothing is committed, the row stays.
    files_->fail(FileStep::DataSync, std::errc::io_error, files_->calls(FileStep::DataSync) + 1);
    // The file holds the complete tail, so recovery gets as far as the sync that must precede the
    // commit, and the planned error stops it there.
    auto failed = store_->recover_record_blocking(record);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("Failed to persist command output artifact"), std::string::npos)
        << failed.error().to_string();
    EXPECT_TRUE(journal(record));
    EXPECT_EQ(stored(record).byte_length, 10u);
    // The planned failure is used up, so the same arguments now run through: the kept row still
    // explains the tail, and the length becomes 15.
    auto again = store_->recover_record_blocking(record);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->byte_length, 15u);

    // A cut that fails keeps the row; the next call cuts and drops it.
    journal_tail(*again);
    // The file now has 17 bytes, while the new row starts at 15 and announces 5, so 20 would be
    // complete. The two bytes count as a partial write and must be cut. Journalling from `*again`
    // matters, since `record` still says 10.
    write_file(full(record), std::string(kCommitted) + std::string(kTail) + "AB");
    files_->fail(FileStep::Truncate, std::errc::io_error, files_->calls(FileStep::Truncate) + 1);
    ASSERT_FALSE(store_->recover_record_blocking(*again));
    // The older record serves for this lookup, which uses only the run and command ids.
    EXPECT_TRUE(journal(record));
    ASSERT_TRUE(store_->recover_record_blocking(*again));
    EXPECT_FALSE(journal(record));
    EXPECT_EQ(read_file(full(record)), std::string(kCommitted) + std::string(kTail));
}

TEST_F(CommandOutputRecoveryTest, ALongTailIsDigestedInChunksLikeOneDigest) {
    auto record = committed(kCommitted);
    // 524305 bytes: twice 262144 and 17 more, so reading in pieces of 262144 ends with a short
    // one.
    std::string tail(262144 * 2 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide 262144. Position 0 holds 0 and
    // position 262144 holds 88, so a piece that is skipped, repeated or swapped changes the
    // digest.
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 31 % 251);
    journal_tail(record, tail);
    write_file(full(record), std::string(kCommitted) + tail);
    auto recovered = store_->recover_record_blocking(record);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(recovered->byte_length, 10u + tail.size());
    // Read straight from the file, starting behind the ten committed bytes, and compared with one
    // digest over the whole tail.
    auto digest = files().artifact_range_digest(full(record), 10, tail.size());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, bytes_digest(tail));
    EXPECT_EQ(files().artifact_range_digest(full(record), 3, 0).value(), bytes_digest(""));
}

TEST_F(CommandOutputRecoveryTest, AuthoritativeRepairIsNeededExactlyWhenTheFileFallsShort) {
    // A file length and a catalog length, with the answer expected for the pair.
    struct Case {
        std::optional<std::size_t> file; // nothing: no file
        std::uint64_t catalog;
        bool needed;
    };
    // A missing file acts like one of length 0: it satisfies a catalog of 0 but not of 1. The
    // pairs around 10 pin the boundary: 9 falls short, while 10 and 11 do not.
    const Case cases[] = {{std::nullopt, 0, false}, {std::nullopt, 1, true}, {9, 10, true}, {10, 10, false},
                          {11, 10, false}};
    auto record = created();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file " << (c.file ? std::to_string(*c.file) : "none") << ", catalog "
                                        << c.catalog);
        // Removing a file that is not there is no error, which the second case relies on, as the
        // first leaves none.
        std::filesystem::remove(full(record));
        if (c.file) write_file(full(record), std::string(*c.file, 'x'));
        // Only the copy gets the catalog length of the case. The stored row is not updated, so the
        // answer must follow the record passed in.
        auto probe = record;
        probe.byte_length = c.catalog;
        EXPECT_EQ(store_->catalog_needs_authoritative_repair(probe), c.needed);
    }
    // The last case leaves 11 bytes against a catalog of 10. Recovery would cut the extra byte;
    // this query must only look.
    EXPECT_EQ(read_file(full(record)), std::string(11, 'x')) << "the probe cuts nothing";
}

} // namespace
} // namespace tovalo::testing::command_output_support
