// The explainer commands as the page calls them, through the program's
// dispatcher, on real repositories and a real database.
#include "services/explainers/explainer_fixture.hpp"

#include "utils/ids/uuid.hpp"

#include <algorithm>

namespace tovalo::services::explainers {
namespace {

using namespace testing_support;

// The tests drive the commands through helpers of the base fixture. documents_ takes the worker's
// place: its mode decides whether a job holds, succeeds, fails or throws, and taken() keeps the
// calls that reached it. saved_ holds the saved documents that a test puts there by hand, and
// updates() gives the announcements sent so far.
class ExplainerCommandsTest : public ExplainerTest {};

TEST_F(ExplainerCommandsTest, AStartAnswersARunningExplainerAndAnnouncesItToEverySessionOfTheProject) {
    const auto project = repository("p");
    const auto other = repository("q");
    session("s1", project);
    session("s2", project);
    session("s3", other);
    // Another spelling of the same folder is another subject.
    session("s4", project + "/");
    // A held job stays running, so the checks below cannot race with its completion and the second
    // start still finds it.
    documents_->mode = ScriptedDocuments::Mode::Hold;

    // The raw text is needed here: parsing it into a json object sorts the members and would hide
    // the order in which they were written.
    auto [ok, text] = call_text("explainer_start_command",
                                {{"appSessionId", "s1"}, {"subject", {{"kind", "changes"}}}});
    ASSERT_TRUE(ok) << text;
    const auto body = json::parse(text);
    // Declared member order in the IPC text.
    EXPECT_EQ(text.find("{\"epoch\":"), 0u) << text;
    EXPECT_LT(text.find("\"revision\""), text.find("\"explainer\""));
    const auto& explainer = body["explainer"];
    EXPECT_TRUE(utils::ids::parse_uuid(explainer["id"].get<std::string>()));
    EXPECT_EQ(explainer["state"], "running");
    EXPECT_EQ(explainer["title"], "Explanation of the uncommitted changes");
    EXPECT_EQ(explainer["subject"]["kind"], "changes");
    EXPECT_EQ(explainer["subject"]["projectDirectory"], project);
    EXPECT_EQ(explainer["subject"]["stale"], false);
    // The key of the changes is 64 characters long. Later tests compare it to tell a current
    // explainer from a stale one.
    EXPECT_EQ(explainer["subject"]["changesKey"].get<std::string>().size(), 64u);
    EXPECT_EQ(explainer["startedAt"], explainer["updatedAt"]);
    // A new explainer has no saved document to point to, and its answer is made before the worker
    // has delivered a draft.
    EXPECT_FALSE(explainer.contains("documentPath"));
    EXPECT_FALSE(explainer.contains("htmlDocument"));
    EXPECT_FALSE(explainer.contains("error"));

    // The job's own announcements may come before or after the start's; the
    // sessions come in the repository's order.
    std::vector<json> of_start;
    for (const auto& update : updates()) {
        // The start's announcements carry the same revision as its answer, which sets them apart
        // from those of the job.
        if (update["revision"] == body["revision"]) of_start.push_back(update);
    }
    std::sort(of_start.begin(), of_start.end(),
              [](const json& a, const json& b) { return a["appSessionId"] < b["appSessionId"]; });
    // s3 belongs to another project and s4 to another spelling of the folder, so exactly two
    // sessions hear of the start.
    EXPECT_EQ(of_start, (std::vector<json>{
                            {{"appSessionId", "s1"}, {"epoch", body["epoch"]}, {"revision", body["revision"]}},
                            {{"appSessionId", "s2"}, {"epoch", body["epoch"]}, {"revision", body["revision"]}},
                        }));
    // The job's later announcements must stay within the same two sessions as well.
    for (const auto& update : updates()) {
        EXPECT_TRUE(update["appSessionId"] == "s1" || update["appSessionId"] == "s2") << update.dump();
    }
    // Wait for the job's own announcements first. One that arrived after the count below is taken
    // would look as if the second start had sent it.
    wait_for_progress("s1");

    // A second start answers the same explainer and announces nothing.
    const auto before = updates().size();
    const auto revision_now = registry::current_revision();
    const auto again = start("s2");
    EXPECT_EQ(again["explainer"]["id"], explainer["id"]);
    // Joining a running job changes nothing, so the revision is the current one and not a new one.
    EXPECT_EQ(again["revision"], revision_now);
    EXPECT_EQ(updates().size(), before);
    ASSERT_EQ(documents_->taken().size(), 1u);
}

TEST_F(ExplainerCommandsTest, ACleanTreeIsRefusedAndRegistersNothing) {
    // The second argument leaves the repository without uncommitted changes.
    const auto project = repository("clean", false);
    session("s1", project);
    auto [ok, body] = call("explainer_start_command", {{"appSessionId", "s1"}, {"subject", {{"kind", "changes"}}}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, validation("The project has no uncommitted changes to explain."));
    EXPECT_TRUE(updates().empty());
    // The refusal comes before anything is registered, so no failed explainer is left in the list.
    EXPECT_TRUE(list("s1")["explainers"].empty());
}

TEST_F(ExplainerCommandsTest, RefusalsOfTheCommandsAndOfTheirArguments) {
    const auto project = repository("p");
    const auto plain = (root_ / "plain").string();
    std::filesystem::create_directories(plain);
    session("s1", project);
    session("plain", plain);
    // A refusal has one of two shapes. Arguments that cannot be read are answered with a plain
    // text, while a request that was understood but cannot be met gets a validation error object.
    struct Case {
        std::string command;
        json args;
        bool rejected_argument;  // refused by the command layer as a plain text
        std::string expected;    // the text, or the validation message
    } cases[] = {
        {"explainer_start_command", {{"appSessionId", "s1"}, {"subject", {{"kind", "Changes"}}}}, true,
         "unknown variant `Changes`, expected `changes`"},
        {"explainer_start_command", {{"appSessionId", "s1"}, {"subject", json::object()}}, true,
         "missing field `kind`"},
        {"explainer_start_command",
         {{"appSessionId", "s1"}, {"subject", {{"kind", "changes"}, {"projectDirectory", "/etc"}}}}, true,
         "unknown field `projectDirectory`, there are no fields"},
        {"explainer_start_command", {{"appSessionId", "s1"}, {"subject", "changes"}}, true,
         "invalid type: string \"changes\", expected internally tagged enum ExplainerSubjectRequest"},
        {"explainer_start_command", {{"appSessionId", "s1"}}, true, "subject"},
        {"explainer_start_command", {{"appSessionId", "nobody"}, {"subject", {{"kind", "changes"}}}}, false,
         "The chat session does not exist."},
        {"explainer_list_command", {{"appSessionId", "nobody"}}, false, "The chat session does not exist."},
        {"explainer_cancel_command", {{"appSessionId", "s1"}, {"explainerId", "x"}}, false,
         "This explainer is not running."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto [ok, body] = call(c.command, c.args);
        EXPECT_FALSE(ok);
        if (c.rejected_argument) {
            ASSERT_TRUE(body.is_string()) << body.dump();
            // The text is only searched for the expected part, since the command layer may put its
            // own words around it. For the missing subject, the name of the argument is enough.
            EXPECT_NE(body.get<std::string>().find(c.expected), std::string::npos) << body.dump();
        } else {
            EXPECT_EQ(body, validation(c.expected));
        }
    }
    // Not a repository: the Git view's own text, as a validation error.
    auto [ok, body] = call("explainer_start_command", {{"appSessionId", "plain"}, {"subject", {"changes"}}});
    EXPECT_FALSE(ok);
    // Only the code is compared, as the message is Git's affair. An object with a code also shows
    // that the argument itself was accepted and the folder was what failed.
    EXPECT_EQ(body["code"], "VALIDATION_ERROR") << body.dump();
    // This holds for the cases of the loop too: no refusal was announced to a session or reached
    // the worker.
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(documents_->taken().empty());
}

TEST_F(ExplainerCommandsTest, AJobThatSucceedsLeavesTheSavedDocumentListed) {
    const auto project = repository("p");
    session("s1", project, "codex", "gpt-5", "high");
    const auto started = start("s1");
    // The job runs on after the start has answered, so its calls and the list are read only when
    // it has ended.
    wait_until_idle(project);

    const auto calls = documents_->taken();
    ASSERT_EQ(calls.size(), 1u);
    const auto& document = calls[0].document;
    EXPECT_EQ(document.title, "Explanation: uncommitted changes in p");
    EXPECT_EQ(document.explains.project_directory, project);
    EXPECT_EQ(json(document.explains.changes_key), started["explainer"]["subject"]["changesKey"]);
    // With no saved explainer for the project, the job has to create a document instead of
    // revising one.
    const auto* created = std::get_if<html_document::ExplainerDocument::NewDocument>(&document.target);
    ASSERT_NE(created, nullptr);
    // The document gets the id of the explainer, so the entry keeps its id when the running job
    // gives way to the saved document.
    EXPECT_EQ(json(utils::ids::format_uuid(created->document_id)), started["explainer"]["id"]);
    EXPECT_NE(document.brief.find("a.txt (modified, not staged, +1 -0 lines)"), std::string::npos) << document.brief;
    // The worker acts for the session that asked, in that session's project.
    EXPECT_EQ(calls[0].route, (agent_tools::route::AppToolRoute{"s1", std::nullopt, project}));
    EXPECT_EQ(calls[0].settings,
              (agent_tools::worker_core::WorkerSettings{agent_tools::worker_core::WorkerSettings::Codex{"gpt-5", "high"}}));

    // The job left the registry; the document it saved is what is listed now.
    EXPECT_TRUE(list("s1")["explainers"].empty());
    saved_->set({{started["explainer"]["id"], "s1", "/docs/s1/x/explanation.html", "Saved title",
                  {project, started["explainer"]["subject"]["changesKey"]}, 1234}});
    const auto listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    // The whole object is compared, so a ready explainer must also come without startedAt,
    // htmlDocument and error. It is not stale because its key equals that of the present changes.
    EXPECT_EQ(listed[0], (json{{"id", started["explainer"]["id"]},
                               {"subject",
                                {{"kind", "changes"},
                                 {"projectDirectory", project},
                                 {"changesKey", started["explainer"]["subject"]["changesKey"]},
                                 {"stale", false}}},
                               {"state", "ready"},
                               {"title", "Saved title"},
                               {"documentPath", "/docs/s1/x/explanation.html"},
                               {"updatedAt", 1234}}));
    // Every step was announced: start, title, progress, completion.
    EXPECT_EQ(updates().size(), 4u);
}

TEST_F(ExplainerCommandsTest, AStartRevisesTheNewestSavedExplainerOfTheProject) {
    const auto project = repository("p");
    session("s1", project);
    // Two entries share the newest time of 200, and the first of them is expected to win. The
    // entry with 900 is newer still but belongs to another project.
    saved_->set({
        {"11111111-1111-4111-8111-111111111111", "s1", "/docs/old.html", "Old", {project, "k0"}, 100},
        {"22222222-2222-4222-8222-222222222222", "s1", "/docs/new.html", "Newest", {project, "k1"}, 200},
        {"33333333-3333-4333-8333-333333333333", "s1", "/docs/tie.html", "Tie", {project, "k2"}, 200},
        {"44444444-4444-4444-8444-444444444444", "s9", "/docs/else.html", "Else", {project + "x", "k"}, 900},
    });
    // A stale saved explainer, before any job.
    auto listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "22222222-2222-4222-8222-222222222222");
    // The saved key "k1" is not the key of the present changes.
    EXPECT_EQ(listed[0]["subject"]["stale"], true);

    documents_->mode = ScriptedDocuments::Mode::Hold;
    const auto started = start("s1")["explainer"];
    // A revision takes over the id, title and path of the saved explainer, so the page sees the
    // same entry start to run and not a second one.
    EXPECT_EQ(started["id"], "22222222-2222-4222-8222-222222222222");
    EXPECT_EQ(started["title"], "Newest");
    EXPECT_EQ(started["documentPath"], "/docs/new.html");

    // The running job hides the saved explainer; after its progress it shows
    // its own draft and the brief's title.
    wait_for_progress("s1");
    listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "running");
    EXPECT_EQ(listed[0]["title"], "Explanation: uncommitted changes in p");
    // The path changes from the saved document to the draft once the worker has reported progress.
    EXPECT_EQ(listed[0]["documentPath"], "/drafts/draft.html");
    EXPECT_EQ(listed[0]["htmlDocument"], chat::contracts::to_json_value(drafting_document(1)));
    // The running job explains the present changes, so the entry is no longer stale although the
    // saved document still is.
    EXPECT_EQ(listed[0]["subject"]["stale"], false);

    const auto calls = documents_->taken();
    ASSERT_EQ(calls.size(), 1u);
    // The target names the saved file to revise, where a first explainer would carry a new
    // document id.
    const auto* revised = std::get_if<html_document::ExplainerDocument::SavedDocument>(&calls[0].document.target);
    ASSERT_NE(revised, nullptr);
    EXPECT_EQ(revised->path, "/docs/new.html");
    EXPECT_EQ(calls[0].document.brief.rfind("The saved document explains older facts", 0), 0u);
}

TEST_F(ExplainerCommandsTest, AFailedJobIsListedUntilTheNextStartReplacesIt) {
    const auto project = repository("p");
    session("s1", project);
    saved_->set({{"22222222-2222-4222-8222-222222222222", "s1", "/docs/new.html", "Saved", {project, "k1"}, 200}});
    // The worker fails but hands over a document with the failure.
    documents_->mode = ScriptedDocuments::Mode::FailWithDocument;
    const auto first = start("s1")["explainer"];
    wait_until_idle(project);

    auto listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    // The failed job keeps the id of the saved explainer and stands in its place, so the list has
    // one entry and not two.
    EXPECT_EQ(listed[0]["id"], first["id"]);
    EXPECT_EQ(listed[0]["state"], "failed");
    EXPECT_EQ(listed[0]["error"], "worker broke");
    // The document that came with the failure is kept, so the page can still show what the run had
    // made.
    EXPECT_EQ(listed[0]["htmlDocument"], chat::contracts::to_json_value(drafting_document(2)));
    // The refreshed explainer's path, not the draft of the failed run.
    EXPECT_EQ(listed[0]["documentPath"], "/docs/new.html");
    EXPECT_TRUE(listed[0].contains("startedAt"));

    // A failed job cannot be cancelled.
    auto [ok, body] = call("explainer_cancel_command", {{"appSessionId", "s1"}, {"explainerId", first["id"]}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, validation("This explainer is not running."));

    documents_->mode = ScriptedDocuments::Mode::Hold;
    // A failed job does not block its project: the start replaces it, and the old error goes with
    // it.
    const auto second = start("s1")["explainer"];
    EXPECT_EQ(second["state"], "running");
    EXPECT_FALSE(second.contains("error"));
    listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "running");
    EXPECT_FALSE(listed[0].contains("error"));
    // The new run reaches the worker in its own time.
    wait_for_progress("s1");
    EXPECT_EQ(documents_->taken().size(), 2u);
}

TEST_F(ExplainerCommandsTest, AnAbortErrorNoCancelAskedForFailsTheJob) {
    const auto project = repository("p");
    session("s1", project);
    // The worker throws the error of an aborted task although nobody cancelled the job. It must be
    // handled as a failure, or the entry would stay running and every later start would join a job
    // that has ended.
    documents_->mode = ScriptedDocuments::Mode::ThrowAborted;
    const auto first = start("s1")["explainer"];
    wait_until_idle(project);

    const auto listed = list("s1")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], first["id"]);
    EXPECT_EQ(listed[0]["state"], "failed");
    // The wording is left open; the page only needs some text to show.
    EXPECT_FALSE(listed[0]["error"].get<std::string>().empty());

