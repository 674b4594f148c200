// The registry's jobs and the saved explainers as a session's listing: which
// hides which, the order, staleness, and the reports of a run that is over.
#include "services/explainers/listing.hpp"

#include "platform/async/runtime.hpp"

#include "services/explainers/registry.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovalo::services::explainers {
namespace {

// The document path follows from the time: `at` 50 gives "/docs/50.html". Two entries with equal
// times therefore share a path, and only `id` tells them apart.
SavedExplainer saved(std::string id, std::string project, std::string key, std::int64_t at) {
    return SavedExplainer{std::move(id), "s", "/docs/" + std::to_string(at) + ".html", "T", {std::move(project), std::move(key)},
                          at};
}

// With `running` false the view stands for a job that failed and is still kept. The start time and
// changes key are fixed, so only the id, project, update time and state vary between views.
registry::JobView view(std::string id, std::string project, std::uint64_t updated, bool running = true) {
    registry::JobView v;
    v.id = std::move(id);
    v.key = std::move(project);
    v.title = "J";
    v.changes_key = "k";
    v.started_at = 1;
    v.updated_at = updated;
    v.running = running;
    return v;
}

std::vector<std::string> ids(const std::vector<wire::Explainer>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
}

// The times are chosen to test each rule. "sa" has the latest time, 999, yet is hidden, because
// "/a" has a job, even a failed one. That leaves "sc2" at 60, then "job-b" and "sd1" both at 50
// and ordered by id, then "job-a" at 10.
TEST(ExplainerListingTest, JobsHideTheSavedExplainerOfTheirSubjectAndTheLatestComesFirst) {
    auto merged = merge({view("job-b", "/b", 50), view("job-a", "/a", 10, false)},
                        {saved("sa", "/a", "k", 999), saved("sc1", "/c", "k", 50), saved("sc2", "/c", "k", 60),
                         saved("sd1", "/d", "k", 50), saved("sd2", "/d", "k", 50)},
                        std::nullopt);
    // "/c" keeps its later save, "/d" the first of two equal saves; equal
    // times are ordered by id.
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"sc2", "job-b", "sd1", "job-a"}));
    EXPECT_EQ(merged[3].state, wire::ExplainerState::Failed);
    EXPECT_EQ(merged[0].state, wire::ExplainerState::Ready);
    // A saved explainer carries no start time; only jobs have one.
    EXPECT_EQ(merged[0].started_at, std::nullopt);

    // The input is in the opposite order, so this passes only if the tie is really sorted by id
    // and not left as given.
    EXPECT_EQ(ids(merge({view("ab", "/x", 5), view("a", "/y", 5)}, {}, std::nullopt)),
              (std::vector<std::string>{"a", "ab"}));
}

// An unknown current key, `nullopt`, counts as not stale, since nothing shows that the changes
// moved on. The comparison is exact, so "K" differs from "k". A start's own result is not stale.
TEST(ExplainerListingTest, StaleOnlyAgainstAKnownDifferentKey) {
    EXPECT_FALSE(wire_subject("/p", "k", std::nullopt).stale);
    EXPECT_FALSE(wire_subject("/p", "k", std::string("k")).stale);
    EXPECT_TRUE(wire_subject("/p", "k", std::string("K")).stale);
    EXPECT_FALSE(start_result(0, view("j", "/p", 1)).explainer.subject.stale);
}

// While a new run has no draft, the path of the earlier saved document is shown. The draft takes
// its place once there is one, and with neither the member stays absent.
TEST(ExplainerListingTest, AJobsDocumentPathPrefersItsOwnProgress) {
    auto v = view("j", "/p", 1);
    v.document_path = "/saved.html";
    EXPECT_EQ(job_explainer(v, std::nullopt).document_path, "/saved.html");
    v.progress_path = "/draft.html";
    EXPECT_EQ(job_explainer(v, std::nullopt).document_path, "/draft.html");
    v.document_path.reset();
    v.progress_path.reset();
    EXPECT_EQ(job_explainer(v, std::nullopt).document_path, std::nullopt);
}

// One project per test: the registry is the process's own.
std::string project(std::string_view name) { return "/explainer-registry-test/" + std::string(name) + utils::ids::new_v4_uuid(); }

// The id is fresh for each job, so a cancel by id cannot hit a job of another test. `run_id` is
// chosen by the test, because reports are matched by it.
registry::Job job(std::string run_id, std::vector<std::string> sessions = {"s1"}) {
    registry::Job j;
    j.id = utils::ids::new_v4_uuid();
    j.run_id = std::move(run_id);
    j.title = "T";
    j.changes_key = "k";
    j.session_ids = std::move(sessions);
    j.started_at = j.updated_at = 1;
    return j;
}

// A task that never ends until aborted.
platform::async::Task<void> forever(std::shared_ptr<std::atomic<int>> started) {
    ++*started;
    // The loop has no exit of its own: the sleep is the point where the task is suspended and an
    // abort can end it.
    for (;;) co_await platform::async::sleep(std::chrono::milliseconds(5));
}

