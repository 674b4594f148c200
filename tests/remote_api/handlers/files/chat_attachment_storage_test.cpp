// What an upload's folder holds across interruptions: the flush order of a
// commit, the state files, the repair of an interrupted chunk, a crash at
// every step of append and finish followed by a restart, the per-upload lock
// and the removal of stale uploads.
#include "remote_api/handlers/files/chat_attachments_fixture.hpp"

#include "platform/async/sync.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using Entry = tovalo::testing::RecordingFileOperations::Entry;

// Whether `wanted` appear in `log` in this order (others may lie between).
bool in_order(const std::vector<Entry>& log, const std::vector<Entry>& wanted) {
    // The search resumes one past the last match, so an entry wanted twice has to be logged twice:
    // with the log A, B, A the list A, A matches the first and third entries, while A, A, A fails.
    // An empty `wanted` is in order.
    auto at = log.begin();
    for (const auto& w : wanted) {
        at = std::find(at, log.end(), w);
        if (at == log.end()) return false;
        ++at;
    }
    return true;
}

// The first append runs before the log is cleared, so what is checked is an append to an upload
// already under way, without the steps of `begin`.
TEST_F(ChatAttachmentsTest, AChunkIsOnDiskBeforeItsRecordAndAnAppendWritesOnlyThatRecord) {
    const auto id = begin(6);
    const auto dir = upload_dir(id);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"chunks.log", "data.part", metadata_name(0)}));
    EXPECT_EQ(append(id, 0, "abc"), progress(3, 1));
    files_->clear_log();
    EXPECT_EQ(append(id, 1, "def"), progress(6, 2));
    // This list is compared whole, so opening a state file as well would fail here. The `in_order`
    // check below allows other steps in between and would not notice.
    EXPECT_EQ(files_->paths_of(FileStep::Open), (std::vector<fs::path>{dir / "data.part", dir / "chunks.log"}));
    // A record vouches for bytes already on disk. Were it synced before the data, a crash in
    // between could leave a record naming bytes that were never stored, and a restart would count
    // them as committed.
    EXPECT_TRUE(in_order(files_->log(), {{FileStep::Write, dir / "data.part"},
                                         {FileStep::Flush, dir / "data.part"},
                                         {FileStep::DataSync, dir / "data.part"},
                                         {FileStep::Write, dir / "chunks.log"},
                                         {FileStep::DataSync, dir / "chunks.log"}}));
    // No state file is written, renamed or removed: the one begin wrote stays.
    EXPECT_EQ(files_->paths_of(FileStep::Rename), std::vector<fs::path>());
    EXPECT_EQ(files_->paths_of(FileStep::Remove), std::vector<fs::path>());
    EXPECT_EQ(metadata_names(id), std::vector<std::string>{metadata_name(0)});
    // The state still lists no chunks after two appends, so a reader has to add the journal's
    // records to it to know the progress.
    EXPECT_EQ(metadata(id)["committedChunks"], json::array());
    // One record of 256 bytes per chunk, a line of compact JSON padded with spaces.
    const std::string journal = slurp(dir / "chunks.log");
    // The slicing and indexing below need both records, so a shorter journal ends the test here.
    ASSERT_EQ(journal.size(), 512u);
    // The fixed width lets record n be found without reading the ones before it: record 1 covers
    // bytes 256 to 511.
    const auto record = [&](std::size_t n) { return json::parse(journal.substr(n * 256, 256)); };
    EXPECT_EQ(record(0), json::parse(R"({"chunkIndex":0,"offset":0,"byteLength":3,"contentSha256":")" +
                                     utils::content::sha256_hash(std::string_view("abc")) + R"("})"));
    EXPECT_EQ(record(1), json::parse(R"({"chunkIndex":1,"offset":3,"byteLength":3,"contentSha256":")" +
                                     utils::content::sha256_hash(std::string_view("def")) + R"("})"));
    // Byte 255 ends the first record, and the space before it shows that the JSON is padded up to
    // the newline, not after it.
    EXPECT_EQ(journal[255], '\n');
    EXPECT_EQ(journal[254], ' ');
}

