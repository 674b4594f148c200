// The attachment methods end to end through the remote entry: one-piece
// saves, chunked uploads from begin to finish, their refusals, and cancel.
#include "remote_api/handlers/files/chat_attachments_fixture.hpp"

#include "support/cpu_time.hpp"

#include <sys/stat.h>

#include <chrono>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

constexpr std::uint64_t kMiB = 1048576;

std::string chunk_of(char fill, std::size_t size) {
    std::string bytes(size, fill);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i / 4096);
    return bytes;
}

TEST_F(ChatAttachmentsTest, AnUploadInChunksIsStoredOnceAndItsFinishReplaysFromTheLedger) {
    const auto id = begin(3 * kMiB);
    EXPECT_TRUE(fs::is_regular_file(upload_dir(id) / "data.part"));
    const std::string parts[] = {chunk_of('a', kMiB), chunk_of('b', kMiB), chunk_of('c', kMiB)};
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; i < 3; ++i) {
        keys.push_back("append-" + std::to_string(i));
        EXPECT_EQ(ask_keyed("files.appendChatAttachmentUploadChunk",
                            {{"uploadId", id}, {"chunkIndex", i}, {"dataBase64", b64(parts[i])}}, keys.back()),
                  progress((i + 1) * kMiB, i + 1));
    }
    // The phone lost the answer of chunk 1 and sends it again: under its key
    // the router answers what it answered then; as a new request the chunk is
    // recognised as committed and the current progress comes back.
    EXPECT_EQ(ask_keyed("files.appendChatAttachmentUploadChunk",
                        {{"uploadId", id}, {"chunkIndex", 1}, {"dataBase64", b64(parts[1])}}, keys[1]),
              progress(2 * kMiB, 2));
    EXPECT_EQ(ask_keyed("files.appendChatAttachmentUploadChunk",
                        {{"uploadId", id}, {"chunkIndex", 1}, {"dataBase64", b64(parts[1])}}, "append-1-again"),
              progress(3 * kMiB, 3));
    EXPECT_EQ(fs::file_size(upload_dir(id) / "data.part"), 3 * kMiB);

    const auto finished = ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "finish-1");
    ASSERT_TRUE(finished.contains("path")) << finished;
    const fs::path stored(finished.at("path").get<std::string>());
    EXPECT_EQ(stored, pasted() / ("tovalo-upload-" + id + ".png"));
    EXPECT_EQ(slurp(stored), parts[0] + parts[1] + parts[2]);
    EXPECT_FALSE(fs::exists(upload_dir(id)));
    EXPECT_FALSE(chat_attachment_upload_lock_registered(id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_rpc_idempotency WHERE state = 'completed' AND response_json LIKE $1",
                    {"%tovalo-upload-" + id + "%"}),
              1);

    // The upload is gone: only the ledger can answer the repeat.
    EXPECT_EQ(ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "finish-1"), finished);
    EXPECT_EQ(ask_keyed("files.finishChatAttachmentUpload", {{"uploadId", id}}, "finish-2")["code"], -32602);
}

TEST_F(ChatAttachmentsTest, AOnePieceSaveLandsFlushedInTheSessionsFolder) {
    const auto answer = ask("files.saveChatAttachment", {{"sessionId", " s-1 "},
                                                         {"projectDirectory", project_.string()},
                                                         {"fileName", "Shot.PNG"},
                                                         {"mimeType", nullptr},
                                                         {"dataBase64", b64("png bytes") + "\n"}});
    ASSERT_TRUE(answer.contains("path")) << answer;
    const fs::path stored(answer.at("path").get<std::string>());
    EXPECT_EQ(stored.parent_path(), pasted());
    EXPECT_TRUE(stored.filename().string().starts_with("tovalo-image-")) << stored;
    EXPECT_EQ(stored.extension(), ".png");
    EXPECT_EQ(slurp(stored), "png bytes");
    // Its bytes, then the folder that names it, reached the disk.
    const auto log = files_->log();
    const auto synced = std::ranges::find(log, tovalo::testing::RecordingFileOperations::Entry{FileStep::DataSync, stored});
    ASSERT_NE(synced, log.end());
    EXPECT_NE(std::find(synced, log.end(),
                        tovalo::testing::RecordingFileOperations::Entry{FileStep::DirectorySync, pasted()}),
              log.end());

    const auto video = ask("files.saveChatAttachment", {{"sessionId", "s-1"}, {"projectDirectory", project_.string()},
                                                        {"mimeType", "video/mp4"}, {"dataBase64", b64("v")}});
    ASSERT_TRUE(video.contains("path")) << video;
    EXPECT_TRUE(fs::path(video["path"].get<std::string>()).filename().string().starts_with("tovalo-video-"));
    EXPECT_EQ(fs::path(video["path"].get<std::string>()).extension(), ".mp4");
}

