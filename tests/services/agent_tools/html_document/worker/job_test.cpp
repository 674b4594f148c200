// Document worker jobs with a scripted worker runtime in place of the private
// worker turn: it plays the worker's private tool calls against the job, with
// the browser calls reaching the scripted extension over the real bridge.
#include "services/agent_tools/html_document/worker/job.hpp"

#include "agents/reply_style/reply_style.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/encoding/base64.hpp"
#include "services/agent_tools/html_document/document/assets.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"
#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/worker/browser.hpp"
#include "services/agent_tools/html_document/worker/instructions.hpp"
#include "services/browser/bridge_app_env.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "support/async_runtime.hpp"
#include "support/image_fixtures.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using chat::contracts::ChatHtmlDocumentPhase;
using chat::contracts::ChatHtmlDocumentProgress;
using platform::async::Task;
using worker_core::WorkerOutcome;
namespace fs = std::filesystem;

// How the scripted worker turn ends once its calls are played.
enum class Ending { Normal, Error, WaitForStop };

// One private tool call of the scripted worker. The arguments stay unresolved until the call is
// played, because the preview address exists only after a save has answered.
struct Step {
    std::string tool;
    // "{previewUrl}" anywhere stands for the latest previewUrl a save or edit answered.
    json arguments;
};

// Carries data both ways between a test and play(). The test fills steps, ending and error before
// the job runs; play() writes the other members. The tests read replies, prompt and specs without
// the lock, which works because run_job has returned by then.
struct WorkerScript {
    std::vector<Step> steps;
    Ending ending = Ending::Normal;
    std::string error = "The Claude worker ended without a result.";

    std::mutex mutex;
    std::vector<json> replies;
    std::string instructions;
    std::string prompt;
    std::vector<json> specs;
    // Set once the last step has its reply and before the ending is acted on. It is atomic so that
    // a test can poll it while the job still runs on another thread.
    std::atomic<bool> played{false};
};

// Walks objects and arrays to any depth and swaps a string only when the whole of it is the
// placeholder; a longer text that contains it stays as it is. Before the first successful save the
// preview is empty, so the placeholder becomes an empty string. The value is a copy, so the
// script's own steps keep their placeholders.
json with_preview(json value, const std::string& preview) {
    if (value.is_string() && value.get_ref<const std::string&>() == "{previewUrl}") return preview;
    if (value.is_object() || value.is_array()) {
        for (auto& member : value) member = with_preview(std::move(member), preview);
    }
    return value;
}

// Stands in for a real worker turn. It records what the job offers, marks the start, plays the
// steps one after another and then ends as the script says. Both shared pointers are taken by
// value, so the coroutine keeps script and job alive across its suspensions.
Task<WorkerOutcome> play(std::shared_ptr<WorkerScript> script, std::shared_ptr<worker_core::WorkerJob> job,
                         worker_core::StopSignal stop) {
    {
        // The inner block ends the lock before the first co_await; a mutex held over a suspension
        // could be released on a different thread.
        std::lock_guard lock(script->mutex);
        script->instructions = std::string(job->instructions());
        script->prompt = std::string(job->prompt());
        script->specs = job->tools().specs;
    }
    co_await job->mark_started();
    std::string preview;
    int id = 0;
    for (const auto& step : script->steps) {
        // Call ids count up from 1, so no two steps share one. A refused call does not end the
        // turn: its reply is stored and the next step runs.
        json reply = co_await job->handle_tool(json(++id), step.tool, with_preview(step.arguments, preview));
        const json& result = reply["result"];
        // Only a successful save or edit moves the preview on. After a refused one, later steps
        // still use the previous address. The name must match exactly, so a differently cased tool
        // name has no effect here.
        if (result["success"] == true && (step.tool == "save_html_document" || step.tool == "edit_html_document")) {
            // The tool answers with JSON inside a text item, so the text needs a parse of its own
            // before previewUrl can be read.
            preview = json::parse(result["contentItems"][0]["text"].get<std::string>())["previewUrl"];
        }
        std::lock_guard lock(script->mutex);
        // The move empties reply, and result refers into it, so this has to stay the last use of
        // both in the loop.
        script->replies.push_back(std::move(reply));
    }
    script->played = true;
    switch (script->ending) {
    case Ending::Normal:
        // A normal end leaves the verdict to the job: finish() can still return an error, as it
        // does when nothing was saved.
        co_return job->finish();
    case Ending::Error:
        co_return std::unexpected(script->error);
    case Ending::WaitForStop:
        // Suspends until the stop signal completes, and its reason becomes the turn's error text.
        co_return std::unexpected(co_await std::move(stop));
    }
    // Reached only if ending holds a value outside the three cases above.
    co_return std::unexpected(std::string("unreachable"));
}