TEST_F(ChatAttachmentsTest, AnAppendCostsTheSameHoweverManyChunksCameBefore) {
    const auto id = begin(64);
    std::vector<std::uint64_t> written;
    for (std::uint64_t i = 0; i < 64; ++i) {
        // The counter keeps running over all appends, so the cost of one append is the difference
        // taken around it.
        const auto before = files_->bytes_written();
        ASSERT_EQ(append(id, i, "x"), progress(i + 1, i + 1));
        written.push_back(files_->bytes_written() - before);
    }
    // The chunk's byte and its record: the 64th append writes what the first did.
    EXPECT_EQ(written.front(), 1u + 256u);
    // A state that was rewritten with its whole chunk list would have grown by now, and the last
    // append would cost more than the 257 bytes of the first.
    EXPECT_EQ(written.back(), written.front());
    // A replay reads its own record, wherever it is.
    EXPECT_EQ(append(id, 3, "x"), progress(64, 64));
    // The index alone does not make a replay. Other bytes under a committed index are refused, and
    // the finished file below still holds the 64 original ones.
    EXPECT_EQ(append(id, 3, "y"), refusal(-32003, "Attachment chunk index was already committed with different content"));
    EXPECT_EQ(slurp(fs::path(finish(id)["path"].get<std::string>())), std::string(64, 'x'));
}

// The upload folder is the last other copy of the bytes. It may go after the ledger row is
// written, and that row may be written after the stored file and its name are on disk.
TEST_F(ChatAttachmentsTest, TheStoredAttachmentIsOnDiskBeforeTheLedgerCountsIt) {
    const auto id = begin(4);
    EXPECT_EQ(append(id, 0, "abcd"), progress(4, 1));
    const auto target = pasted() / ("tovalo-upload-" + id + ".png");
    // Both stay empty if their step never comes, and an empty optional equals no count, so a
    // skipped step fails the comparisons at the end.
    std::optional<std::int64_t> completed_at_folder_sync;
    std::optional<std::int64_t> completed_at_cleanup;
    const auto completed = [&] {
        return count("SELECT COUNT(*) FROM remote_rpc_idempotency WHERE state = 'completed'");
    };
    // The hook runs ahead of the step it is told about, so the count taken at the removal shows
    // the ledger while the upload folder still exists. It refers to locals of this test and is
    // therefore cleared after `finish`.
    files_->before_step = [&](FileStep step, const fs::path& path) {
        if (step == FileStep::DirectorySync && path == pasted()) completed_at_folder_sync = completed();
        if (step == FileStep::Remove && path == upload_dir(id)) completed_at_cleanup = completed();
    };
    const auto before = completed();  // begin's and the appends' own rows
    files_->clear_log();
    EXPECT_EQ(finish(id), json({{"path", target.string()}}));
    files_->before_step = nullptr;
    const auto copies = files_->paths_of(FileStep::Copy);
    // The path of the one copy is its temporary destination. It is not known in advance, so the
    // order below is checked with the recorded one.
    ASSERT_EQ(copies.size(), 1u);
    // The copy is synced under its temporary name, so the final name never stands for a
    // half-written file. The folder sync then makes the rename itself durable.
    EXPECT_TRUE(in_order(files_->log(), {{FileStep::Copy, copies[0]},
                                         {FileStep::DataSync, copies[0]},
                                         {FileStep::Rename, target},
                                         {FileStep::DirectorySync, pasted()},
                                         {FileStep::Remove, upload_dir(id)}}));
    // No row was added when the folder was synced, and exactly one, that of this finish, when the
    // removal began.
    EXPECT_EQ(completed_at_folder_sync, before);
    EXPECT_EQ(completed_at_cleanup, before + 1);
    // The rename moved the temporary file, so nothing is left beside the target.
    EXPECT_FALSE(fs::exists(copies[0]));
}