    // Not stuck as running: the next start runs a new job.
    documents_->mode = ScriptedDocuments::Mode::Succeed;
    EXPECT_EQ(start("s1")["explainer"]["state"], "running");
    wait_until_idle(project);
    // Two calls prove that the second start ran a job of its own and did not answer with the old
    // one.
    EXPECT_EQ(documents_->taken().size(), 2u);
}

TEST_F(ExplainerCommandsTest, CancellingAbortsTheRunningJobOnce) {
    const auto project = repository("p");
    const auto other = repository("q");
    session("s1", project);
    session("s2", other);
    documents_->mode = ScriptedDocuments::Mode::Hold;
    const auto started = start("s1")["explainer"];
    // After this wait the held job announces nothing more, so the count taken before the cancel
    // stays exact.
    wait_for_progress("s1");
    ASSERT_EQ(documents_->taken().size(), 1u);

    // Through a session of another project the job is not found.
    auto [ok, body] = call("explainer_cancel_command", {{"appSessionId", "s2"}, {"explainerId", started["id"]}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, validation("This explainer is not running."));

    const auto before = updates().size();
    std::tie(ok, body) = call("explainer_cancel_command", {{"appSessionId", "s1"}, {"explainerId", started["id"]}});
    ASSERT_TRUE(ok) << body.dump();
    // The answer is the list after the cancel. A cancelled job leaves it at once and is not shown
    // as failed.
    EXPECT_TRUE(body["explainers"].empty());
    // s1 is the only session of this project, so the cancel makes one announcement, and it carries
    // the revision of the answer.
    EXPECT_EQ(updates().size(), before + 1);
    EXPECT_EQ(body["revision"], updates().back()["revision"]);

    // The worker's task was aborted, not left running.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (documents_->ended.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(documents_->ended.load(), 1);

    // The first cancel removed the job, so a second one finds nothing to abort.
    std::tie(ok, body) = call("explainer_cancel_command", {{"appSessionId", "s1"}, {"explainerId", started["id"]}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(body, validation("This explainer is not running."));
}

TEST_F(ExplainerCommandsTest, TheWorkerRunsOnTheSessionsAgentOrTheJobFails) {
    // Each case gives a session's choice of agent, model and effort, and either the settings the
    // worker must get or the error that the job must end with. Model and effort count as a pair:
    // both absent means the defaults, one alone or a blank one is an error.
    struct Case {
        std::string agent;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        std::optional<agent_tools::worker_core::WorkerSettings> settings;  // none: the job fails
        std::string error;
    } cases[] = {
        {"codex", std::nullopt, std::nullopt,
         agent_tools::worker_core::WorkerSettings{agent_tools::worker_core::WorkerSettings::Codex{}}, ""},
        {"codex", "gpt-5", std::nullopt, std::nullopt,
         "Session chat model and reasoning effort must either both be set or both be absent"},
        {"codex", " ", "high", std::nullopt, "Session chat model and reasoning effort must both be non-blank"},
        {"claude", std::nullopt, std::nullopt, std::nullopt,
         "Validation error: The Claude session has no model selection yet."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent + " " + c.model.value_or("-"));
        // A project of its own for each case keeps a failed job of one case out of the list of the
        // next.
        const auto project = repository("p" + std::to_string(++n));
        const auto id = "s" + std::to_string(n);
        session(id, project, c.agent, c.model, c.effort);
        // The record of calls grows over the whole loop, so each case compares with the count
        // before its start.
        const auto calls_before = documents_->taken().size();
        const auto started = start(id);
        // A job's own failure never reaches the start.
        EXPECT_EQ(started["explainer"]["state"], "running");
        wait_until_idle(project);
        const auto listed = list(id)["explainers"];
        if (c.settings) {
            ASSERT_EQ(documents_->taken().size(), calls_before + 1);
            EXPECT_EQ(documents_->taken().back().settings, *c.settings);
            EXPECT_TRUE(listed.empty());
        } else {
            // Bad settings end the job before the worker is called, which is also why there is no
            // document to show below.
            EXPECT_EQ(documents_->taken().size(), calls_before);
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0]["state"], "failed");
            EXPECT_EQ(listed[0]["error"], c.error);
            EXPECT_FALSE(listed[0].contains("htmlDocument"));
        }
    }
}

TEST_F(ExplainerCommandsTest, ChildSessionsUseTheirBaseSessionsProject) {
    const auto project = repository("p");
    session("s1", project);
    documents_->mode = ScriptedDocuments::Mode::Hold;
    // This id was never registered as a session. It is resolved through the part before "::",
    // which is s1.
    const auto started = start("s1::skills-agent")["explainer"];
    EXPECT_EQ(started["subject"]["projectDirectory"], project);
    const auto listed = list("s1::skills-agent")["explainers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], started["id"]);
}

TEST_F(ExplainerCommandsTest, AnUpdateThatCannotBeSentIsOnlyLogged) {
    const auto project = repository("p");
    session("s1", project);
    documents_->mode = ScriptedDocuments::Mode::Hold;
    shell_->fail_emits_to("", AppError::shell_error("no window"));
    const auto before = registry::current_revision();
    const auto started = start("s1");
    EXPECT_EQ(started["explainer"]["state"], "running");
    // The revision moves on although nobody could be told, so a page that asks for the list later
    // can still see that something changed.
    EXPECT_GT(started["revision"].get<std::uint64_t>(), before);
    EXPECT_TRUE(updates().empty());
    // Passing no error lets the announcements through again for the rest of the job.
    shell_->fail_emits_to("", std::nullopt);
    wait_for_progress("s1");
}

TEST_F(ExplainerCommandsTest, TwoStartsAtOnceMakeOneJob) {
    const auto project = repository("p");
    session("s1", project);
    session("s2", project);
    documents_->mode = ScriptedDocuments::Mode::Hold;
    json first;
    json second;
    // Either thread may come first. The one that registers the job starts it, and the other must
    // get the same explainer as its answer.
    std::thread other([&] { second = start("s2"); });
    first = start("s1");
    // The join has to come before second is read, since the other thread writes it.
    other.join();
    EXPECT_EQ(first["explainer"]["id"], second["explainer"]["id"]);
    wait_for_progress("s1");
    // One task reached the worker.
    EXPECT_EQ(documents_->taken().size(), 1u);
}

} // namespace
} // namespace tovalo::services::explainers