// Adapts play() to the runner type that run_document takes; the app handle and the settings are
// ignored. The lambda is no coroutine itself. It hands copies to play(), so the running task does
// not depend on how long the lambda lives.
WorkerRunner scripted_runner(std::shared_ptr<WorkerScript> script) {
    return [script](std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
                    std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal stop) {
        return play(script, std::move(job), std::move(stop));
    };
}

// Turns a oneshot receiver into a stop signal. Despite its name it does complete: with the sent
// reason, or with "closed" when receive() gives no value. It stays pending only while the matching
// sender is alive and unused.
Task<std::string> never_fires(platform::async::OneshotReceiver<std::string> receiver) {
    auto reason = co_await receiver.receive();
    co_return reason ? *reason : std::string("closed");
}

// Reads the first content item only. A screenshot reply holds more items, so its test indexes them
// directly.
std::string text_of(const json& reply) { return reply["result"]["contentItems"][0]["text"].get<std::string>(); }

// The first two numbers are the widths the page reports, the last two the pixel size of the PNG.
// They are independent: 390, 390, 39, 84 claims a 390 px window but carries a tiny 39 by 84 image.
// Nothing in this file replaces the openedUrl placeholder; it travels on in the extension's
// script.
json png_screenshot(std::uint32_t window, std::uint32_t content, std::uint32_t width, std::uint32_t height) {
    const auto png = tovalo::testing::images::png({.width = width, .height = height});
    return {{"success", true},
            {"command", "screenshot"},
            {"dataUrl", "data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(png))},
            {"tab", {{"id", 41}, {"url", "{openedUrl}"}, {"title", "Queue drain"}}},
            {"pageMetrics", {{"layoutViewport", {{"width", window}}}, {"contentSize", {{"width", content}}}}}};
}

// Runs real document jobs against the test app, with only the worker turn scripted. It collects
// the progress reports and keeps the stop senders for as long as the test lives.
class DocumentJobTest : public tovalo::testing::BridgeAppEnvTest {
protected:
    void TearDown() override {
        // The installed bridge calls go first, while the environment that the base class tears
        // down next still stands.
        browser::bridge_calls::install_browser_bridge_calls(nullptr);
        BridgeAppEnvTest::TearDown();
    }
    void start_bridge() {
        // The setting has to be on before the sync call that starts the bridge runtime.
        switch_setting("true");
        ASSERT_TRUE(run(browser::lifecycle::sync_browser_bridge_runtime(app_, true)));
    }
    // The command count must include the close that the job sends by itself when it ends. A script
    // with five browser calls therefore needs 6, and one with a single open needs 2.
    tovalo::testing::FakeExtensionClient extension(const json& results, int commands) {
        return BridgeAppEnvTest::extension({"--script", results.dump(), "--commands", std::to_string(commands)});
    }
    // The arguments of each command the extension took.
    static std::vector<json> arguments_taken(const std::string& output) {
        std::vector<json> arguments;
        for (const json& command : commands_taken(output)) arguments.push_back(command["arguments"]);
        return arguments;
    }

    DocumentRequest new_request() {
        DocumentRequest request;
        request.title = "Queue drain";
        // The blank first line, the indent and the second line are deliberate input: the stored
        // brief is cut to "Explain how the queue drains.", while the prompt carries the text
        // unchanged.
        request.brief = "\n  Explain how the queue drains.  \nMore detail.";
        // Each request gets a new random id, so two requests from here never aim at the same new
        // document. Tests that compare with a second new_request() may use only its constant
        // members.
        request.target = DocumentRequest::NewDocument{*utils::ids::parse_uuid(utils::ids::new_v4_uuid())};
        request.explains = storage::DocumentExplains{"/work/project", "changes-1"};
        return request;
    }

    // Waits for the whole job, so replies, folders and progress are final when it returns. The
    // Claude settings are what the tests later see as the engine in results and failure facts.
    std::expected<std::string, DocumentFailure> run_job(std::shared_ptr<WorkerScript> script, DocumentRequest request,
                                                        worker_core::StopSignal stop) {
        return run(run_document(std::move(request), route_, reporter(),
                                worker_core::WorkerSettings{worker_core::WorkerSettings::Claude{"acct", "model", {}}},
                                app_, std::move(stop), scripted_runner(std::move(script))));
    }
    std::expected<std::string, DocumentFailure> run_job(std::shared_ptr<WorkerScript> script,
                                                        std::optional<DocumentRequest> request = std::nullopt) {
        auto [sender, receiver] = platform::async::oneshot<std::string>();
        // Keeping the sender in the fixture holds the channel open, so the stop signal stays
        // pending for the whole job. Left as a local, it would be gone when this function returns,
        // and it could not serve a job that outlives the call.
        senders_.push_back(std::move(sender));
        return run_job(std::move(script), request ? std::move(*request) : new_request(), never_fires(std::move(receiver)));
    }
    DocumentProgressReporter reporter() {
        // The callback holds a plain pointer to the fixture, so it may serve only jobs that end
        // before the fixture does. The job that a test abandons gets no reporter.
        return [this](const ChatHtmlDocumentProgress& progress) {
            std::lock_guard lock(progress_mutex_);
            progress_.push_back(progress);
        };
    }
    // Returns a copy taken under the lock, so the caller can index it freely.
    std::vector<ChatHtmlDocumentProgress> progress() {
        std::lock_guard lock(progress_mutex_);
        return progress_;
    }
    fs::path documents() const { return root() / "data" / "agent-documents"; }
    // Counts the direct entries of the session's folder, and gives 0 when that folder was never
    // made. The tests use it to see whether a job left its draft folder behind.
    std::size_t document_folders() const {
        const fs::path session = documents() / "session-1";
        if (!fs::exists(session)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(session), fs::directory_iterator()));
    }

    // The session and run ids come back in the browser commands and in the stored revision, where
    // the tests compare them.
    route::AppToolRoute route_{"session-1", "run-1", (root() / "project").string()};
    std::vector<platform::async::OneshotSender<std::string>> senders_;
    std::mutex progress_mutex_;
    std::vector<ChatHtmlDocumentProgress> progress_;
};