// A lost answer leaves the sender not knowing whether its chunk counted. Sending the same chunk
// again must work in either case, both when the record is missing and when it is whole.
TEST_F(ChatAttachmentsTest, ACrashAtAnyStepOfAnAppendResumesAfterARestart) {
    const struct {
        std::string what;
        FileStep step;
        std::string suffix;  // "" for the upload folder itself
    } points[] = {
        {"torn data write", FileStep::Write, "data.part"},
        {"data written, not flushed", FileStep::DataSync, "data.part"},
        {"torn record write", FileStep::Write, "chunks.log"},
        {"record written, not flushed", FileStep::DataSync, "chunks.log"},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.what);
        const auto id = begin(9);
        ASSERT_EQ(append(id, 0, "abc"), progress(3, 1));
        // The stop is set after chunk 0 is committed, so it hits the steps of chunk 1. The answer
        // to that append is ignored, as a crashed process would not deliver one.
        files_->stop_at(point.step, point.suffix.empty() ? id : point.suffix);
        (void)append(id, 1, "def");
        // If the chosen step were never reached, the rest would pass without a crash having taken
        // place.
        ASSERT_TRUE(files_->stopped());
        // The restart also replaces the stopped file layer, so the steps from here on run
        // normally.
        restart();
        // Whether the crash came before or after the record was whole, the
        // same chunk again is answered with the progress that includes it.
        EXPECT_EQ(append(id, 1, "def"), progress(6, 2));
        EXPECT_EQ(append(id, 2, "ghi"), progress(9, 3));
        const auto finished = finish(id);
        ASSERT_TRUE(finished.contains("path")) << finished;
        // The whole content is compared because progress counts alone would not show a torn piece
        // of "def" left in the middle or a chunk stored twice.
        EXPECT_EQ(slurp(finished["path"].get<std::string>()), "abcdefghi");
    }
}

// The points follow the order of the steps in a finish. Up to the folder flush the answer is not
// yet recorded, and after it the upload folder is all that is left to clear.
TEST_F(ChatAttachmentsTest, ACrashAtAnyStepOfAFinishNeverLosesBytes) {
    const struct {
        std::string what;
        FileStep step;
        std::string suffix;
        bool recorded;  // the crash came after the ledger row
    } points[] = {
        {"copy not made", FileStep::Copy, ".tmp", false},
        {"copy made, not flushed", FileStep::DataSync, ".tmp", false},
        {"copy flushed, not renamed", FileStep::Rename, ".png", false},
        {"renamed, folder not flushed", FileStep::DirectorySync, "s-1", false},
        {"ledger row finished, upload not removed", FileStep::Remove, "", true},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.what);
        const auto id = begin(6);
        ASSERT_EQ(append(id, 0, "abc"), progress(3, 1));
        ASSERT_EQ(append(id, 1, "def"), progress(6, 2));
        // The removal acts on a folder named after the upload id, which is not known when the
        // table is built, so an empty suffix stands for it.
        files_->stop_at(point.step, point.suffix.empty() ? id : point.suffix);
        // The key is chosen here so that the identical request can be sent again after the
        // restart.
        const auto first = ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "finish-" + id);
        ASSERT_TRUE(files_->stopped());
        restart();
        const auto target = pasted() / ("tovalo-upload-" + id + ".png");
        if (point.recorded) {
            // The answer was recorded before the crash: the same key replays it.
            EXPECT_EQ(first, json({{"path", target.string()}}));
            EXPECT_EQ(ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "finish-" + id), first);
        } else {
            // Before the ledger row exists the caller must not be told of a stored file.
            EXPECT_FALSE(first.contains("path")) << first;
            // The target may already be there, as when the crash came between the rename and the
            // folder flush. It is whole then, since its bytes were synced under the temporary
            // name.
            if (fs::exists(target)) EXPECT_EQ(slurp(target), "abcdef");
        }
        // A finish under a new key ends on the same, whole file.
        EXPECT_EQ(ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "again-" + id),
                  json({{"path", target.string()}}));
        EXPECT_EQ(slurp(target), "abcdef");
        // The folder is gone for the last point too, where the crash hit the removal itself: a
        // later finish completes the clean-up.
        EXPECT_FALSE(fs::exists(upload_dir(id)));
    }
}