TEST_F(ChatAttachmentsTest, SaveRefusals) {
    const auto save = [&](json project, json data, json mime = "image/png") {
        return ask("files.saveChatAttachment",
                   {{"sessionId", "s-1"}, {"projectDirectory", std::move(project)}, {"mimeType", std::move(mime)},
                    {"dataBase64", std::move(data)}});
    };
    const auto project = project_.string();
    // The project is checked before the payload is decoded.
    EXPECT_EQ(save(outside_.string(), "%%%"), refusal(-32602, kUnknown));
    EXPECT_EQ(save(project, std::string(b64(std::string(16 * kMiB + 1, 'x')))),
              refusal(-32602, "Inline attachment upload is too large. Limit: 16 MB."));
    EXPECT_EQ(save(project, "QUJD REVG")["code"], -32602);
    EXPECT_TRUE(save(project, "QUJD REVG")["message"].get<std::string>().starts_with("Invalid base64 attachment data: "));
    EXPECT_EQ(save(project, "   "), refusal(-32602, "Missing param: dataBase64"));
    EXPECT_EQ(save(project, b64("x"), "image/jpg")["code"], -32004);
    EXPECT_EQ(save(project, b64("x"), "image/jpg")["message"],
              "Validation error: Unsupported attachment MIME type: image/jpg");
    EXPECT_TRUE(ask("files.saveChatAttachment", {{"sessionId", "s-1"}, {"projectDirectory", project},
                                                 {"fileName", " "}, {"dataBase64", b64("x")}}) ==
                refusal(-32602, "Missing param: fileName"));
    auto exact = save(project, b64(std::string(16 * kMiB, 'x')));
    EXPECT_TRUE(exact.contains("path")) << exact.dump().substr(0, 200);
    // A session the desktop does not have gets no folder of its own.
    EXPECT_EQ(ask("files.saveChatAttachment", {{"sessionId", "junk-1"}, {"projectDirectory", project},
                                               {"mimeType", "image/png"}, {"dataBase64", b64("x")}}),
              refusal(-32602, "Unknown appSessionId/sessionId: junk-1"));
    EXPECT_FALSE(fs::exists(pasted("junk-1")));
}

TEST_F(ChatAttachmentsTest, BeginAnswersTheLimitsAndRefusesSizesOutsideThem) {
    const auto answer = ask("files.beginChatAttachmentUpload", begin_params(1073741824));
    ASSERT_TRUE(answer.contains("uploadId")) << answer;
    EXPECT_EQ(answer["chunkSizeBytes"], 1048576);
    EXPECT_EQ(answer["maxBytes"], 1073741824);
    const auto id = answer["uploadId"].get<std::string>();
    EXPECT_EQ(utils::ids::format_uuid(*utils::ids::parse_uuid(id)), id);
    EXPECT_EQ(metadata_names(id), std::vector<std::string>{metadata_name(0)});
    EXPECT_EQ(slurp(upload_dir(id) / metadata_name(0)),
              R"({"sessionId":"s-1","projectDirectory":")" + project_.string() +
                  R"(","fileName":"photo.png","mimeType":null,"totalBytes":1073741824,"bytesWritten":0,"nextChunkIndex":0,"committedChunks":[]})");
    EXPECT_NE(begin(5), begin(5));

    EXPECT_EQ(ask("files.beginChatAttachmentUpload", begin_params(1073741825)),
              refusal(-32602, "Attachment upload is too large. Limit: 1024 MB."));
    EXPECT_EQ(ask("files.beginChatAttachmentUpload", begin_params(0)),
              refusal(-32602, "Attachment upload totalBytes must be greater than zero"));
    auto unknown = begin_params(5);
    unknown["projectDirectory"] = outside_.string();
    EXPECT_EQ(ask("files.beginChatAttachmentUpload", unknown), refusal(-32602, kUnknown));
    // Null name and type are as good as absent.
    auto bare = begin_params(5, nullptr, nullptr);
    EXPECT_TRUE(ask("files.beginChatAttachmentUpload", bare).contains("uploadId"));
}

