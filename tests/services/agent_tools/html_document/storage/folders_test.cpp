// The two walks over the document folders: the listing of the saved
// explainer documents (what it shows and what it leaves out), and the
// start-up sweep: what it removes (folders that never got a published
// revision), what it completes (a first publication cut short after its
// rename) and what it must never touch.
#include "services/agent_tools/html_document/storage/folders.hpp"
#include "services/agent_tools/html_document/document_folder_explainers.hpp"
#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"
#include "utils/ids/uuid.hpp"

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

// A handle whose application folders are not known.
class HandleWithoutFolders final : public platform::shell::AppHandle {
public:
    const platform::shell::AppDirectories& directories() const override { return directories_; }
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        platform::shell::adopt_resolved_local_data(directories_, folder);
    }

protected:
    Result<void> deliver_to_windows(std::string_view, std::string_view, std::string_view) override { return {}; }

private:
    platform::shell::AppDirectories directories_;
};

class SavedExplainerListing : public ::testing::Test {
protected:
    fs::path root() const { return documents_root; }
    // A document published through the storage, as a document job does it.
    void publish(std::string_view session, const utils::ids::Uuid& id, std::optional<DocumentExplains> explains,
                 std::vector<std::string> titles = {"Costs and Risks"}) {
        for (std::size_t i = 0; i < titles.size(); ++i) {
            auto drafts = i == 0 ? new_document(root(), session, id, titles[0])
                                 : open_saved(root(), (root() / session / utils::ids::format_uuid(id) /
                                                       "document-costs-and-risks.html")
                                                          .string());
            ASSERT_TRUE(drafts) << drafts.error();
            ASSERT_TRUE(write_draft(*drafts, "<p>x</p>"));
            DocumentRevision revision;
            revision.revision = i + 1;
            revision.saved_at = fmt::format("2025-03-14T09:26:5{}Z", i);
            revision.session_id = std::string(session);
            revision.title = titles[i];
            ASSERT_TRUE(commit(*drafts, revision, "/home/u/project", explains));
        }
    }
    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    fs::path documents_root = *worker_core::saved::documents_root(*app_);
};

const utils::ids::Uuid kFirst = *utils::ids::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const utils::ids::Uuid kSecond = *utils::ids::parse_uuid("1f8fad5b-d9cb-469f-a165-70867728950e");
const utils::ids::Uuid kThird = *utils::ids::parse_uuid("2f8fad5b-d9cb-469f-a165-70867728950e");

TEST_F(SavedExplainerListing, ListsPublishedDocumentsThatExplainChanges) {
    EXPECT_TRUE(storage::saved_explainers(root()).empty());
    const DocumentExplains changes{"/home/u/project", "key-1"};
    publish("chat-1", kFirst, changes, {"Costs and Risks", "Costs, revised"});
    publish("chat-1", kSecond, std::nullopt);
    // A job that never finished its first publication is not shown.
    {
        auto open = new_document(root(), "chat-2", kThird, "Unfinished");
        ASSERT_TRUE(open);
        ASSERT_TRUE(write_draft(*open, "<p>x</p>"));
        EXPECT_EQ(storage::saved_explainers(root()).size(), 1u);
    }

    const fs::path folder = root() / "chat-1" / "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::vector<SavedExplainer> expected = {{
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "chat-1",
        (folder / "document-costs-and-risks.html").string(),
        "Costs, revised",
        changes,
        1741944411000,
    }};
    EXPECT_EQ(storage::saved_explainers(root()), expected);
    // Through the registered storage of the application.
    app_->manage<SavedExplainers>(std::make_shared<DocumentFolderExplainers>());
    EXPECT_EQ(html_document::saved_explainers(app_), expected);
}

TEST_F(SavedExplainerListing, LeavesOutWhatDoesNotReadAsAnExplainer) {
    publish("chat-1", kFirst, DocumentExplains{"/home/u/project", "key-1"});
    const fs::path folder = root() / "chat-1" / "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string good = *read_metadata_file(folder);
    auto listed_with = [&](const nlohmann::json& metadata) {
        place_file(folder / "metadata.json", metadata.dump(2));
        return storage::saved_explainers(root());
    };
    nlohmann::json extra = nlohmann::json::parse(good);
    extra["colour"] = "blue";
    EXPECT_TRUE(listed_with(extra).empty());
    nlohmann::json empty = nlohmann::json::parse(good);
    empty["revisions"] = nlohmann::json::array();
    EXPECT_TRUE(listed_with(empty).empty());
    // A file name that leads out of the folder names no document of it.
    nlohmann::json escaping = nlohmann::json::parse(good);
    escaping["htmlFile"] = "../../elsewhere.html";
    EXPECT_TRUE(listed_with(escaping).empty());
    nlohmann::json untimed = nlohmann::json::parse(good);
    untimed["revisions"][0]["savedAt"] = "yesterday";
    auto listed = listed_with(untimed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].saved_at_ms, 0);

    // Links and files two levels down are no document folders.
    place_file(folder / "metadata.json", good);
    fs::create_directory_symlink(folder, root() / "chat-1" / "3f8fad5b-d9cb-469f-a165-70867728950e");
    fs::create_directory_symlink(root() / "chat-1", root() / "linked-session");
    place_file(root() / "chat-1" / "a-file", good);
    EXPECT_EQ(storage::saved_explainers(root()).size(), 1u);
}

TEST_F(SavedExplainerListing, AnUnknownDocumentsRootListsNothing) {
    platform::log::capture_start();
    DocumentFolderExplainers explainers;
    EXPECT_TRUE(explainers.saved_explainers(std::make_shared<HandleWithoutFolders>()).empty());
    EXPECT_NE(platform::log::capture_take().find(
                  "WARN tovalo::services::agent_tools::html_document: Could not find the folder of the HTML documents "
                  "error="),
              std::string::npos);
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

TEST_F(UnpublishedSweep, KeepsAFolderThatAJobPublishedBetweenTheFirstLookAndTheClaim) {
    // A job writes a new document while the start-up sweep still runs: the
    // sweep finds no metadata yet, and the job commits and lets go of the
    // folder before the sweep claims it.
    const auto id = *utils::ids::parse_uuid("0b1e4d2c-5a6f-4e8d-9c3b-2a1f0e9d8c7b");
    auto drafts = new_document(root(), "chat-1", id, "Costs");
    ASSERT_TRUE(drafts);
    ASSERT_TRUE(write_draft(*drafts, "<p>finished</p>"));
    const fs::path published = drafts->folder / drafts->html_file;
    DocumentRevision revision;
    revision.revision = 1;
    revision.saved_at = "2025-03-14T09:26:53Z";
    revision.session_id = "chat-1";
    revision.title = "Costs";
    set_sweep_hook_for_tests([&](const fs::path&) {
        if (!drafts->finished()) ASSERT_TRUE(commit(*drafts, revision, std::nullopt, std::nullopt));
    });
    const std::size_t removed = remove_unpublished_documents(root());
    set_sweep_hook_for_tests(nullptr);
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(fs::exists(published));
    EXPECT_TRUE(fs::exists(published.parent_path() / "metadata.json"));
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