TEST_F(ChatAttachmentsTest, AnInterruptedChunksTailIsCutBackAndAShortDataFileIsRefused) {
    const auto id = begin(8);
    ASSERT_EQ(append(id, 0, "abcd"), progress(4, 1));
    {
        // The bytes go in past the recording layer, like a chunk whose record was never written:
        // the file has 9 bytes, the journal vouches for 4, and 9 - 4 gives the 5 in the log line.
        // The inner scope closes the stream, so they are in the file before the next append.
        std::ofstream tail(upload_dir(id) / "data.part", std::ios::binary | std::ios::app);
        tail << "XXXXX";
    }
    platform::log::capture_start();
    files_->clear_log();
    EXPECT_EQ(append(id, 1, "efgh"), progress(8, 2));
    const auto logged = platform::log::capture_take();
    EXPECT_NE(logged.find("Truncating 5 uncommitted attachment upload bytes after interrupted chunk"), std::string::npos)
        << logged;
    // The cut is synced before new data is written, so old tail bytes cannot come back behind or
    // within the new chunk after another crash.
    EXPECT_TRUE(in_order(files_->log(), {{FileStep::Truncate, upload_dir(id) / "data.part"},
                                         {FileStep::DataSync, upload_dir(id) / "data.part"},
                                         {FileStep::Write, upload_dir(id) / "data.part"}}));
    EXPECT_EQ(slurp(upload_dir(id) / "data.part"), "abcdefgh");

    // Extra bytes can be cut off, but missing ones cannot be restored: 8 bytes are committed and 7
    // are left, so both the append and the finish refuse.
    fs::resize_file(upload_dir(id) / "data.part", 7);
    const auto shorter = refusal(-32003, "Attachment upload data is shorter than its committed metadata");
    EXPECT_EQ(append(id, 2, "i"), shorter);
    EXPECT_EQ(finish(id), shorter);
}

TEST_F(ChatAttachmentsTest, ATornLastRecordIsWrittenOverByTheNextAppend) {
    // With 0 the second record is missing, with 100 it is torn, and with 256 it has its full
    // length but holds zeros. In the last case the journal's size looks right and the content has
    // to tell.
    for (const std::size_t kept : {std::size_t{0}, std::size_t{100}, std::size_t{256}}) {
        SCOPED_TRACE(kept);
        const auto id = begin(6);
        const auto dir = upload_dir(id);
        ASSERT_EQ(append(id, 0, "ab"), progress(2, 1));
        ASSERT_EQ(append(id, 1, "cd"), progress(4, 2));
        // The crash left the second record cut short, or its place full of
        // zeros: that chunk was never acknowledged.
        std::string journal = slurp(dir / "chunks.log");
        // The first record stays untouched, so the journal becomes 256, 356 or 512 bytes long.
        journal.resize(256 + kept);
        if (kept == 256) std::fill(journal.begin() + 256, journal.end(), '\0');
        tovalo::testing::write_file(dir / "chunks.log", journal);
        // Other bytes under index 1 are accepted here, where a whole record would have led to a
        // refusal. The "cd" still in the data file is past the 2 committed bytes and gives way to
        // "CD".
        EXPECT_EQ(append(id, 1, "CD"), progress(4, 2));
        // The new record starts at byte 256, over the torn one. Added at the end of the file it
        // would give 612 bytes for the torn case and shift the records after it.
        EXPECT_EQ(slurp(dir / "chunks.log").size(), 512u);
        EXPECT_EQ(append(id, 2, "ef"), progress(6, 3));
        EXPECT_EQ(slurp(fs::path(finish(id)["path"].get<std::string>())), "abCDef");
    }
}