TEST_F(ChatAttachmentsTest, ChunksArriveInOrderWithinTheirLimits) {
    const auto id = begin(10);
    EXPECT_EQ(append(id, 0, "abcdef"), progress(6, 1));
    const struct {
        json params;
        json expected;
    } cases[] = {
        {{{"uploadId", id}, {"chunkIndex", 1}, {"dataBase64", ""}},
         refusal(-32602, "Attachment upload chunk data was empty")},
        {{{"uploadId", id}, {"chunkIndex", 1}, {"dataBase64", b64(std::string(kMiB + 1, 'x'))}},
         refusal(-32602, "Attachment upload chunk is too large. Limit: 1 MB.")},
        {{{"uploadId", id}, {"chunkIndex", 3}, {"dataBase64", b64("g")}},
         refusal(-32602, "Unexpected attachment chunk index 3. Expected 1.")},
        {{{"uploadId", id}, {"chunkIndex", 1}, {"dataBase64", b64("ghijk")}},
         refusal(-32602, "Attachment upload exceeded declared size of 10 bytes")},
        {{{"uploadId", id}, {"chunkIndex", 0}, {"dataBase64", b64("abcdeF")}},
         refusal(-32003, "Attachment chunk index was already committed with different content")},
        {{{"uploadId", id}, {"chunkIndex", 0}, {"dataBase64", b64("abcdefg")}},
         refusal(-32003, "Attachment chunk index was already committed with different content")},
        {{{"uploadId", id}, {"chunkIndex", 0}, {"dataBase64", b64("abcdef")}}, progress(6, 1)},
        {{{"uploadId", " " + id + " "}, {"chunkIndex", 1}, {"dataBase64", b64("ghij")}}, progress(10, 2)},
        {{{"uploadId", "  "}, {"chunkIndex", 2}, {"dataBase64", b64("k")}}, refusal(-32602, "Missing param: uploadId")},
        {{{"uploadId", "not-a-uuid"}, {"chunkIndex", 2}, {"dataBase64", b64("k")}},
         refusal(-32602, "Invalid attachment uploadId")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("files.appendChatAttachmentUploadChunk", c.params), c.expected) << c.params.dump().substr(0, 120);
    EXPECT_EQ(slurp(upload_dir(id) / "data.part"), "abcdefghij");

    // White space, the URL alphabet and wrong padding are no base64 of a chunk.
    for (const std::string bad : {"YWJj\n", "YW Jj", "-_-_", "YQ=", "YR==", "YWJj===="}) {
        const auto answer = ask("files.appendChatAttachmentUploadChunk",
                                {{"uploadId", id}, {"chunkIndex", 2}, {"dataBase64", bad}});
        EXPECT_EQ(answer["code"], -32602) << bad;
        EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Invalid base64 attachment chunk: ")) << answer;
    }
}

TEST_F(ChatAttachmentsTest, ChunkParamsOfTheWrongShapeFailToDecode) {
    const auto id = begin(4);
    for (const json& params : {json{{"uploadId", id}, {"chunkIndex", 0}, {"dataBase64", b64("a")}, {"extra", 1}},
                               json{{"uploadId", id}, {"chunkIndex", -1}, {"dataBase64", b64("a")}},
                               json{{"uploadId", id}, {"chunkIndex", 1.5}, {"dataBase64", b64("a")}},
                               json{{"uploadId", id}, {"chunkIndex", "0"}, {"dataBase64", b64("a")}}, json("x")}) {
        const auto answer = ask("files.appendChatAttachmentUploadChunk", params);
        EXPECT_EQ(answer["code"], -32602) << params;
        EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Invalid files.appendChatAttachmentUploadChunk params: "))
            << answer;
    }
    // The id record by position.
    EXPECT_EQ(ask("files.cancelChatAttachmentUpload", json::array({id})), json({{"canceled", true}}));
    for (const json& params : {json::array(), json::array({id, id})})
        EXPECT_TRUE(ask("files.finishChatAttachmentUpload", params)["message"].get<std::string>().starts_with(
            "Invalid files.finishChatAttachmentUpload params: "));
}

TEST_F(ChatAttachmentsTest, AnUnknownUploadIsNamedAndLeavesNoLockBehind) {
    const std::string never = "0b8f0c1e-0000-4000-8000-000000000001";
    EXPECT_EQ(append(never, 0, "x"), refusal(-32602, "Unknown attachment upload: No such file or directory"));
    EXPECT_FALSE(chat_attachment_upload_lock_registered(never));
    EXPECT_EQ(finish(never), refusal(-32602, "Unknown attachment upload: No such file or directory"));
    EXPECT_FALSE(chat_attachment_upload_lock_registered(never));
    // Another form of the same id is no folder begin made.
    const auto id = begin(1);
    std::string upper = id;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(append(upper, 0, "x")["code"], -32602);

    fs::create_directories(upload_dir(never));
    EXPECT_EQ(append(never, 0, "x"), refusal(-32602, "Unknown attachment upload"));
}

TEST_F(ChatAttachmentsTest, CancelRemovesTheUploadAndAnswersTheSameForAnUploadGone) {
    const auto id = begin(4);
    EXPECT_EQ(append(id, 0, "ab"), progress(2, 1));
    EXPECT_EQ(cancel(id), json({{"canceled", true}}));
    EXPECT_FALSE(fs::exists(upload_dir(id)));
    EXPECT_FALSE(chat_attachment_upload_lock_registered(id));
    EXPECT_EQ(cancel(id), json({{"canceled", true}}));
    EXPECT_EQ(cancel("0b8f0c1e-0000-4000-8000-000000000002"), json({{"canceled", true}}));
    EXPECT_EQ(append(id, 1, "cd"), refusal(-32602, "Unknown attachment upload: No such file or directory"));
}

TEST_F(ChatAttachmentsTest, FinishRefusesWhatIsNotAWholeUpload) {
    const auto empty = begin(4);
    EXPECT_EQ(finish(empty), refusal(-32602, "Attachment upload was empty"));
    const auto partial = begin(4);
    EXPECT_EQ(append(partial, 0, "abc"), progress(3, 1));
    EXPECT_EQ(finish(partial), refusal(-32602, "Attachment upload is incomplete. Expected 4 bytes, received 3 bytes."));
    EXPECT_TRUE(fs::exists(upload_dir(partial)));

    // A project the desktop no longer knows since begin is refused.
    const auto orphan = begin(1);
    EXPECT_EQ(append(orphan, 0, "x"), progress(1, 1));
    exec("DELETE FROM sessions");
    EXPECT_EQ(finish(orphan), refusal(-32602, kUnknown));
    EXPECT_TRUE(fs::exists(upload_dir(orphan)));
}

TEST_F(ChatAttachmentsTest, TheStoredNameFollowsTheUploadsNameTypeAndSession) {
    const struct {
        json file_name;
        json mime;
        std::string session;
        std::string folder;
        std::string extension;
    } cases[] = {
        {"IMG.JPEG", nullptr, "s-1", "s-1", "jpeg"},
        {"photo", "image/jpeg", "s-1", "s-1", "jpg"},
        {"odd.", nullptr, "s-1", "s-1", ""},
        {nullptr, "video/quicktime", "???", "unknown-session", "mov"},
    };
    store_session("???", project_);
    for (const auto& c : cases) {
        auto params = begin_params(2, c.file_name, c.mime);
        params["sessionId"] = c.session;
        const auto id = ask("files.beginChatAttachmentUpload", params).at("uploadId").get<std::string>();
        EXPECT_EQ(append(id, 0, "ok"), progress(2, 1));
        const auto answer = finish(id);
        EXPECT_EQ(answer, json({{"path", (pasted(c.folder) / ("tovalo-upload-" + id + "." + c.extension)).string()}}))
            << c.file_name;
    }
}

TEST_F(ChatAttachmentsTest, AnExistingTargetIsReusedWhenIdenticalAndRefusedOtherwise) {
    const auto same = begin(2);
    EXPECT_EQ(append(same, 0, "ok"), progress(2, 1));
    const auto target = pasted() / ("tovalo-upload-" + same + ".png");
    tovalo::testing::write_file(target, "ok");
    files_->clear_log();
    EXPECT_EQ(finish(same), json({{"path", target.string()}}));
    EXPECT_TRUE(files_->paths_of(FileStep::Copy).empty());

    const auto other = begin(2);
    EXPECT_EQ(append(other, 0, "ok"), progress(2, 1));
    tovalo::testing::write_file(pasted() / ("tovalo-upload-" + other + ".png"), "no");
    EXPECT_EQ(finish(other),
              refusal(-32004, "Validation error: Existing attachment destination has different size or content"));
    EXPECT_TRUE(fs::exists(upload_dir(other)));
}

TEST_F(ChatAttachmentsTest, AFinishWithoutTheClaimStoresButDoesNotComplete) {
    const auto id = begin(2);
    EXPECT_EQ(append(id, 0, "ok"), progress(2, 1));
    const auto run = [&](std::optional<std::string> ownership) {
        RpcRequest request{"files.finishChatAttachmentUpload", "c-direct", "k", json{{"uploadId", id}}};
        auto done = platform::async::block_on(platform::async::Runtime::global(),
                                              dispatch(std::move(request), app_, std::move(ownership)), 60s);
        if (!done) throw std::runtime_error("the finish did not end");
        return std::move(*done);
    };
    const auto target = pasted() / ("tovalo-upload-" + id + ".png");
    auto unowned = run(std::nullopt);
    ASSERT_FALSE(unowned);
    EXPECT_EQ(unowned.error(), (RpcError{-32603, "Attachment finish is missing durable mutation ownership", std::nullopt}));
    EXPECT_EQ(slurp(target), "ok");
    EXPECT_TRUE(fs::exists(upload_dir(id)));

    // A claim that is no running row of the ledger cannot take the outcome.
    auto unclaimed = run("no-such-scope");
    ASSERT_FALSE(unclaimed);
    EXPECT_EQ(unclaimed.error(),
              RpcError::retryable_database_error("Failed to persist attachment completion before cleanup: finish "
                                                 "durable RPC mutation expected exactly one ledger row, updated 0"));
    EXPECT_TRUE(fs::exists(upload_dir(id)));

    // Through the router the same upload finishes on the file stored already.
    EXPECT_EQ(finish(id), json({{"path", target.string()}}));
    EXPECT_FALSE(fs::exists(upload_dir(id)));
}

std::string session_full_text() {
    return fmt::format(
        "Too many attachment uploads are pending for this session: at most {} at once. Finish or cancel one first.",
        kMaxPendingUploadsPerSession);
}
std::string all_full_text() {
    return fmt::format("Too many attachment uploads are pending: at most {} at once. Finish or cancel one first, "
                       "or retry after an abandoned one expires.",
                       kMaxPendingUploads);
}

void set_changed_at(const fs::path& path, std::chrono::system_clock::time_point at) {
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
    const timespec times[2] = {{sec.count(), 0}, {sec.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(ChatAttachmentsTest, PendingUploadsAreBoundedPerSessionAndInAll) {
    const auto begin_in = [&](std::string session) {
        json params = begin_params(4);
        params["sessionId"] = std::move(session);
        return ask("files.beginChatAttachmentUpload", std::move(params));
    };
    for (int session = 2; session <= 8; ++session) know(project_);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < kMaxPendingUploadsPerSession; ++i) {
        const json answer = begin_in("s-1");
        ASSERT_TRUE(answer.contains("uploadId")) << i << ": " << answer;
        first.push_back(answer["uploadId"]);
    }
    EXPECT_EQ(begin_in("s-1"), refusal(-32006, session_full_text()));
    // A scoped id of the session shares its places.
    EXPECT_EQ(begin_in("s-1::skills-agent::2"), refusal(-32006, session_full_text()));
    // A canceled or finished upload gives its place back.
    EXPECT_EQ(cancel(first.back()), json({{"canceled", true}}));
    EXPECT_TRUE(begin_in("s-1").contains("uploadId"));
    EXPECT_EQ(begin_in("s-1"), refusal(-32006, session_full_text()));
    ASSERT_EQ(append(first.front(), 0, "abcd"), progress(4, 1));
    ASSERT_TRUE(finish(first.front()).contains("path"));
    EXPECT_TRUE(begin_in("s-1").contains("uploadId"));

    // Other sessions take the rest; then only a session within its own share
    // may begin.
    std::size_t pending = kMaxPendingUploadsPerSession;
    for (int session = 2; pending < kMaxPendingUploads; ++session)
        for (std::size_t i = 0; i < kMaxPendingUploadsPerSession && pending < kMaxPendingUploads; ++i, ++pending)
            ASSERT_TRUE(begin_in(fmt::format("s-{}", session)).contains("uploadId")) << pending;
    const auto own_share_then_full = [&](const std::string& session) {
        for (std::size_t i = 0; i < kOwnPendingUploadsPerSession; ++i)
            ASSERT_TRUE(begin_in(session).contains("uploadId")) << session << " " << i;
        EXPECT_EQ(begin_in(session), refusal(-32006, all_full_text())) << session;
    };
    own_share_then_full("s-5");
    own_share_then_full("s-6");
    EXPECT_EQ(begin_in("s-1"), refusal(-32006, session_full_text()));

    // The next run counts what this one left, for no session; once they are
    // stale, they go.
    restart();
    own_share_then_full("s-7");
    restart();
    const auto long_ago = std::chrono::system_clock::now() - std::chrono::hours(25);
    for (const auto& name : names_in(uploads_root())) {
        set_changed_at(upload_dir(name) / std::string(kUploadChunkJournalFile), long_ago);
        set_changed_at(upload_dir(name), long_ago);
    }
    const json fresh = begin_in("s-8");
    ASSERT_TRUE(fresh.contains("uploadId")) << fresh;
    EXPECT_EQ(names_in(uploads_root()), std::vector<std::string>{fresh["uploadId"].get<std::string>()});
}

TEST_F(ChatAttachmentsTest, ABeginForNoStoredSessionIsRefusedAndTakesNoPlace) {
    const auto begin_in = [&](std::string session) {
        json params = begin_params(4);
        params["sessionId"] = std::move(session);
        return ask("files.beginChatAttachmentUpload", std::move(params));
    };
    // More begins under invented ids than there are places in all.
    for (std::size_t i = 0; i <= kMaxPendingUploads; ++i) {
        const std::string session = fmt::format("junk-{}", i);
        ASSERT_EQ(begin_in(session), refusal(-32602, "Unknown appSessionId/sessionId: " + session));
    }
    EXPECT_TRUE(names_in(uploads_root()).empty());
    // A stored session has every place of its own, under scoped ids of it too.
    for (std::size_t i = 0; i < kMaxPendingUploadsPerSession; ++i)
        ASSERT_TRUE(begin_in(i % 2 == 0 ? "s-1" : "s-1::skills-agent").contains("uploadId")) << i;
    EXPECT_EQ(names_in(uploads_root()).size(), kMaxPendingUploadsPerSession);
}

TEST_F(ChatAttachmentsTest, ABeginCostsTheSameHoweverManyUploadsArePending) {
    const auto cost_of_begins_with = [&](int pending) {
        // Uploads an earlier run left, none of them stale yet.
        fs::remove_all(uploads_root());
        for (int i = 0; i < pending; ++i)
            fs::create_directories(uploads_root() / fmt::format("0b8f0c1e-0000-4000-8000-{:012}", i));
        restart();
        // The first begin of a run learns the folder; the session's own
        // share is taken before the measured refusals.
        for (std::size_t i = 0; i < kOwnPendingUploadsPerSession; ++i)
            EXPECT_TRUE(ask("files.beginChatAttachmentUpload", begin_params(4)).contains("uploadId"));
        EXPECT_EQ(ask("files.beginChatAttachmentUpload", begin_params(4)), refusal(-32006, all_full_text()));
        const auto start = tovalo::testing::process_cpu_time();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(ask("files.beginChatAttachmentUpload", begin_params(4)), refusal(-32006, all_full_text()));
        return tovalo::testing::process_cpu_time() - start;
    };
    const auto few = cost_of_begins_with(1'000);
    const auto many = cost_of_begins_with(4'000);
    EXPECT_LT(many.count(), 2 * few.count()) << "1,000 pending: " << few.count() << " ns, 4,000: " << many.count() << " ns";
}

// A scoped id of a session is that session's for its attachments: its files
// land in the base session's folder, where the outbox looks for them, and any
// number of suffixes makes no folder of its own.
TEST_F(ChatAttachmentsTest, ScopedSessionIdsShareTheirBaseSessionsFolder) {
    for (int i = 0; i < 50; ++i) {
        const std::string session = fmt::format("s-1::skills-agent::child-{}", i);
        const auto saved = ask("files.saveChatAttachment", {{"sessionId", session},
                                                            {"projectDirectory", project_.string()},
                                                            {"mimeType", "image/png"},
                                                            {"dataBase64", b64(fmt::format("png {}", i))}});
        ASSERT_TRUE(saved.contains("path")) << saved;
        EXPECT_EQ(fs::path(saved["path"].get<std::string>()).parent_path(), pasted()) << saved;
    }
    json params = begin_params(3);
    params["sessionId"] = "s-1::skills-agent::uploaded";
    const auto begun = ask("files.beginChatAttachmentUpload", params);
    ASSERT_TRUE(begun.contains("uploadId")) << begun;
    const std::string id = begun["uploadId"];
    EXPECT_EQ(append(id, 0, "abc"), progress(3, 1));
    const auto finished = finish(id);
    ASSERT_TRUE(finished.contains("path")) << finished;
    EXPECT_EQ(fs::path(finished["path"].get<std::string>()).parent_path(), pasted());
    EXPECT_EQ(names_in(dirs().local_data / "pasted-images"), std::vector<std::string>{"s-1"});
    EXPECT_EQ(names_in(pasted()).size(), 51u);
}

// An upload begun for a session that is deleted before it finishes stores
// nothing: refused at the finish, its received bytes removed, its place given
// back; and a deletion while the file is being committed takes the file back.
TEST_F(ChatAttachmentsTest, AnUploadWhoseSessionWasDeletedLandsNothing) {
    // Another session keeps the project known.
    store_session("s-2", project_);
    const auto gone_before = begin(3);
    EXPECT_EQ(append(gone_before, 0, "abc"), progress(3, 1));
    exec("DELETE FROM sessions WHERE id = 's-1'");
    EXPECT_EQ(finish(gone_before), refusal(-32602, "Unknown appSessionId/sessionId: s-1"));
    EXPECT_FALSE(fs::exists(upload_dir(gone_before)));
    EXPECT_TRUE(names_in(pasted()).empty());
    EXPECT_EQ(finish(gone_before)["code"], -32602);

    store_session("s-1", project_);
    const auto gone_during = begin(3);
    EXPECT_EQ(append(gone_during, 0, "xyz"), progress(3, 1));
    std::atomic<bool> deleted = false;
    files_->before_step = [&](FileStep step, const fs::path& path) {
        if (step == FileStep::Rename && path.parent_path() == pasted() && !deleted.exchange(true))
            exec("DELETE FROM sessions WHERE id = 's-1'");
    };
    EXPECT_EQ(finish(gone_during), refusal(-32602, "Unknown appSessionId/sessionId: s-1"));
    files_->before_step = nullptr;
    EXPECT_TRUE(deleted.load());
    EXPECT_FALSE(fs::exists(upload_dir(gone_during)));
    EXPECT_TRUE(names_in(pasted()).empty());

    // The same for a one-piece save.
    store_session("s-1", project_);
    deleted = false;
    files_->before_step = [&](FileStep step, const fs::path& path) {
        if (step == FileStep::DataSync && path.parent_path() == pasted() && !deleted.exchange(true))
            exec("DELETE FROM sessions WHERE id = 's-1'");
    };
    EXPECT_EQ(ask("files.saveChatAttachment", {{"sessionId", "s-1"}, {"projectDirectory", project_.string()},
                                               {"mimeType", "image/png"}, {"dataBase64", b64("x")}}),
              refusal(-32602, "Unknown appSessionId/sessionId: s-1"));
    files_->before_step = nullptr;
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(names_in(pasted()).empty());
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
