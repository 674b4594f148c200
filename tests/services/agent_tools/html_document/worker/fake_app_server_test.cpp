// One document job end to end: the worker is a hidden thread of the scripted
// Codex app-server, whose private tool calls reach the job through the
// client's actor, and its browser calls reach the scripted extension over the
// bridge socket.
#include "services/agent_tools/html_document/worker/job.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "services/agent_tools/worker_core/codex_worker.hpp"
#include "services/browser/bridge_app_env.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/hang_guard.hpp"
#include "support/image_fixtures.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents::codex::app_server::CodexAppServerClient;

// Runs one document job between two scripted processes: an app-server that plays the worker's
// thread, and an extension that plays the browser. The app-server follows rules in which the
// program's answer to one tool call sets off the next, so requests 601 to 607 run strictly in
// order. The extension must report the draft's real preview address, which is known only once 601
// is answered. The test therefore reads that answer from the app-server's record file, starts the
// extension with it, and then writes a marker file that lets 602 go out.
json tool_call(int id, std::string tool, json arguments) {
    return {{"request", "item/tool/call"},
            {"id", id},
            {"params",
             {{"threadId", "wt"},
              {"turnId", "turn-1"},
              {"callId", "call-" + std::to_string(id)},
              {"namespace", "html_document"},
              {"tool", std::move(tool)},
              {"arguments", std::move(arguments)}}}};
}
// Matches the program's reply to the fake's own request of this id, which is what links one tool
// call to the next; on_method matches a request that the program makes.
json answered_by(int id, json actions) { return {{"response_id", id}, {"actions", std::move(actions)}}; }
json on_method(std::string method, json actions) { return {{"method", std::move(method)}, {"actions", std::move(actions)}}; }