TEST_F(ChatAttachmentsTest, AnUploadBegunWithoutAJournalGoesOnInOne) {
    const auto id = begin(9);
    const auto dir = upload_dir(id);
    // The form an upload had before the journal: every chunk listed in a
    // numbered state of its own, the greatest name current.
    auto state = metadata(id);
    // Journal and first state are removed together, since otherwise the folder would still look
    // like one that `begin` has just made.
    fs::remove(dir / "chunks.log");
    fs::remove(dir / metadata_name(0));
    tovalo::testing::write_file(dir / "data.part", "abcdef");
    const auto chunk = [](std::uint64_t index, std::uint64_t offset, std::string_view bytes) {
        return json{{"chunkIndex", index}, {"offset", offset}, {"byteLength", bytes.size()},
                    {"contentSha256", utils::content::sha256_hash(bytes)}};
    };
    state["bytesWritten"] = 3;
    state["nextChunkIndex"] = 1;
    state["committedChunks"] = json::array({chunk(0, 0, "abc")});
    tovalo::testing::write_file(dir / metadata_name(1), state.dump());
    // The second state repeats the first chunk and adds the next, with 3 + 3 = 6 bytes. The older
    // file stays in place, so the reader has to choose the greater name.
    state["bytesWritten"] = 6;
    state["nextChunkIndex"] = 2;
    state["committedChunks"].push_back(chunk(1, 3, "def"));
    tovalo::testing::write_file(dir / metadata_name(2), state.dump());

    // This replay is confirmed from the state's own chunk list, as there is no journal yet.
    EXPECT_EQ(append(id, 1, "def"), progress(6, 2));
    EXPECT_EQ(append(id, 2, "ghi"), progress(9, 3));
    EXPECT_EQ(append(id, 2, "ghi"), progress(9, 3));
    EXPECT_EQ(append(id, 0, "abc"), progress(9, 3));
    // The journal holds just the chunk added after the state: its first record is chunk 2, because
    // the state already counts chunks 0 and 1. Replays add nothing to it.
    EXPECT_EQ(slurp(dir / "chunks.log").size(), 256u);
    EXPECT_EQ(metadata_names(id), (std::vector<std::string>{metadata_name(1), metadata_name(2)}));

    // A plain "metadata.json" sorts after every numbered name.
    auto plain = metadata(id);
    // State 1 is still in the folder. Were it taken as current, one chunk would be counted and the
    // journal's first record, which names chunk 2, would not fit. The replay below succeeds
    // because the plain name wins with its two chunks.
    plain["futureKey"] = "kept?";
    fs::remove(dir / metadata_name(2));
    tovalo::testing::write_file(dir / "metadata.json", plain.dump());
    EXPECT_EQ(append(id, 2, "ghi"), progress(9, 3));
    EXPECT_EQ(finish(id)["path"], (pasted() / ("tovalo-upload-" + id + ".png")).string());
}

