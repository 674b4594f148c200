// The start-up sweep over the document folders: what it removes (folders
// that never got a published revision), what it completes (a first
// publication cut short after its rename) and what it must never touch.
#include "services/agent_tools/html_document/storage/folders.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <fstream>
#include <future>

namespace tovalo::services::agent_tools::html_document::storage {
namespace {

namespace fs = std::filesystem;

void place_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string commit_record(std::string_view published, std::string_view content) {
    utils::content::Sha256Stream hash;
    hash.update(content);
    return nlohmann::ordered_json{{"fileSha256", hash.finish_hex()},
                                  {"draftFile", "draft.html"},
                                  {"fileName", published},
                                  {"metadata", {{"documentId", "x"}}}}
        .dump(2);
}

class UnpublishedSweep : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "agent-documents"; }
    fs::path folder(std::string_view name, std::string_view session = "chat-1") const { return root() / session / name; }
    testing::TempDir dir_;
};

TEST_F(UnpublishedSweep, AMissingOrEmptyRootSweepsNothing) {
    platform::log::capture_start();
    EXPECT_EQ(remove_unpublished_documents(root()), 0u);
    fs::create_directories(root());
    EXPECT_EQ(remove_unpublished_documents(root()), 0u);
    EXPECT_EQ(platform::log::capture_take(), "");
}

TEST_F(UnpublishedSweep, RemovesOnlyFoldersThatWereNeverPublished) {
    place_file(folder("draft-only") / "draft.html", "<p>never finished</p>");
    place_file(folder("draft-only") / "draft.html.tmp", "<p>");
    place_file(folder("published") / "metadata.json", "not even JSON");
    place_file(folder("published") / "draft.html", "<p>a revision in the making</p>");
    // Cut short before the rename: the draft is still there, so nothing was published.
    place_file(folder("before-rename", "chat-2") / "commit.json", commit_record("document.html", "<p>x</p>"));
    place_file(folder("before-rename", "chat-2") / "draft.html", "<p>x</p>");
    // Cut short after the rename: the recorded file is in place with its hash.
    place_file(folder("after-rename") / "commit.json", commit_record("document.html", "<p>y</p>"));
    place_file(folder("after-rename") / "document.html", "<p>y</p>");
    // The published file changed since: the record describes nothing.
    place_file(folder("changed") / "commit.json", commit_record("document.html", "<p>y</p>"));
    place_file(folder("changed") / "document.html", "<p>z</p>");
    place_file(folder("empty") / "x" / "y", "");
    fs::remove(folder("empty") / "x" / "y");

    platform::log::capture_start();
    EXPECT_EQ(remove_unpublished_documents(root()), 4u);
    EXPECT_EQ(platform::log::capture_take(), "");
    EXPECT_FALSE(fs::exists(folder("draft-only")));
    EXPECT_FALSE(fs::exists(folder("before-rename", "chat-2")));
    EXPECT_FALSE(fs::exists(folder("changed")));
    EXPECT_FALSE(fs::exists(folder("empty")));
    EXPECT_TRUE(fs::exists(folder("published") / "draft.html"));
    EXPECT_TRUE(fs::exists(folder("after-rename") / "document.html"));
    EXPECT_TRUE(fs::exists(folder("after-rename") / "metadata.json"));
    EXPECT_FALSE(fs::exists(folder("after-rename") / "commit.json"));
    // The session folders stay, empty or not.
    EXPECT_TRUE(fs::exists(root() / "chat-2"));
}

TEST_F(UnpublishedSweep, PassesByHeldFoldersLinksAndFiles) {
    place_file(folder("held") / "draft.html", "<p>being written</p>");
    // A link to a folder without metadata, as a session folder and as a document folder.
    place_file(dir_.path() / "elsewhere" / "doc" / "draft.html", "<p>not ours</p>");
    fs::create_directories(root() / "chat-1");
    fs::create_directory_symlink(dir_.path() / "elsewhere" / "doc", folder("linked"));
    fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "linked-session");
    place_file(folder("a-file"), "two levels down, but a file");
    place_file(folder("unreadable") / "commit.json", "{");

    platform::log::capture_start();
    std::size_t removed = 0;
    {
        auto claim = worker_core::saved::FolderInUse::take("held");
        ASSERT_TRUE(claim);
        removed = remove_unpublished_documents(root());
    }
    const std::string logged = platform::log::capture_take();
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(fs::exists(folder("held") / "draft.html"));
    EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "doc" / "draft.html"));
    EXPECT_TRUE(fs::is_symlink(folder("linked")));
    EXPECT_TRUE(fs::exists(folder("a-file")));
    EXPECT_TRUE(fs::exists(folder("unreadable") / "commit.json"));
    EXPECT_NE(logged.find("WARN tovalo::services::agent_tools::html_document::storage: Could not check an unpublished "
                          "HTML document folder folder=" +
                          folder("unreadable").string() + " error="),
              std::string::npos)
        << logged;
    // Once the job lets go, the folder is the sweep's.
    EXPECT_EQ(remove_unpublished_documents(root()), 1u);
    EXPECT_FALSE(fs::exists(folder("held")));
}

TEST_F(UnpublishedSweep, TheStartUpSweepRunsInTheBackgroundAndReportsWhatItRemoved) {
    auto app = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    const fs::path documents = *worker_core::saved::documents_root(*app);
    place_file(documents / "chat-1" / "doc" / "draft.html", "<p>never finished</p>");
    for (std::size_t expected : {1u, 0u}) {
        SCOPED_TRACE(expected);
        platform::log::capture_start();
        {
            // One blocking thread runs its jobs in order: once the job posted
            // after the sweep has run, the sweep is over.
            platform::async::Runtime runtime(platform::async::Runtime::Options{.worker_threads = 1, .blocking_threads = 1, .clock = nullptr});
            DocumentFolderSweep sweep(&runtime);
            sweep.spawn_unpublished_document_sweep(app);
            std::promise<void> after;
            boost::asio::post(runtime.blocking_pool(), [&after] { after.set_value(); });
            ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        const std::string logged = platform::log::capture_take();
        EXPECT_EQ(logged.find("Removed unpublished HTML document folders") != std::string::npos, expected > 0)
            << logged;
        if (expected > 0) {
            EXPECT_NE(logged.find("INFO tovalo::services::agent_tools::html_document: Removed unpublished HTML "
                                  "document folders removed=1"),
                      std::string::npos)
                << logged;
        }
    }
    EXPECT_FALSE(fs::exists(documents / "chat-1" / "doc"));
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::storage