// The address is filled in when the step is played, so an open after a second save would go to the
// newer preview.
json open_at(std::uint32_t width, std::uint32_t height) {
    return {{"action", "open"}, {"url", "{previewUrl}"}, {"windowWidth", width}, {"windowHeight", height}};
}

TEST_F(DocumentJobTest, AWorkerThatReviewsAtTwoWidthsGetsItsDraftCommitted) {
    start_bridge();
    const json open_result = {{"success", true}, {"command", "open"}, {"tab", {{"id", 41}, {"url", "{openedUrl}"}}}};
    // Both opens get the same answer, while screenshot has a list: the 390 px shot for the first
    // call and the 1280 px shot for the second. The six commands are five from the script and the
    // closing one from the job.
    auto client = extension({{"open", open_result},
                             {"screenshot", json::array({png_screenshot(390, 390, 39, 84),
                                                         png_screenshot(1280, 1280, 128, 90)})},
                             {"close", {{"success", true}, {"command", "close"}}}},
                            6);
    auto script = std::make_shared<WorkerScript>();
    // The save must come before the first open, which takes its address from the save's answer.
    // Closing the workspace between the two widths makes the second open start without a known
    // tab.
    script->steps = {
        {"read_diagram_design", {{"diagramType", "flowchart"}}},
        {"save_html_document", {{"html", testing_support::valid_page()}}},
        {"use_user_browser", open_at(390, 844)},
        {"use_user_browser", {{"action", "screenshot"}}},
        {"use_user_browser", {{"action", "close"}, {"closeWorkspace", true}}},
        {"use_user_browser", open_at(1280, 900)},
        {"use_user_browser", {{"action", "screenshot"}, {"screenshotMode", "fullPage"}}},
        {"finish_html_document", {{"visualReview", "checked"}, {"checks", {"no sideways scrolling"}}}},
    };
    ASSERT_TRUE(client.started());
    auto result = run_job(script);
    ASSERT_TRUE(result) << result.error().message;
    // Waiting for the extension process to exit makes its output complete before the commands are
    // read from it.
    ASSERT_EQ(client.wait(5s), 0) << client.output();

    const json committed = json::parse(*result);
    EXPECT_EQ(committed["revision"], 1);
    EXPECT_EQ(committed["htmlDocument"]["engine"], "claude");
    // Content as wide as its window, 390 in 390 and 1280 in 1280, counts as no sideways scrolling.
    EXPECT_EQ(committed["htmlDocument"]["screenshots"],
              (json{{{"contentWidth", 390}, {"scrollsSideways", false}, {"viewportWidth", 390}},
                    {{"contentWidth", 1280}, {"scrollsSideways", false}, {"viewportWidth", 1280}}}));
    EXPECT_TRUE(fs::exists(committed["path"].get<std::string>()));
    // The lambda reads the whole metadata file and closes it before the text is parsed.
    const auto metadata = MUST(storage::read_metadata([&] {
        std::ifstream in(committed["metadataPath"].get<std::string>());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }()));
    EXPECT_EQ(metadata.revisions.at(0).brief, "Explain how the queue drains.");
    EXPECT_EQ(metadata.revisions.at(0).run_id, "run-1");
    EXPECT_EQ(metadata.explains, (storage::DocumentExplains{"/work/project", "changes-1"}));

    // Every call ran in the job's own unfocused workspace, on the tab it opened.
    const auto commands = arguments_taken(client.output());
    ASSERT_EQ(commands.size(), 6u) << client.output();
    const json workspace = commands[0]["browserWorkspaceId"];
    EXPECT_TRUE(workspace.get<std::string>().starts_with("html-document-")) << workspace;
    for (const auto& sent : commands) {
        EXPECT_EQ(sent["browserWorkspaceId"], workspace) << sent.dump();
        EXPECT_EQ(sent["sessionId"], "session-1") << sent.dump();
    }
    // The loop stops at index 4, the last command from the script. Index 5 is the job's own close,
    // which has checks of its own below.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(commands[i]["active"], false);
        EXPECT_EQ(commands[i]["focused"], false);
        EXPECT_EQ(commands[i]["windowMode"], "dedicated");
    }
    EXPECT_FALSE(commands[0].contains("tabId"));
    EXPECT_EQ(commands[1]["tabId"], 41);
    // The step named neither a backend nor a mode; the job added both. The later step that asks
    // for fullPage keeps its choice.
    EXPECT_EQ(commands[1]["backend"], "cdp");
    EXPECT_EQ(commands[1]["screenshotMode"], "viewport");
    EXPECT_EQ(commands[2]["tabId"], 41);
    EXPECT_FALSE(commands[3].contains("tabId")) << "a closed workspace forgets its tab";
    EXPECT_EQ(commands[4]["screenshotMode"], "fullPage");
    // The job closed its workspace at the end.
    EXPECT_EQ(commands[5]["action"], "close");
    EXPECT_EQ(commands[5]["closeWorkspace"], true);

    // The screenshots came back with the host's note and the image the worker sees.
    const json shot = script->replies.at(3)["result"]["contentItems"];
    ASSERT_GE(shot.size(), 3u) << shot.dump();
    EXPECT_EQ(shot[shot.size() - 2],
              (json{{"type", "inputText"},
                    {"text", "Host review: draft 1 at a 390 px window; the page does not scroll sideways."}}));
    EXPECT_EQ(shot.back()["type"], "inputImage");
    // The extension sent a PNG, yet the worker gets a JPEG: the job passes on a converted image,
    // not the original bytes.
    EXPECT_TRUE(shot.back()["imageUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));

    // Progress: starting, drafting, then reviewing, without a repeated snapshot.
    const auto seen = progress();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].document.phase, ChatHtmlDocumentPhase::Starting);
    EXPECT_EQ(seen[1].document.phase, ChatHtmlDocumentPhase::Drafting);
    // The draft number is 0 until a save succeeds, and the snapshot after the save shows 1.
    EXPECT_EQ(seen[1].document.draft, 0u);
    EXPECT_EQ(seen[2].document.phase, ChatHtmlDocumentPhase::Drafting);
    EXPECT_EQ(seen[2].document.draft, 1u);
    EXPECT_TRUE(seen[2].path && seen[2].path->ends_with("draft.html"));
    EXPECT_EQ(seen[3].document.phase, ChatHtmlDocumentPhase::Reviewing);
    // Only neighbours are compared, so a phase may come back later, but the same snapshot may not
    // be reported twice in a row.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;

    // The worker was offered its five tools, the browser restricted.
    ASSERT_EQ(script->specs.size(), 5u);
    std::vector<std::string> names;
    for (const auto& spec : script->specs) names.push_back(spec["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"read_diagram_design", "save_html_document", "edit_html_document",
                                               "finish_html_document", "use_user_browser"}));
    // The prompt keeps the brief with its blank line and spaces; only the stored revision has the
    // short form.
    EXPECT_EQ(script->prompt, "Document title: Queue drain\n\nDocument brief:\n" + new_request().brief);
    EXPECT_NE(script->instructions.find(agents::reply_style::ste_document_voice()), std::string::npos);
}