// The layout and the content get the same width, so the page counts as not scrolling sideways: 390
// and 390 give the review sentence checked at the end. The image's own 32 by 24 pixels play no
// part in that width.
json screenshot_result(const std::string& url, std::uint32_t window) {
    const auto png = tovalo::testing::images::png({.width = 32, .height = 24});
    return {{"success", true},
            {"command", "screenshot"},
            {"dataUrl", "data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(png))},
            {"tab", {{"id", 9}, {"url", url}}},
            {"pageMetrics", {{"layoutViewport", {{"width", window}}}, {"contentSize", {{"width", window}}}}}};
}

class DocumentJobOnFakeAppServer : public tovalo::testing::BridgeAppEnvTest {
protected:
    void SetUp() override {
        BridgeAppEnvTest::SetUp();
        // The fakes take the names of the real programs inside the layout's bin folder. copy_file
        // throws if a source is missing or a target exists, so a broken setup stops here.
        fs::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, layout_.bin / "codex-app-server");
        fs::copy_file("/bin/true", layout_.bin / "codex-code-mode-host");
    }
    void TearDown() override {
        // The client is null when a test ended before starting it, and then there is no process to
        // wait for.
        if (client_) {
            client_->kill_process();
            // Time on the client's runtime moves only when this manual clock is moved, so timers
            // on the stop path need the pusher while the wait below runs.
            agents::codex::app_server::transport::ClockPusher pusher(clock_, 500ms, 5ms);
            EXPECT_TRUE(platform::async::block_on(*caller_, client_->wait_until_process_stopped(), tovalo::testing::kHangGuard));
        }
        // The bridge calls are installed for the whole process, so they are cleared before the
        // base fixture takes its parts down.
        browser::bridge_calls::install_browser_bridge_calls(nullptr);
        BridgeAppEnvTest::TearDown();
    }

    // Writes the rules where the fake looks for them, with the initialize answer put in front, so
    // a test lists only what follows the handshake. Call it before start_client.
    void scenario(json rules) {
        json extensions = json::array();
        // The names come from the client's own list of required extensions, so the handshake keeps
        // up when that list changes.
        for (auto name : agents::codex::app_server::transport::process::required_protocol_extensions())
            extensions.push_back(std::string(name));
        json all = json::array({on_method("initialize", json::array({{{"reply", {{"protocolExtensions", extensions}}}}}))});
        for (auto& r : rules) all.push_back(r);
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the next step.
        std::ofstream(layout_.runtime.storage_home / "fake-scenario.json") << json{{"rules", all}}.dump();
    }
    // The result is an optional for the timeout around the spawn's own success or failure, hence
    // the two dereferences. A failed ASSERT leaves only this helper, so the test must check the
    // client itself.
    void start_client() {
        auto done = platform::async::block_on(*rt_, CodexAppServerClient::spawn(layout_.runtime, rt_.get()), tovalo::testing::kHangGuard);
        ASSERT_TRUE(done && *done);
        client_ = **done;
    }
    // The program's answer to the fake's request `id`, once the fake read it.
    std::optional<json> reply_to(int id) {
        std::optional<json> found;
        tovalo::testing::eventually(
            [&] {
                // Each poll opens the record again and reads from the top, since the fake goes on
                // appending to it.
                std::ifstream in(layout_.runtime.storage_home / "fake-record.jsonl");
                for (std::string line; std::getline(in, line);) {
                    // Reaching the end of the file while reading a line means its newline is not
                    // written yet. The line may be half done, so it is left for the next poll.
                    if (in.eof()) break;
                    // With exceptions off, bad text gives a discarded value, which the object
                    // check below turns away.
                    const json record = json::parse(line, nullptr, false);
                    if (record.is_object() && record["kind"] == "received" && record["message"].is_object() &&
                        !record["message"].contains("method") && record["message"].value("id", json()) == id) {
                        found = record["message"];
                        return true;
                    }
                }
                return false;
            });
        return found;
    }

    // The worker on the fake's client, as the private worker runtime runs it.
    WorkerRunner fake_app_server_runner() {
        // Captures the client as it is now, so start_client must have run first.
        return [client = client_](std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
                                  std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal stop) {
            return run_on_client(client, std::move(job), std::move(stop));
        };
    }
    // Static and fed by parameters alone, so the coroutine frame owns all it needs and leans on
    // neither the fixture nor the lambda that called it.
    static platform::async::Task<worker_core::WorkerOutcome> run_on_client(std::shared_ptr<CodexAppServerClient> client,
                                                                           std::shared_ptr<worker_core::WorkerJob> job,
                                                                           worker_core::StopSignal stop) {
        // Waits for the worker or the stop signal. An error from either is passed on, and
        // otherwise the outcome comes from the job, which has gathered the drafts and the review.
        auto ended = co_await worker_core::run_until(
            worker_core::codex::run_worker(client, std::make_unique<agents::codex::app_server::registry::CodexAppServerLease>(),
                                           job, worker_core::codex::worker_request(*job)),
            std::move(stop));
        if (!ended) co_return std::unexpected(ended.error());
        co_return job->finish();
    }
    // Stays pending for 24 hours, so in practice the run ends through the worker.
    static worker_core::StopSignal never_stops() {
        co_await platform::async::sleep(std::chrono::hours(24));
        co_return std::string();
    }

    agents::codex::app_server::transport::TestRuntime layout_{root() / "codex"};
    // Declared before the runtime that is built on it. Members are destroyed in reverse, so the
    // client, declared last, is released before both runtimes.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime(clock_);
    // The waiting side has its own clock, so moving the client's time does not move the caller's
    // timers.
    std::shared_ptr<platform::async::ManualClock> caller_clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> caller_ = tovalo::testing::make_runtime(caller_clock_);
    std::shared_ptr<CodexAppServerClient> client_;
};