// Follows one key through start, reports, failure, restart and completion. A report needs both the
// exact key and the id of the run that is now running. If accepted it returns the sessions to tell
// about the change, otherwise `nullopt`.
TEST(ExplainerRegistryTest, OnlyTheRunningRunsOwnReportsChangeTheJob) {
    const SubjectKey key{project("reports")};
    auto calls = std::make_shared<std::atomic<int>>(0);
    // `calls` counts how many tasks are made, not how many starts are asked for. The counter
    // handed to `forever` is a throwaway.
    auto factory = [calls] {
        ++*calls;
        return forever(std::make_shared<std::atomic<int>>(0));
    };
    auto outcome = registry::begin(key, job("run-1", {"s1", "s2"}), factory);
    ASSERT_TRUE(std::holds_alternative<registry::Started>(outcome));
    EXPECT_EQ(std::get<registry::Started>(outcome).session_ids, (std::vector<std::string>{"s1", "s2"}));
    // A second start for the key: the running job, and no second task.
    auto again = registry::begin(key, job("run-2"), factory);
    ASSERT_TRUE(std::holds_alternative<registry::AlreadyRunning>(again));
    // The view is that of the running job, so a caller that came second can show it as its own
    // answer.
    EXPECT_EQ(std::get<registry::AlreadyRunning>(again).view.title, "T");

    EXPECT_EQ(registry::describe(key, "run-2", "Other", 5), std::nullopt);
    // The key is compared as written: the same directory with a trailing slash is another subject.
    EXPECT_EQ(registry::describe(SubjectKey{key.project_directory + "/"}, "run-1", "Other", 5), std::nullopt);
    EXPECT_EQ(registry::describe(key, "run-1", "New", 5), (registry::SessionIds{"s1", "s2"}));
    // Publishes a path without a document state. The time given with the report, 6, becomes the
    // job's `updated_at`.
    EXPECT_EQ(registry::publish(key, "run-1", {{}, std::string("/d.html")}, 6), (registry::SessionIds{"s1", "s2"}));
    auto running = registry::running(key);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->title, "New");
    EXPECT_EQ(running->progress_path, "/d.html");
    EXPECT_EQ(running->updated_at, 6u);

    EXPECT_TRUE(registry::fail(key, "run-1", "broke", std::nullopt, 7));
    EXPECT_EQ(registry::running(key), std::nullopt);
    // Reports of the failed run change nothing any more.
    EXPECT_EQ(registry::publish(key, "run-1", {}, 8), std::nullopt);
    EXPECT_EQ(registry::complete(key, "run-1"), std::nullopt);
    // A failed job is no longer `running` but stays in the views with its error, and its draft
    // path is dropped. The filter by key is needed because the registry also holds the jobs of
    // other tests.
    auto failed = registry::views([&](const SubjectKey& k, const registry::Job&) { return k == key; });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].running);
    EXPECT_EQ(failed[0].error, "broke");
    EXPECT_EQ(failed[0].progress_path, std::nullopt);

    // A new start replaces the failed job.
    auto replaced = registry::begin(key, job("run-3"), factory);
    ASSERT_TRUE(std::holds_alternative<registry::Started>(replaced));
    EXPECT_EQ(std::get<registry::Started>(replaced).view.error, std::nullopt);
    // Completion removes the job altogether, unlike a failure, so the views for the key are empty
    // afterwards. "run-3" was offered with the default sessions, hence just "s1".
    EXPECT_EQ(registry::complete(key, "run-3"), (registry::SessionIds{"s1"}));
    EXPECT_TRUE(registry::views([&](const SubjectKey& k, const registry::Job&) { return k == key; }).empty());
    // The offered job of the second start never had its task made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls because the factory need not have run by the time `begin` returns. The expected two
    // are "run-1" and "run-3".
    while (calls->load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(calls->load(), 2);
}

// A filter that says no and an unknown id both give `nullopt` and leave the job running, which the
// later successful cancel proves. A cancelled job is gone at once: a second cancel and a late
// report of its run find nothing.
TEST(ExplainerRegistryTest, CancelTakesOnlyARunningJobTheFilterAccepts) {
    const SubjectKey key{project("cancel")};
    auto started = std::make_shared<std::atomic<int>>(0);
    auto outcome = registry::begin(key, job("run-1"), [started] { return forever(started); });
    const auto id = std::get<registry::Started>(outcome).view.id;
    EXPECT_EQ(registry::cancel(id, [](const SubjectKey&) { return false; }), std::nullopt);
    EXPECT_EQ(registry::cancel("another", [](const SubjectKey&) { return true; }), std::nullopt);
    EXPECT_EQ(registry::cancel(id, [&](const SubjectKey& k) { return k == key; }), (registry::SessionIds{"s1"}));
    EXPECT_EQ(registry::running(key), std::nullopt);
    EXPECT_EQ(registry::cancel(id, [&](const SubjectKey& k) { return k == key; }), std::nullopt);
    EXPECT_EQ(registry::describe(key, "run-1", "late", 9), std::nullopt);
}

TEST(ExplainerRegistryTest, TheRevisionOnlyAdvancesThroughAnnouncements) {
    // Compared with a starting value and not with zero, because other tests in the same process
    // may have advanced the revision already.
    const auto before = registry::current_revision();
    EXPECT_EQ(registry::current_revision(), before);
    EXPECT_EQ(registry::advance_revision(), before + 1);
    EXPECT_EQ(registry::current_revision(), before + 1);
    // The epoch is a UUID in its 36-character text form and stays the same between calls, so a
    // reader can tell a restarted count from one that moved on.
    EXPECT_EQ(registry::epoch().size(), 36u);
    EXPECT_EQ(registry::epoch(), registry::epoch());
    EXPECT_TRUE(utils::ids::parse_uuid(registry::epoch()));
}

} // namespace
} // namespace tovalo::services::explainers