// Runs without a bridge, so a browser call that got past the job's own checks could not give the
// expected refusal text.
TEST_F(DocumentJobTest, RefusedCallsLeaveTheBrowserAloneAndAnUnreviewedTurnFailsWithFacts) {
    auto script = std::make_shared<WorkerScript>();
    script->steps = {
        {"use_user_browser", {{"action", "open"}, {"url", "https://example.com"}, {"tabId", nullptr}}},
        {"use_user_browser", {{"action", "search"}}},
        {"use_user_browser", {{"action", "upload"}}},
        {"use_user_browser", {{"action", "screenshot"}, {"filePaths", json::array()}}},
        {"use_user_browser", {{"action", "open"}, {"query", "x"}}},
        {"Save_HTML_Document", {{"html", testing_support::valid_page()}}},
        {"finish_html_document", {{"visualReview", "unavailable"}, {"limitations", {"no browser"}}}},
    };
    auto result = run_job(script);
    ASSERT_FALSE(result);
    // This text comes from the job when the turn ends normally. The finish tool's own refusal,
    // checked below, is worded differently.
    EXPECT_EQ(result.error().message, "The document worker must save HTML before it can finish.");
    ASSERT_TRUE(result.error().facts);
    EXPECT_EQ(result.error().facts->draft, 0u);
    EXPECT_EQ(result.error().facts->engine, runtime::ChatAgent::Claude);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(text_of(script->replies[i]), kDedicatedWorkspaceOnly) << i;
        EXPECT_EQ(script->replies[i]["result"]["success"], false);
    }
    EXPECT_EQ(text_of(script->replies[5]), "Unsupported private HTML document worker tool.");
    EXPECT_EQ(text_of(script->replies[6]), "Save HTML before finishing the document review.");
    // No browser call was admitted, so nothing is closed (no bridge runs here at all).
    EXPECT_EQ(document_folders(), 0u);
}