TEST_F(ChatAttachmentsTest, StoredStatesAreReadStrictly) {
    const auto id = begin(100);
    ASSERT_EQ(append(id, 0, "ab"), progress(2, 1));
    const auto dir = upload_dir(id);
    const auto current = dir / metadata_name(0);
    const auto good = slurp(current);
    const auto rewrite = [&](std::string text) { tovalo::testing::write_file(current, text); };

    // Unknown keys are read past.
    auto extra = json::parse(good);
    extra["addedLater"] = true;
    rewrite(extra.dump());
    // This append also puts a second record in the journal, which the swap further down needs.
    ASSERT_EQ(append(id, 1, "cd"), progress(4, 2));

    // Each refused append leaves index 2 as the next one, so the helper can be used again with the
    // same chunk.
    const auto invalid = [&](std::string text) {
        rewrite(std::move(text));
        return append(id, 2, "ef");
    };
    // The duplicate is spliced in as text, since a parsed JSON object keeps one value per key.
    // This relies on the stored state being compact and starting with `sessionId`.
    auto answer = invalid(R"({"sessionId":"s-1","sessionId":"s-2")" + good.substr(std::string(R"({"sessionId":"s-1")").size()));
    EXPECT_EQ(answer["code"], -32603);
    EXPECT_EQ(answer["message"], "Invalid attachment upload metadata: duplicate field `sessionId`");
    auto missing = json::parse(good);
    missing.erase("nextChunkIndex");
    answer = invalid(missing.dump());
    EXPECT_EQ(answer["code"], -32603);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Invalid attachment upload metadata: ")) << answer;
    answer = invalid("");  // the newest name with nothing in it
    EXPECT_EQ(answer["code"], -32603);
    // The valid state goes back first, so the errors below can come from the journal alone.
    rewrite(good);

    // A record is read strictly when it is read: a damaged one, or one in
    // another chunk's place.
    const std::string journal = slurp(dir / "chunks.log");
    std::string damaged = journal;
    // Index 2 is the first letter of the first key. The record is still valid JSON, but a field it
    // needs is now missing.
    damaged[2] = '#';
    tovalo::testing::write_file(dir / "chunks.log", damaged);
    // Replaying chunk 0 is what makes record 0 be read.
    answer = append(id, 0, "ab");
    EXPECT_EQ(answer["code"], -32603);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Invalid attachment upload metadata: ")) << answer;
    // Each record is intact here and merely stands in the other's place, so the check has to
    // compare the chunk index with the position.
    tovalo::testing::write_file(dir / "chunks.log", journal.substr(256, 256) + journal.substr(0, 256));
    EXPECT_EQ(append(id, 2, "ef"),
              refusal(-32603, "Invalid attachment upload metadata: chunk record 0 names chunk 1"));
    tovalo::testing::write_file(dir / "chunks.log", journal);
    // None of the refused requests changed the data or the counts: chunk 2 now goes in behind the
    // 4 committed bytes.
    EXPECT_EQ(append(id, 2, "ef"), progress(6, 3));

    // An older state without its chunk list keeps its counts, and no replay
    // of its chunks can be confirmed.
    auto listless = json::parse(good);
    listless.erase("committedChunks");
    // The counts match the 6 bytes in the data file, since a larger number would be refused as a
    // short file before the replay is looked at.
    listless["bytesWritten"] = 6;
    listless["nextChunkIndex"] = 3;
    fs::remove(dir / "chunks.log");
    rewrite(listless.dump());
    // The bytes are the right ones, but without a stored hash there is nothing to compare them
    // with. New chunks still go on from the counts: index 3, and 6 + 2 = 8 bytes.
    EXPECT_EQ(append(id, 1, "cd"), refusal(-32003, "Attachment chunk metadata is incomplete; refusing unsafe replay"));
    EXPECT_EQ(append(id, 3, "gh"), progress(8, 4));
}

TEST_F(ChatAttachmentsTest, TheChunkCountAndTheUploadSizeAreBounded) {
    const auto id = begin(5);
    const auto dir = upload_dir(id);
    auto state = json::parse(slurp(dir / metadata_name(0)));
    fs::remove(dir / metadata_name(0));
    // Without an announced size the 5 bytes given to `begin` do not limit the upload, so the
    // general limits are the ones that answer.
    state["totalBytes"] = nullptr;
    state["bytesWritten"] = 2048;
    state["nextChunkIndex"] = 2048;
    tovalo::testing::write_file(dir / metadata_name(2048), state.dump());
    // The data file must reach the size the state claims, or the append would be refused for
    // missing bytes first.
    fs::resize_file(dir / "data.part", 2048);
    // Indexes 0 to 2047 make up the 2048 chunks allowed, so index 2048 is the first one refused.
    EXPECT_EQ(append(id, 2048, "x"), refusal(-32602, "Attachment upload exceeded the maximum of 2048 chunks"));

    // The name with 2048 sorts after the one with 5 and would stay current if it were left.
    fs::remove(dir / metadata_name(2048));
    // This is one byte below 1024 * 1024 * 1024 = 1073741824. The next byte reaches the limit
    // exactly and is accepted, and the one after it is refused.
    state["bytesWritten"] = 1073741823;
    state["nextChunkIndex"] = 5;
    tovalo::testing::write_file(dir / metadata_name(5), state.dump());
    fs::resize_file(dir / "data.part", 1073741823);  // sparse
    EXPECT_EQ(append(id, 5, "x"), progress(1073741824, 6));
    EXPECT_EQ(append(id, 6, "y"), refusal(-32602, "Attachment upload is too large. Limit: 1024 MB."));
}