TEST_F(DocumentJobOnFakeAppServer, AWorkerThreadDraftsReviewsAndGetsItsDocumentSaved) {
    switch_setting("true");
    ASSERT_TRUE(run(browser::lifecycle::sync_browser_bridge_runtime(app_, true)));
    const json open = {{"action", "open"}, {"url", "http://127.0.0.1/"}, {"windowWidth", 390}, {"windowHeight", 844}};
    // 601 saves the draft, 602 to 606 open, capture, close, open and capture again, and 607
    // finishes; the answer to 607 completes the turn. The last two rules give empty replies, so an
    // unload or interrupt request is not left unanswered.
    scenario(json::array({
        on_method("thread/start", json::array({{{"reply", {{"thread", {{"id", "wt"}}}, {"model", "gpt-test"}}}}})),
        on_method("turn/start", json::array({{{"reply", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}},
                                             tool_call(601, "save_html_document", {{"html", testing_support::valid_page()}})})),
        answered_by(601, json::array({{{"wait_for_file", "extension-ready"}}, tool_call(602, "use_user_browser", open)})),
        answered_by(602, json::array({tool_call(603, "use_user_browser", {{"action", "screenshot"}})})),
        answered_by(603, json::array({tool_call(604, "use_user_browser", {{"action", "close"}, {"closeWorkspace", true}})})),
        answered_by(604, json::array({tool_call(605, "use_user_browser", open)})),
        answered_by(605, json::array({tool_call(606, "use_user_browser", {{"action", "screenshot"}})})),
        answered_by(606, json::array({tool_call(607, "finish_html_document",
                                                {{"visualReview", "checked"}, {"checks", {"both widths"}}})})),
        answered_by(607, json::array({{{"notify", "turn/completed"},
                                       {"params", {{"threadId", "wt"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}})),
        on_method("thread/unload", json::array({{{"reply", json::object()}}})),
        on_method("turn/interrupt", json::array({{{"reply", json::object()}}})),
    }));
    start_client();
    ASSERT_TRUE(client_);

    DocumentRequest request;
    request.title = "Queue drain";
    request.brief = "Explain the drain.";
    request.target = DocumentRequest::NewDocument{*utils::ids::parse_uuid(utils::ids::new_v4_uuid())};
    // Started without blocking, because the test has to act while the job runs: the worker is held
    // at the marker file until the extension is up.
    auto job = tovalo::testing::start(
        platform::async::Runtime::global(),
        run_document(std::move(request), route::AppToolRoute{"session-1", std::nullopt, (root() / "project").string()},
                     nullptr, worker_core::WorkerSettings{}, app_, never_stops(), fake_app_server_runner()));

    // The first draft's address, as the worker got it.
    const auto saved = reply_to(601);
    ASSERT_TRUE(saved);
    // The tool's result is JSON carried as text in the first content item, so it needs a second
    // parse.
    const json save = json::parse((*saved)["result"]["contentItems"][0]["text"].get<std::string>());
    const std::string preview = save["previewUrl"];
    EXPECT_TRUE(preview.ends_with("?draft=1")) << preview;

    // The extension's tab shows that address.
    const json results = {{"open", {{"success", true}, {"command", "open"}, {"tab", {{"id", 9}, {"url", preview}}}}},
                          {"screenshot", json::array({screenshot_result(preview, 390), screenshot_result(preview, 1280)})},
                          {"close", {{"success", true}, {"command", "close"}}}};
    // The two screenshot results stand for requests 603 and 606, at widths 390 and 1280.
    auto extension = BridgeAppEnvTest::extension({"--script", results.dump(), "--commands", "6"});
    ASSERT_TRUE(extension.started());
    // Written only after the extension has started; otherwise 602 could ask for a browser that is
    // not there.
    std::ofstream(layout_.runtime.storage_home / "extension-ready") << "go";

    ASSERT_TRUE(job.wait());
    auto outcome = job.take();
    ASSERT_TRUE(outcome) << outcome.error().message;
    const json committed = json::parse(*outcome);
    EXPECT_EQ(committed["revision"], 1);
    EXPECT_EQ(committed["htmlDocument"]["engine"], "codex");
    EXPECT_EQ(committed["htmlDocument"]["review"]["visual"], "checked");
    EXPECT_TRUE(fs::exists(committed["path"].get<std::string>()));
    EXPECT_EQ(extension.wait(tovalo::testing::kHangGuard), 0) << extension.output();

    const auto shot = reply_to(603);
    ASSERT_TRUE(shot);
    const json items = (*shot)["result"]["contentItems"];
    // The host's sentence comes just before the image, so both are counted from the end and items
    // ahead of them may vary. It says draft 1 because the worker saved once.
    EXPECT_EQ(items[items.size() - 2]["text"],
              "Host review: draft 1 at a 390 px window; the page does not scroll sideways.");
    EXPECT_EQ(items.back()["type"], "inputImage");
    // The extension's own log shows that a close reached the browser, which the committed document
    // does not tell.
    EXPECT_NE(extension.output().find("command close"), std::string::npos);
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