TEST_F(DocumentJobTest, AFailedOrCancelledTurnReportsWhatTheWorkerReachedAndDropsItsDrafts) {
    auto failed = std::make_shared<WorkerScript>();
    failed->steps = {{"save_html_document", {{"html", testing_support::valid_page()}}}};
    failed->ending = Ending::Error;
    auto result = run_job(failed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The Claude worker ended without a result.");
    ASSERT_TRUE(result.error().facts);
    // The facts name the draft reached and the revision it would have become. Both are 1 for a new
    // document saved once, although nothing was committed.
    EXPECT_EQ(result.error().facts->draft, 1u);
    EXPECT_EQ(result.error().facts->revision, 1u);
    EXPECT_TRUE(result.error().facts->html_bytes);
    EXPECT_FALSE(result.error().facts->phase);
    EXPECT_EQ(document_folders(), 0u);

    auto cancelled = std::make_shared<WorkerScript>();
    cancelled->steps = {{"save_html_document", {{"html", testing_support::valid_page()}}}};
    cancelled->ending = Ending::WaitForStop;
    auto [sender, receiver] = platform::async::oneshot<std::string>();
    // The reason is sent before the job starts and waits in the channel. The scripted turn looks
    // at the signal only after its steps, so the save still happens and the facts below show draft
    // 1.
    sender.send("The explainer was cancelled.");
    auto stopped = run_job(cancelled, new_request(), never_fires(std::move(receiver)));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "The explainer was cancelled.");
    EXPECT_EQ(stopped.error().facts->draft, 1u);
    EXPECT_EQ(document_folders(), 0u);
}