TEST_F(ChatAttachmentsTest, RequestsOnOneUploadWaitForEachOther) {
    const auto id = begin(6);
    ASSERT_EQ(append(id, 0, "abc"), progress(3, 1));
    // `entered` tells the test that the append is inside its critical step, and `go_on` lets it
    // continue. Without the pair the order of the three requests would be left to chance.
    std::promise<void> entered;
    std::promise<void> go_on;
    auto go_on_signal = go_on.get_future().share();
    std::atomic<bool> armed = true;
    files_->before_step = [&](FileStep step, const fs::path& path) {
        // `armed` is tested last, so other steps do not use it up, and `exchange` lets one sync
        // through to the wait. A second `set_value` on the promise would throw.
        if (step == FileStep::DataSync && path.filename() == "data.part" && armed.exchange(false)) {
            entered.set_value();
            (void)go_on_signal.wait_for(tovalo::testing::kHangGuard);
        }
    };
    auto appending = std::async(std::launch::async, [&] { return append(id, 1, "def"); });
    ASSERT_EQ(entered.get_future().wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    // The number of waiting threads is taken before the two requests start, so the check below
    // counts the two that came on top of it.
    const auto parked_before = tovalo::testing::parked_now();
    auto canceling = std::async(std::launch::async, [&] { return cancel(id); });
    auto finishing = std::async(std::launch::async, [&] { return finish(id); });
    // Both wait behind the append that holds the upload.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before, 2));
    EXPECT_EQ(canceling.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(finishing.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(upload_dir(id)));
    go_on.set_value();
    EXPECT_EQ(appending.get(), progress(6, 2));
    const auto canceled = canceling.get();
    const auto finished = finishing.get();
    // The hook refers to the promises and the flag of this test. It is cleared after all three
    // requests have ended, when no thread can still be in it.
    files_->before_step = nullptr;
    // Whichever of the two came next, the other found its result.
    EXPECT_EQ(canceled, json({{"canceled", true}}));
    // If the finish came first, it stored the file and the cancel found no upload, which still
    // counts as canceled. If the cancel came first, the finish finds the folder gone.
    if (finished.contains("path")) EXPECT_EQ(slurp(finished["path"].get<std::string>()), "abcdef");
    else EXPECT_EQ(finished, refusal(-32602, "Unknown attachment upload: No such file or directory"));
    EXPECT_FALSE(fs::exists(upload_dir(id)));
    // The lock's entry goes with the last request that used it, so ended uploads do not pile up in
    // the registry.
    EXPECT_FALSE(chat_attachment_upload_lock_registered(id));
}

// Sets access and modification time alike, in whole seconds, and acts on a symbolic link itself
// instead of its target. A failed assertion leaves this helper, not the calling test.
void set_changed(const fs::path& path, std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {{sec.count(), 0}, {sec.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(ChatAttachmentsTest, AnUploadWhoseJournalMovedLatelyIsNoStaleOne) {
    const auto root = uploads_root();
    const auto now = std::chrono::system_clock::now();
    const auto id = begin(6);
    ASSERT_EQ(append(id, 0, "abc"), progress(3, 1));
    // Appends change only the journal: the folder keeps the time begin gave it.
    set_changed(upload_dir(id), now - 48h);
    // The journal's time has to count beside the folder's: by the folder alone, 48 hours old, a
    // running upload would be removed.
    set_changed(upload_dir(id) / "chunks.log", now - 1h);
    EXPECT_TRUE(await_cleanup(root));
    EXPECT_TRUE(fs::exists(upload_dir(id)));
    EXPECT_EQ(append(id, 1, "def"), progress(6, 2));
    // The append above has moved the journal's time to the present, so it is set back again. With
    // both times more than a day old the upload goes.
    set_changed(upload_dir(id) / "chunks.log", now - 25h);
    set_changed(upload_dir(id), now - 48h);
    EXPECT_TRUE(await_cleanup(root));
    EXPECT_FALSE(fs::exists(upload_dir(id)));
}

TEST_F(ChatAttachmentsTest, StaleUploadsGoAtStartUpAndBeforeEveryBegin) {
    const auto root = uploads_root();
    // A missing uploads folder is nothing to clean up and counts as success.
    EXPECT_TRUE(await_cleanup(root / "missing"));
    const auto now = std::chrono::system_clock::now();
    const auto uuid = [](int n) { return fmt::format("0b8f0c1e-0000-4000-8000-{:012}", n); };
    // The limit lies between 23 and 25 hours. An age of -1 hour is a change time in the future,
    // which does not keep an upload. A plain file under an upload's name stays, and so does an old
    // folder whose name is no upload id.
    const struct {
        std::string name;
        bool directory;
        std::chrono::hours age;
        bool stays;
    } entries[] = {
        {uuid(1), true, 25h, false}, {uuid(2), true, 23h, true},  {uuid(3), true, -1h, false},
        {uuid(4), false, 48h, true}, {"not-an-upload", true, 48h, true}, {uuid(5), true, 48h, true},
    };
    for (const auto& e : entries) {
        if (e.directory) {
            fs::create_directories(root / e.name);
            tovalo::testing::write_file(root / e.name / "data.part", "x");
        } else {
            tovalo::testing::write_file(root / e.name, "a file");
        }
        // The time is set last, because writing `data.part` into the folder would move it to the
        // present again.
        set_changed(root / e.name, now - e.age);
    }
    // A request holds upload 5: however old, it is in use.
    auto lock = chat_attachment_upload_lock(uuid(5));
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(await_cleanup(root));
    for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.stays) << e.name;

    // The guard is released before the lock it came from, and then the handle to the lock is given
    // up, so nothing marks upload 5 as in use.
    held.reset();
    lock.reset();
    (void)begin(1);
    // There is no wait for a clean-up here: `begin` has finished its own by the time it answers.
    EXPECT_FALSE(fs::exists(root / uuid(5)));
    EXPECT_TRUE(fs::exists(root / uuid(2)));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing

namespace tovalo::remote_api::handlers::files::testing {
namespace {

TEST_F(ChatAttachmentsTest, AStateWithoutAnAnnouncedSizeFinishesWithWhatWasCommitted) {
    const auto id = begin(100);
    ASSERT_EQ(append(id, 0, "abc"), progress(3, 1));
    auto state = metadata(id);
    state.erase("totalBytes");
    // State 1 sorts after the one from `begin` and becomes current. It counts no chunks itself, so
    // chunk 0 comes from the journal.
    tovalo::testing::write_file(upload_dir(id) / metadata_name(1), state.dump());
    // 3 + 200 = 203 bytes go past the 100 once announced, which the current state no longer
    // mentions.
    EXPECT_EQ(append(id, 1, std::string(200, 'x')), progress(203, 2));
    const auto finished = finish(id);
    ASSERT_TRUE(finished.contains("path")) << finished;
    EXPECT_EQ(fs::file_size(finished["path"].get<std::string>()), 203u);
}

TEST_F(ChatAttachmentsTest, ABeginWhoseCleanUpFailsCreatesNothing) {
    tovalo::testing::write_file(uploads_root(), "a file where the uploads go");
    // The request is sent with `ask` because the `begin` helper throws on a refusal and would hide
    // the answer.
    const auto answer = ask("files.beginChatAttachmentUpload", begin_params(5));
    EXPECT_EQ(answer["code"], -32603);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Failed to inspect attachment upload directory: "))
        << answer;
    EXPECT_TRUE(fs::is_regular_file(uploads_root()));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
