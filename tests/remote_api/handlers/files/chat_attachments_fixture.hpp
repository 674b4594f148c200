// Chat attachments as a phone sends them: through the remote entry, on the
// files namespace fixture's project and database, with the real file layer
// behind a recording one that can stop a step as a crash would. A "restart"
// is a new application handle, database pool and file layer over the same
// data folder and database file.
#pragma once

#include "platform/encoding/base64.hpp"
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"
#include "remote_api/handlers/files/files_fixture.hpp"
#include "support/recording_file_operations.hpp"
#include "utils/content/hashing.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <fstream>
#include <sstream>

namespace tovalo::remote_api::handlers::files::testing {

using FileStep = platform::fs::FileStep;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string b64(std::string_view bytes) { return platform::encoding::base64_encode(bytes); }

class ChatAttachmentsTest : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        // A failed assertion in the base `SetUp` returns from that function alone. Without this
        // check the next line could use an application handle that was never made.
        if (HasFatalFailure()) return;
        app_->manage<platform::fs::FileOperations>(files_);
    }

    // A new process over the same folders and database file.
    void restart() {
        // The new pool is in place before the application is opened again, and the file layer is
        // registered last, on the new handle. A fresh recorder also drops the old log, hook and
        // stop point.
        auto pool = platform::sql::Pool::connect(path_, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        open_app();
        files_ = std::make_shared<tovalo::testing::RecordingFileOperations>();
        app_->manage<platform::fs::FileOperations>(files_);
    }

    // The call id is new every time while the key is the caller's, so two calls with one key are a
    // repeat of the same request to the ledger.
    RpcResponse call_keyed(std::string method, json params, std::string key) {
        RpcRequest request{std::move(method), "c-" + std::to_string(++calls_), std::move(key), std::move(params)};
        // An empty result means that the 60 seconds ran out. It throws, as a function with a
        // return value cannot use the ASSERT macros.
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_), 60s);
        if (!done) throw std::runtime_error("the remote call did not end");
        return std::move(*done);
    }
    // An error takes the form `refusal` builds, so tests compare successes and failures with the
    // same EXPECT_EQ. A response without a result becomes JSON null.
    json ask_keyed(std::string method, json params, std::string key) {
        const auto response = call_keyed(std::move(method), std::move(params), std::move(key));
        if (response.error) return refusal(response.error->code, response.error->message);
        return response.result.value_or(json());
    }

    // A null `mime` is sent as an explicit JSON null; the key is not left out.
    json begin_params(std::uint64_t total, json file_name = "photo.png", json mime = nullptr) {
        return {{"sessionId", "s-1"},       {"projectDirectory", project_.string()}, {"fileName", std::move(file_name)},
                {"mimeType", std::move(mime)}, {"totalBytes", total}};
    }
    // For tests that need an upload to work with: a refusal throws here with the answer in its
    // text. Tests of the refusal itself send `begin_params` through `ask`.
    std::string begin(std::uint64_t total, json file_name = "photo.png", json mime = nullptr) {
        const auto answer = ask("files.beginChatAttachmentUpload", begin_params(total, std::move(file_name), std::move(mime)));
        if (!answer.contains("uploadId")) throw std::runtime_error("begin failed: " + answer.dump());
        return answer.at("uploadId").get<std::string>();
    }
    json append(const std::string& id, std::uint64_t index, std::string_view bytes) {
        return ask("files.appendChatAttachmentUploadChunk",
                   {{"uploadId", id}, {"chunkIndex", index}, {"dataBase64", b64(bytes)}});
    }
    json finish(const std::string& id) { return ask("files.finishChatAttachmentUpload", {{"uploadId", id}}); }
    json cancel(const std::string& id) { return ask("files.cancelChatAttachmentUpload", {{"uploadId", id}}); }
    // `next` is also the number of chunks committed so far, as indexes start at 0.
    static json progress(std::uint64_t bytes, std::uint64_t next) {
        return {{"bytesWritten", bytes}, {"nextChunkIndex", next}};
    }

    // False covers both a clean-up that reports failure and one that does not end in time.
    static bool await_cleanup(fs::path root) {
        auto done = platform::async::block_on(platform::async::Runtime::global(),
                                              cleanup_stale_chat_attachment_uploads(std::move(root)), 60s);
        return done && *done;
    }

    fs::path uploads_root() const { return dirs().local_data / "chat-attachment-uploads"; }
    fs::path upload_dir(const std::string& id) const { return uploads_root() / id; }
    fs::path pasted(std::string_view session = "s-1") const { return dirs().local_data / "pasted-images" / session; }
    // A missing folder gives an empty list, not an exception. The names are sorted because a
    // directory is listed in no particular order.
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The plain "metadata.json" passes too, since its one dot serves both the prefix and the
    // suffix.
    std::vector<std::string> metadata_names(const std::string& id) const {
        std::vector<std::string> out;
        for (auto& n : names_in(upload_dir(id)))
            if (n.starts_with("metadata.") && n.ends_with(".json")) out.push_back(n);
        return out;
    }
    // The names come sorted, so the last is the current state: a letter sorts after digits, which
    // puts "metadata.json" behind the numbered names.
    json metadata(const std::string& id) const {
        const auto names = metadata_names(id);
        return names.empty() ? json() : json::parse(slurp(upload_dir(id) / names.back()));
    }
    // Twenty digits hold the largest 64-bit number, so the padding length cannot go below zero.
    // Padding makes name order the same as number order; without it "10" would sort before "2".
    static std::string metadata_name(std::uint64_t next) {
        auto digits = std::to_string(next);
        return "metadata." + std::string(20 - digits.size(), '0') + digits + ".json";
    }

    // Made with the fixture object, so it exists when `SetUp` registers it. The application shares
    // this recorder, which is how a test sees and stops the steps of a request.
    std::shared_ptr<tovalo::testing::RecordingFileOperations> files_ =
        std::make_shared<tovalo::testing::RecordingFileOperations>();
};

} // namespace tovalo::remote_api::handlers::files::testing