// Here the task is aborted from outside while its turn is suspended, so the cleanup cannot rely on
// code after the co_await in run_document.
TEST_F(DocumentJobTest, AnAbandonedJobDropsItsDraftsAndClosesItsWorkspaceInTheBackground) {
    start_bridge();
    auto client = extension({{"open", {{"success", true}, {"command", "open"}, {"tab", {{"id", 5}}}}},
                             {"close", {{"success", true}, {"command", "close"}}}},
                            2);
    ASSERT_TRUE(client.started());
    auto script = std::make_shared<WorkerScript>();
    script->steps = {{"save_html_document", {{"html", testing_support::valid_page()}}},
                     {"use_user_browser", open_at(390, 844)}};
    script->ending = Ending::WaitForStop;
    auto [sender, receiver] = platform::async::oneshot<std::string>();
    auto handle = platform::async::spawn_with_handle(
        platform::async::Runtime::global(),
        [](DocumentRequest request, route::AppToolRoute route, std::shared_ptr<platform::shell::AppHandle> app,
           std::shared_ptr<WorkerScript> script, platform::async::OneshotReceiver<std::string> receiver) -> Task<void> {
            (void)co_await run_document(std::move(request), std::move(route), nullptr, worker_core::WorkerSettings{},
                                        std::move(app), never_fires(std::move(receiver)),
                                        scripted_runner(std::move(script)));
        }(new_request(), route_, app_, script, std::move(receiver)));
    // After this both steps have their replies: a draft is on disk and a workspace is open, so
    // there is something to clean up.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return script->played.load(); }));
    // Seeing one folder first gives the later zero its meaning; without it, a job that never wrote
    // a draft would pass too.
    EXPECT_EQ(document_folders(), 1u);
    handle.abort();
    // The abort does not wait for the cleanup, so both the folder and the close command are
    // awaited with a time limit.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return document_folders() == 0; }));
    ASSERT_TRUE(client.wait_for_output("command close", 5000ms)) << client.output();
    EXPECT_EQ(client.wait(5s), 0);
}

