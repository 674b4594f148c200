// An explainer started from the interface, through the program's dispatcher,
// with the real document worker (a scripted worker turn) and the real saved
// explainer listing: the job ends with a saved, reviewed document that the
// listing shows, and the next start revises it.
#include "services/agent_tools/html_document/document_folder_explainers.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/html_document/worker/explainer_document_creator.hpp"
#include "services/explainers/explainer_fixture.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;

// Starts an explainer twice through the fixture and follows each start to the listing, the saved
// file and its metadata, with only the worker's turn scripted. The fixture registers the listing
// and the document creator, and the creator's runner drafts a page and notes the prompt it was
// given. That record is shared between the worker's coroutine and the test body, so both take its
// mutex. Each start must be followed by a wait for the project to go idle before its results are
// read.
struct Played {
    std::mutex mutex;
    std::vector<std::string> prompts;
};

// The worker drafts one page, records why it could not look at it, and ends.
platform::async::Task<worker_core::WorkerOutcome> draft_and_finish(std::shared_ptr<Played> played,
                                                                   std::shared_ptr<worker_core::WorkerJob> job) {
    {
        // The inner block releases the lock before the first co_await. A std::mutex must be
        // unlocked by the thread that locked it, and a coroutine may resume on another.
        std::lock_guard lock(played->mutex);
        played->prompts.emplace_back(job->prompt());
    }
    co_await job->mark_started();
    (void)co_await job->handle_tool(json(1), "save_html_document",
                                    {{"html", testing_support::valid_page("<p>The change adds a line.</p>")}});
    (void)co_await job->handle_tool(json(2), "finish_html_document",
                                    {{"visualReview", "unavailable"}, {"limitations", {"no browser in this run"}}});
    co_return job->finish();
}

// Finds the metadata by its place in the document's own folder and reads it afresh, so a later
// call sees later revisions.
storage::DocumentMetadata metadata_beside(const std::string& document) {
    std::ifstream in(std::filesystem::path(document).parent_path() / "metadata.json");
    return MUST(storage::read_metadata(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
}

class ExplainerDocumentEndToEnd : public explainers::testing_support::ExplainerTest {
protected:
    void register_document_seams() override {
        // The explicit template argument registers the object under its interface type and not its
        // concrete one.
        ASSERT_TRUE(shell_->manage<SavedExplainers>(std::make_shared<DocumentFolderExplainers>()));
        // A local copy lets the lambda capture the shared record instead of the fixture, so the
        // record lives as long as any runner holding it.
        auto played = played_;
        ASSERT_TRUE(shell_->manage<ExplainerDocumentCreator>(std::make_shared<DocumentWorkerExplainerCreator>(
            [played](std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
                     std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal) {
                return draft_and_finish(played, std::move(job));
            })));
    }

    std::shared_ptr<Played> played_ = std::make_shared<Played>();
};

TEST_F(ExplainerDocumentEndToEnd, AStartedExplainerEndsWithASavedReviewedDocumentThatTheListingShows) {
    const auto project = repository("p");
    session("s1", project);
    const json started = start("s1");
    // The start returns while the job may still be running; listing before this wait could show an
    // unfinished explainer.
    wait_until_idle(project);

    const json listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], started["explainer"]["id"]);
    EXPECT_EQ(listed[0]["state"], "ready") << listed.dump();
    const std::string path = listed[0]["documentPath"];
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    // The documents are kept per session, so the folder ends in the session's name, s1.
    EXPECT_TRUE(path.starts_with((shell_->directories().local_data / "agent-documents" / "s1").string())) << path;
    const auto metadata = metadata_beside(path);
    ASSERT_EQ(metadata.revisions.size(), 1u);
    ASSERT_TRUE(metadata.explains);
    EXPECT_EQ(json(metadata.explains->changes_key), started["explainer"]["subject"]["changesKey"]);

    // A second start revises the same document.
    tovalo::testing::write_file(std::filesystem::path(project) / "a.txt", "a\nb\nc\n");
    // The file was rewritten just before, so this start has different changes to explain.
    start("s1");
    wait_until_idle(project);
    const json relisted = list("s1")["explainers"];
    // Still one entry: with the same path and two revisions, it shows that the second start added
    // no second document.
    ASSERT_EQ(relisted.size(), 1u) << relisted.dump();
    EXPECT_EQ(relisted[0]["documentPath"], path);
    EXPECT_EQ(metadata_beside(path).revisions.size(), 2u);
    std::lock_guard lock(played_->mutex);
    ASSERT_EQ(played_->prompts.size(), 2u);
    // The path inside the prompt shows that the worker itself was told which document to revise,
    // beyond what the listing says afterwards.
    EXPECT_TRUE(played_->prompts[1].starts_with("Revise the saved HTML document " + path)) << played_->prompts[1];
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
