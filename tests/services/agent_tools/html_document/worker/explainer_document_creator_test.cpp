// The explainers' document worker: an explainer document runs as one document
// job, and its failure keeps what the worker reached.
#include "services/agent_tools/html_document/worker/explainer_document_creator.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
using platform::async::Task;

// Saves one page, reviews it as unavailable, then ends as `fail` says.
Task<worker_core::WorkerOutcome> save_and_end(std::shared_ptr<worker_core::WorkerJob> job, bool fail) {
    co_await job->mark_started();
    (void)co_await job->handle_tool(json(1), "save_html_document", {{"html", testing_support::valid_page()}});
    (void)co_await job->handle_tool(json(2), "finish_html_document",
                                    {{"visualReview", "unavailable"}, {"limitations", {"no browser here"}}});
    // The draft is saved and its review recorded by now, so the failure comes when the job already
    // holds a document for the error to carry.
    if (fail) co_return std::unexpected(std::string("The Claude worker ended without a result."));
    co_return job->finish();
}

// The app, settings and stop signal go unused, so how a run ends depends on the flag alone. The
// flag and the job are passed on as coroutine arguments, because the coroutine frame keeps its
// parameters across suspensions but not the captures of the lambda that started it.
WorkerRunner ending(bool fail) {
    return [fail](std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
                  std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal) {
        return save_and_end(std::move(job), fail);
    };
}

class ExplainerDocumentCreatorTest : public ::testing::Test {
protected:
    // Runs one creation to its end on the global runtime and waits at most ten seconds. Two layers
    // come back: an empty optional means the time ran out, while the value inside is the creator's
    // own success or failure, which the tests examine.
    ExplainerDocumentOutcome create(const WorkerRunner& runner, ExplainerDocument document) {
        DocumentWorkerExplainerCreator creator(runner);
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            creator.create_explainer_document(app_, route::AppToolRoute{"session-1", std::nullopt, "/work/project"},
                                              std::move(document),
                                              explainers::ExplainerProgress{{"/work/project"}, "run-1", app_},
                                              worker_core::WorkerSettings{}),
            std::chrono::seconds(10));
        // Throwing makes a timeout fail the test with a clear text, where reading the empty
        // optional would be undefined.
        if (!done) throw std::runtime_error("the document did not end");
        return std::move(*done);
    }
    // Each call makes a fresh id, so two unmodified results name two different documents.
    static ExplainerDocument new_document() {
        ExplainerDocument document;
        document.title = "Uncommitted changes";
        document.brief = "Explain the changes.";
        document.target = ExplainerDocument::NewDocument{*utils::ids::parse_uuid(utils::ids::new_v4_uuid())};
        document.explains = storage::DocumentExplains{"/work/project", "changes-1"};
        return document;
    }

    // Declared before the app handle, whose initializer reads this path; the directory is
    // therefore also removed after the fixture's own reference to the handle is gone.
    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(ExplainerDocumentCreatorTest, ADocumentIsSavedWithWhatItExplainsAndRevisedByTheNextOne) {
    auto first = create(ending(false), new_document());
    ASSERT_TRUE(first) << first.error().error;
    const json saved = json::parse(*first);
    EXPECT_EQ(saved["revision"], 1);
    // Opens the file anew on each call, so the same lambda shows the metadata as it stands after
    // the first run and again after the second.
    const auto metadata_text = [&] {
        std::ifstream in(saved["metadataPath"].get<std::string>());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(MUST(storage::read_metadata(metadata_text())).explains,
              (storage::DocumentExplains{"/work/project", "changes-1"}));

    // Only the target turns this into a revision: the saved path replaces the fresh id. The
    // changed key, changes-2, lets the last check tell new metadata from old.
    ExplainerDocument revision = new_document();
    revision.target = ExplainerDocument::SavedDocument{saved["path"].get<std::string>()};
    revision.explains = storage::DocumentExplains{"/work/project", "changes-2"};
    auto second = create(ending(false), revision);
    ASSERT_TRUE(second) << second.error().error;
    EXPECT_EQ(json::parse(*second)["revision"], 2);
    // An equal path shows that the document was revised in place, which is also why the first
    // result's metadata path still serves below.
    EXPECT_EQ(json::parse(*second)["path"], saved["path"]);
    EXPECT_EQ(MUST(storage::read_metadata(metadata_text())).explains,
              (storage::DocumentExplains{"/work/project", "changes-2"}));
}

TEST_F(ExplainerDocumentCreatorTest, AFailedWorkerKeepsTheDocumentItReached) {
    auto failed = create(ending(true), new_document());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error, "The Claude worker ended without a result.");
    // The reached document is optional in the error, so it must be present before its draft is
    // read. The draft is 1 because the scripted worker saved a single page.
    ASSERT_TRUE(failed.error().document);
    EXPECT_EQ(failed.error().document->draft, 1u);
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