TEST_F(DocumentJobTest, ARevisionStartsFromTheSavedDocumentAndNamesItsFile) {
    // The setting's value is JSON text, hence the quotes inside the string.
    ASSERT_TRUE(settings_->set_setting(agents::reply_style::kReplyStyleSettingKey, "\"default\""));
    // A saved document with one revision.
    auto drafts = testing_support::new_drafts(documents(), "Queue drain");
    ASSERT_TRUE(storage::write_draft(drafts, *document::prepare_document(testing_support::valid_page("<p>saved</p>"))));
    storage::DocumentRevision revision;
    revision.revision = 1;
    revision.saved_at = "2025-03-14T09:26:53Z";
    revision.session_id = "session-1";
    revision.title = "Queue drain";
    revision.html_bytes = 10;
    ASSERT_TRUE(storage::commit(drafts, revision, std::nullopt, std::nullopt));
    const fs::path saved = drafts.folder / drafts.html_file;

    auto script = std::make_shared<WorkerScript>();
    // No save comes first. The edit can find "<p>saved</p>" only because the job's first draft
    // starts from the saved page.
    script->steps = {{"edit_html_document", {{"edits", {{{"find", "<p>saved</p>"}, {"replace", "<p>revised</p>"}}}}}}};
    script->ending = Ending::Error;
    script->error = "stop here";
    DocumentRequest request = new_request();
    request.target = DocumentRequest::SavedDocument{saved.string()};
    request.brief = "Rename the step.";
    auto result = run_job(script, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "stop here");
    // Revisions and drafts are counted apart: the document has revision 1, so this job works
    // towards 2, while its first successful edit is draft 1.
    EXPECT_EQ(result.error().facts->revision, 2u);
    EXPECT_EQ(json::parse(text_of(script->replies.at(0)))["draft"], 1) << script->replies.at(0).dump();
    EXPECT_TRUE(script->prompt.starts_with("Revise the saved HTML document " + saved.string() + ". Read that file"))
        << script->prompt;
    EXPECT_TRUE(script->prompt.ends_with("\n\nDocument title: Queue drain\n\nChange brief:\nRename the step."));
    EXPECT_NE(script->instructions.find(agents::reply_style::default_document_voice()), std::string::npos);
    // Checks that the chosen voice replaces the other one and is not merely added to it.
    EXPECT_EQ(script->instructions.find(agents::reply_style::ste_document_voice()), std::string::npos);
    // The saved document stays at its revision and the draft is gone.
    EXPECT_FALSE(fs::exists(drafts.folder / "draft.html"));
    // The folder holds a committed document, so a failed revision removes only its draft file and
    // not the folder, unlike a failed new document.
    EXPECT_TRUE(fs::exists(saved));
}

TEST_F(DocumentJobTest, AJobThatCannotStartFailsWithoutFacts) {
    route_.session_id = "not a session!";
    auto result = run_job(std::make_shared<WorkerScript>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Session 'not a session!' cannot name a document folder.");
    // No facts means that the job failed before a worker turn had anything to report. Callers must
    // check for this before they read a draft or revision.
    EXPECT_FALSE(result.error().facts);

    // Puts the valid session back, so the second job can fail only because of its relative path.
    route_.session_id = "session-1";
    DocumentRequest request = new_request();
    request.target = DocumentRequest::SavedDocument{"relative/document.html"};
    auto refused = run_job(std::make_shared<WorkerScript>(), request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("documentPath must be the `path` of an earlier result"))
        << refused.error().message;
}

// The input may be blank throughout, which gives an empty result, or longer than the limit of 200
// characters.
TEST(DocumentShortBriefTest, TakesTheFirstLineWithTextCutByCharacters) {
    EXPECT_EQ(short_brief(" \n\t\n   "), "");
    EXPECT_EQ(short_brief("\n  First line.  \nSecond."), "First line.");
    EXPECT_EQ(short_brief(std::string(250, 'a')), std::string(200, 'a'));
    std::string accents;
    // In UTF-8 this letter takes two bytes, so the input is 210 characters in 420 bytes. The
    // expected 200 characters are 400 bytes; a cut at 200 bytes would leave only 100 letters.
    for (int i = 0; i < 210; ++i) accents += "é";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "é";
    EXPECT_EQ(short_brief(accents), expected);
}

// Pins the first four texts with their separators, and the runtime script at the very end. Blank
// lines part the first four, but only one line break is required after the rules. What stands
// between that break and the script is not compared.
TEST(WorkerInstructionsTest, JoinTheSixTextsInOrder) {
    const std::string joined = worker_instructions("VOICE");
    EXPECT_TRUE(joined.starts_with(std::string(worker_intro()) + "\n\nVOICE\n\n" + std::string(diagram_design_guide()) +
                                   "\n\n" + std::string(html_document_rules()) + "\n"));
    EXPECT_TRUE(joined.ends_with(std::string(document::runtime_script())));
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
