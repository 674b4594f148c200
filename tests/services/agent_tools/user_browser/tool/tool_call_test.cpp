// Browser tool calls from the agent's arguments to the reply envelope, over
// the real bridge and its socket, answered by the scripted extension client.
#include "services/agent_tools/user_browser/tool_call.hpp"

#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/browser/bridge_app_env.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/image_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::services::agent_tools::user_browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lifecycle = browser::lifecycle;

// Stands in for the routing that finds the session behind a call. Each resolve() gives the route
// or the error text it was built with, so a test picks session, run and project, or a failed
// lookup, by the constructor argument alone.
class FixedRouting final : public route::AppToolRouting {
public:
    explicit FixedRouting(std::expected<route::AppToolRoute, std::string> route) : route_(std::move(route)) {}
    // The method is const, so co_return copies the member. One FixedRouting can therefore serve
    // several calls in a test without its route being used up.
    platform::async::Task<std::expected<route::AppToolRoute, std::string>> resolve() const override { co_return route_; }
    std::expected<std::string, std::string> call_id() const override { return "call-1"; }
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override {
        co_return std::optional<std::string>();
    }

private:
    std::expected<route::AppToolRoute, std::string> route_;
};

// Builds the form in which the scripted extension delivers a picture: raw PNG bytes as base64
// behind a data URL prefix. The screenshot test later compares the stored file with the same
// bytes, which proves that the prefix is cut off and the rest decoded.
std::string png_data_url(const tovalo::testing::images::Bytes& png) {
    return "data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(png));
}

// Takes the text of the first content item. The const operator[] of the JSON library does not add
// missing keys, so the reply must hold result and contentItems with at least one entry; get throws
// if the text is not a string.
std::string text_of(const json& reply) { return reply["result"]["contentItems"][0]["text"].get<std::string>(); }

// Reads the bytes unchanged, in binary mode. A file that cannot be opened gives an empty string
// and not an error, so a missing file shows up as a failed comparison in the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a project directory under the fixture's root and a route that points to it. A
// test usually starts the bridge, then a scripted extension client, makes its calls, and waits for
// the client to exit before it reads the client's output.
class BrowserToolCallTest : public tovalo::testing::BridgeAppEnvTest {
protected:
    void SetUp() override {
        BridgeAppEnvTest::SetUp();
        fs::create_directories(project());
    }
    void TearDown() override {
        // Clears the installed bridge calls while the base fixture's environment still stands, so
        // this comes before the base TearDown.
        browser::bridge_calls::install_browser_bridge_calls(nullptr);
        BridgeAppEnvTest::TearDown();
    }

    // The setting has to be on before the sync, which reports whether the bridge could be brought
    // up. Tests that need the bridge off or not yet started call switch_setting alone.
    void start_bridge() {
        switch_setting("true");
        ASSERT_TRUE(run(lifecycle::sync_browser_bridge_runtime(app_, true)));
    }
    // Starts the client with a script keyed by action name, each value being the result the client
    // answers with. The extra arguments follow the script, for example "--commands", "3" for a
    // client that is to serve three calls.
    tovalo::testing::FakeExtensionClient extension(const json& script, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--script", script.dump()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The base class name is required. This function hides the base one, and a vector of
        // strings converts to json, so an unqualified call would pick this function again and
        // recurse without end.
        return BridgeAppEnvTest::extension(std::move(args));
    }
    // Runs one tool call to its end and returns the reply envelope. Refused arguments and failed
    // commands come back as replies with success false; an error of the call itself becomes an
    // exception, which fails the test with the error's text.
    json call(json arguments, const route::AppToolRouting& routing) {
        // The 7 is the request id, which the envelope must carry back unchanged under "id".
        auto reply = run(handle_tool_call(json(7), std::move(arguments), routing));
        if (!reply) throw std::runtime_error("call failed: " + reply.error().to_string());
        return *reply;
    }
    json call(json arguments) { return call(std::move(arguments), routing_); }

    fs::path project() const { return root() / "project"; }
    fs::path cache() const { return root() / "cache"; }
    // The last part must equal the session id in routing_, because the upload test expects the
    // attachments of that session to be accepted.
    fs::path attachments() const { return root() / "data" / "pasted-images" / "session-1"; }

    // This initializer runs while the fixture is constructed, before SetUp, so root() must already
    // give its path by then. The project directory itself is not needed yet; SetUp creates it.
    FixedRouting routing_{route::AppToolRoute{"session-1", "run-1", (root() / "project").string()}};
};

TEST_F(BrowserToolCallTest, AScreenshotIsStoredAsAPrivateFile) {
    start_bridge();
    const auto png = tovalo::testing::images::png({.width = 4, .height = 3});
    // The tab and the page metrics are kept in variables because the reply must hand both on
    // without a change.
    const json tab = {{"id", 12}, {"title", "Example"}, {"url", "https://example.com/"}, {"active", true}};
    const json metrics = {{"viewportWidth", 800}, {"documentHeight", 2400}};
    auto client = extension({{"screenshot",
                              {{"success", true},
                               {"command", "screenshot"},
                               {"dataUrl", png_data_url(png)},
                               {"tab", tab},
                               {"pageMetrics", metrics}}}});

    // The agent supplies a session, a run and a directory of its own here. They differ from the
    // values in routing_, so the check of the sent arguments below can tell which side won.
    const json reply = call({{"action", "screenshot"}, {"sessionId", "other"}, {"runId", "r9"}, {"projectDirectory", "/"}});
    // Waiting for the exit comes first: the client's output is complete after that, and an exit
    // code other than 0 explains a failure better than the checks that follow.
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    EXPECT_EQ(reply["id"], 7);
    const json& result = reply["result"];
    EXPECT_EQ(result["success"], true) << reply.dump();
    EXPECT_EQ(result["browserTab"], tab);
    EXPECT_EQ(result["pageMetrics"], metrics);
    EXPECT_FALSE(result.contains("capturedBrowserPage"));
    // Searching the whole serialized reply covers the text, the structured members and any nested
    // value at once.
    EXPECT_EQ(reply.dump().find("base64"), std::string::npos) << "no image data travels in the reply";

    const json& shot = result["capturedBrowserScreenshot"];
    EXPECT_EQ(shot["mimeType"], "image/png");
    EXPECT_EQ(shot["byteLength"], png.size());
    const fs::path path = shot["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), cache() / "tovalo" / "browser-screenshots");
    // The name ends in a random UUID of version 4: the third group starts with 4 and the fourth
    // with 8, 9, a or b. A name with a counter or a time in it would not match.
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("browser-screenshot-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
        << path;
    EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));
    // Only the owner may read or write the picture, and the directory below is closed to other
    // users as well, since a screenshot can show private pages.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    // The agent learns where the picture lies from the text, so the path must appear there as well
    // as in the structured member.
    EXPECT_NE(text_of(reply).find(path.string()), std::string::npos) << text_of(reply);

    // The extension got the session's route, never the run, and the default mode.
    const auto commands = commands_taken(client.output());
    ASSERT_EQ(commands.size(), 1u) << client.output();
    EXPECT_EQ(commands[0]["action"], "screenshot");
    // The comparison is for the whole object, so an additional key such as runId would fail it.
    // The screenshotMode was not in the call; it is filled in before the command is sent.
    EXPECT_EQ(commands[0]["arguments"], json({{"action", "screenshot"},
                                              {"sessionId", "session-1"},
                                              {"projectDirectory", project().string()},
                                              {"screenshotMode", "fullPage"}}));
}

TEST_F(BrowserToolCallTest, AFilePathTheExtensionNamesIsNeverPassedOn) {
    start_bridge();
    const auto png = tovalo::testing::images::png({.width = 4, .height = 3});
    // The named file really exists, is a proper PNG and has the byte length the extension states.
    // Its absence from the reply therefore cannot be put down to a broken or missing file.
    const fs::path secret = root() / "elsewhere" / "private.png";
    fs::create_directories(secret.parent_path());
    std::ofstream(secret, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The answer has no dataUrl, just finished file entries under the names the desktop uses for
    // its own. If these members were copied through, the agent would be pointed at files of the
    // extension's choosing.
    auto client = extension({{"screenshot",
                              {{"success", true},
                               {"command", "screenshot"},
                               {"capturedBrowserScreenshot", {{"path", secret.string()}, {"mimeType", "image/png"}, {"byteLength", png.size()}}},
                               {"capturedBrowserPage", {{"path", "/dev/zero"}, {"byteLength", 1}}}}}});
    const json reply = call({{"action", "screenshot"}});
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    EXPECT_FALSE(reply["result"].contains("capturedBrowserScreenshot")) << reply.dump();
    EXPECT_FALSE(reply["result"].contains("capturedBrowserPage")) << reply.dump();
    // Dropping the members is not enough, because the path could still slip into the text for the
    // agent. The search over the whole reply covers that too.
    EXPECT_EQ(reply.dump().find(secret.string()), std::string::npos) << reply.dump();
    EXPECT_EQ(reply.dump().find("/dev/zero"), std::string::npos) << reply.dump();
}

TEST_F(BrowserToolCallTest, PageResultsKeepTheirFullTextInAPageFile) {
    start_bridge();
    // The loop adds 56 characters a turn to a 10 character heading and stops at 30,026. With the
    // 13 characters of the end marker the report is 30,039 long, so a text that is cut anywhere
    // before its end lacks the marker.
    std::string markdown = "# Report\n\n";
    while (markdown.size() < 30'000) markdown += "A line of the long report that the agent reads in part. ";
    markdown += "END-OF-REPORT";
    // The blanks around the extract URL and the title of nothing but blanks are deliberate input
    // for the trimming checked at the end of the test.
    const json script = {
        {"extract",
         {{"success", true}, {"command", "extract"}, {"url", " https://example.com/report "}, {"title", "  "},
          {"markdown", markdown}}},
        {"search",
         {{"success", true}, {"command", "search"}, {"query", "tovalo"},
          {"searchResults", {{"results", {{{"title", "Tovalo"}, {"url", "https://tovalo.example/"}}}}}}}},
        {"inspect",
         {{"success", true}, {"command", "inspect"}, {"url", "https://example.com/form"},
          {"interactiveElements", {{{"ref", "e1"}, {"role", "button"}, {"name", "Save"}}}}}},
    };
    // One client serves all three calls, so it must be told the count; its exit is awaited after
    // the last call.
    auto client = extension(script, {"--commands", "3"});

    const json extract = call({{"action", "extract"}});
    const json search = call({{"action", "search"}, {"query", "tovalo"}});
    const json inspect = call({{"action", "inspect"}});
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();

    // The reply names the page file in its text (the file is no member of it).
    std::map<const json*, fs::path> files;
    // The replies are looked up by address. That works because all three are locals which stay in
    // place until the test ends.
    for (const json* reply : {&extract, &search, &inspect}) {
        SCOPED_TRACE(text_of(*reply).substr(0, 400));
        EXPECT_FALSE((*reply)["result"].contains("capturedBrowserPage"));
        std::smatch named;
        const std::string text = text_of(*reply);
        // The first group takes the path up to the next blank, the second the size. The assertion
        // stops the test when nothing matches, as the groups read below would then be empty.
        ASSERT_TRUE(std::regex_search(text, named, std::regex("- Full page file: (\\S+) \\(([0-9]+) bytes\\)")));
        const fs::path path = named[1].str();
        EXPECT_EQ(path.parent_path(), cache() / "tovalo" / "browser-pages");
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("page-[0-9a-f-]{36}\\.md"))) << path;
        const std::string stored = read_file(path);
        // The size told to the agent must be that of the file as stored, not of the Markdown or
        // the JSON it was made from.
        EXPECT_EQ(named[2].str(), std::to_string(stored.size()));
        EXPECT_EQ(mode_of(path), 0600u);
        files[reply] = path;
    }
    ASSERT_EQ(files.size(), 3u);
    // The agent's text is bounded; the page file holds everything.
    EXPECT_EQ(text_of(extract).find("END-OF-REPORT"), std::string::npos);
    EXPECT_NE(read_file(files[&extract]).find("END-OF-REPORT"), std::string::npos);
    // The search result has no Markdown, so its page file must be built from the structured
    // results, down to their links.
    EXPECT_NE(read_file(files[&search]).find("https://tovalo.example/"), std::string::npos);
    // Only extract carries its Markdown, trimmed, without a blank title.
    EXPECT_EQ(extract["result"]["capturedBrowserMarkdown"],
              json({{"markdown", markdown}, {"url", "https://example.com/report"}}));
    EXPECT_FALSE(search["result"].contains("capturedBrowserMarkdown"));
}

TEST_F(BrowserToolCallTest, FailedResultsAreRepliedWithoutFiles) {
    start_bridge();
    // The screenshot entry carries a dataUrl although it failed, so success has to decide whether
    // a file is written, not the presence of a picture. The inspect entry has no errorCode and
    // covers the case without a known hint.
    const json script = {
        {"click", {{"success", false}, {"command", "click"}, {"error", "The ref is gone."}, {"errorCode", "stale_ref"}}},
        {"hover", {{"success", false}, {"command", "hover"}, {"error", "Covered."}, {"errorCode", "covered"}}},
        {"type", {{"success", false}, {"command", "type"}, {"error", "Password."}, {"errorCode", "sensitive_field"}}},
        {"navigate", {{"success", false}, {"command", "navigate"}, {"error", "None."}, {"errorCode", "no_history"}}},
        {"screenshot",
         {{"success", false}, {"command", "screenshot"}, {"dataUrl", "data:image/png;base64,AAAA"},
          {"errorCode", "command_timeout"}}},
        {"inspect", {{"success", false}, {"command", "inspect"}, {"error", "No tab."}}},
    };
    auto client = extension(script, {"--commands", "6"});
    // Each call is paired with a part of the text its error code should lead to. For inspect there
    // is no code, so the extension's own message "No tab." is expected.
    const std::vector<std::pair<json, std::string>> calls = {
        {{{"action", "click"}, {"ref", "e1"}}, "Run inspect or extract again and use a current ref."},
        {{{"action", "hover"}, {"ref", "e1"}}, "Close the overlay"},
        {{{"action", "type"}, {"ref", "e1"}, {"text", "hunter2"}}, "Ask the user to fill in the field"},
        {{{"action", "navigate"}, {"direction", "back"}}, "The tab has no page in that direction."},
        {{{"action", "screenshot"}}, "The page did not answer in time."},
        {{{"action", "inspect"}}, "No tab."},
    };
    for (const auto& [arguments, hint] : calls) {
        SCOPED_TRACE(arguments.dump());
        // The arguments are copied into the call, since the loop variable is const and is still
        // needed for the trace.
        const json reply = call(arguments);
        EXPECT_EQ(reply["result"]["success"], false);
        EXPECT_NE(text_of(reply).find(hint), std::string::npos) << text_of(reply);
        EXPECT_FALSE(reply["result"].contains("capturedBrowserScreenshot"));
        EXPECT_FALSE(reply["result"].contains("capturedBrowserPage"));
    }
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    // The common parent directory must not exist either, which rules out empty screenshot and page
    // directories as well as files.
    EXPECT_FALSE(fs::exists(cache() / "tovalo"));
}

TEST_F(BrowserToolCallTest, RefusalsAndBridgeFailuresAreErrorReplies) {
    // Nothing is sent for refused arguments or an unknown session.
    const json refused = call({{"action", "open"}, {"url", "file:///etc/passwd"}});
    // Comparing the whole envelope fixes the exact shape of a refusal: the id, one text item and
    // success false, with no other member.
    EXPECT_EQ(refused, json({{"id", 7},
                             {"result",
                              {{"contentItems", {{{"type", "inputText"}, {"text", "url must start with http:// or https://."}}}},
                               {"success", false}}}}));
    // The lookup error reaches the agent word for word, without the prefix that bridge failures
    // get, as it already says what to do.
    FixedRouting lost(std::unexpected(std::string("Codex thread 't1' is not linked to a Tovalo session yet. Try the call again.")));
    EXPECT_EQ(text_of(call({{"action", "click"}}, lost)),
              "Codex thread 't1' is not linked to a Tovalo session yet. Try the call again.");

    switch_setting("false");
    const json off = call({{"action", "click"}});
    EXPECT_EQ(off["result"]["success"], false);
    // The text is built in layers: the tool's prefix, the display name of the error kind, then the
    // bridge's own message for the switched off state.
    EXPECT_EQ(text_of(off), "User browser tool failed: External service error: " + std::string(lifecycle::kDisabledText));
}

TEST_F(BrowserToolCallTest, UploadsComeFromTheProjectOrTheChatAttachments) {
    start_bridge();
    const auto write = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "content";
    };
    write(project() / "docs" / "cv.pdf");
    write(attachments() / "pasted.png");
    // This file exists and is readable, so the refusal below depends on its place and not on a
    // failed read.
    write(root() / "elsewhere" / "tax-return.pdf");
    // The link lies in the project and also leads to a place in it, so it is an allowed path whose
    // written form differs from its real one.
    fs::create_directory_symlink(project() / "docs", project() / "linked");

    // This call is made before a client exists. The count of one command further down confirms
    // that just the second upload was sent to the extension.
    const json outside = call({{"action", "upload"}, {"ref", "e1"}, {"filePaths", {(root() / "elsewhere" / "tax-return.pdf").string()}}});
    EXPECT_EQ(text_of(outside),
              "upload file must be inside the session's project directory or its chat attachments: " +
                  (root() / "elsewhere" / "tax-return.pdf").string());
    EXPECT_EQ(outside["result"]["success"], false);

    auto client = extension({{"upload", {{"success", true}, {"command", "upload"}, {"fileCount", 2}}}});
    const json sent = call({{"action", "upload"},
                            {"ref", "e1"},
                            {"filePaths", {(project() / "linked" / "cv.pdf").string(), (attachments() / "pasted.png").string()}}});
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    EXPECT_EQ(sent["result"]["success"], true) << sent.dump();
    const auto commands = commands_taken(client.output());
    ASSERT_EQ(commands.size(), 1u);
    // The link is resolved before sending: project/linked/cv.pdf goes out as project/docs/cv.pdf.
    // The extension thus gets the path that was checked, in the order the agent gave.
    EXPECT_EQ(commands[0]["arguments"]["filePaths"],
              json({(project() / "docs" / "cv.pdf").string(), (attachments() / "pasted.png").string()}));
}

TEST_F(BrowserToolCallTest, StatusIsAnsweredWhateverTheBridgeDoes) {
    const auto warning_of = [](const json& reply) {
        return reply["result"]["success"] == true ? text_of(reply) : "failed: " + text_of(reply);
    };
    // Off: the desktop answers without sending anything.
    switch_setting("false");
    const json off = call({{"action", "status"}});
    EXPECT_NE(warning_of(off).find("Desktop browser bridge is disabled. Enable it in Settings > Connections before using "
                                   "Chrome browser tools."),
              std::string::npos)
        << warning_of(off);
    // On but not started.
    switch_setting("true");
    // Switching the setting on does not start the bridge; that takes the sync in start_bridge.
    // Between the two, status reports this state of its own.
    const json idle = call({{"action", "status"}});
    EXPECT_NE(warning_of(idle).find("Desktop browser bridge is enabled but is not running. Restart Tovalo to start the "
                                    "Chrome browser bridge."),
              std::string::npos)
        << warning_of(idle);

    // Running: the extension's own answer.
    start_bridge();
    auto client = extension({{"status", {{"success", true}, {"command", "status"}, {"connected", true}, {"tabCount", 3}}}});
    const json answered = call({{"action", "status"}, {"timeoutMs", 120000}});
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    EXPECT_EQ(answered["result"]["success"], true);
    EXPECT_EQ(commands_taken(client.output()).at(0)["arguments"]["sessionId"], "session-1");
    // The phrase belongs to the fallback text, so its absence shows that the extension's answer
    // was used.
    EXPECT_EQ(warning_of(answered).find("did not answer"), std::string::npos) << warning_of(answered);
}

TEST_F(BrowserToolCallTest, AStatusTheExtensionTakesButNeverAnswersFallsBackAfterFiveSeconds) {
    start_bridge();
    // The call waits for the extension on the global runtime's clock, which
    // the test moves from here on.
    auto clock = std::make_shared<platform::async::ManualClock>();
    // The clock is replaced before the call starts, so that the call's wait is measured on it from
    // the beginning.
    platform::async::Runtime::set_global_clock_for_tests(clock);
    // A destructor puts the clock back because a failed ASSERT leaves the test early. The guard is
    // declared before the client and the running call, so it is destroyed after them.
    struct SystemClockAgain {
        std::shared_ptr<platform::async::ManualClock> clock;
        ~SystemClockAgain() {
            // Whatever still waits on the test's clock ends its wait first.
            clock->advance(std::chrono::hours(1));
            platform::async::Runtime::set_global_clock_for_tests(nullptr);
        }
    } system_clock_again{clock};
    auto& global = platform::async::Runtime::global();
    auto client = extension(json::object(), {"--unanswered"});
    // The call runs in the background on the global runtime, whose clock was replaced. Blocking
    // here would hang, as nobody else moves the clock.
    auto calling = tovalo::testing::start(global, handle_tool_call(json(7), {{"action", "status"}, {"timeoutMs", 1000}}, routing_));
    // The extension takes the command and ends without answering it.
    ASSERT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    EXPECT_EQ(commands_taken(client.output()).size(), 1u);
    // The call waits five seconds for the answer (beside the short wait of the
    // bridge's last connection), not the second it asked for.
    const auto due_at_the_bound = [&] {
        // Counts the sleeps that end in the last millisecond before the bound. With a bound of
        // 5,000 ms it is those due within 5,000 less those due within 4,999; a shorter sleep is in
        // both counts and cancels out.
        return global.manual_sleepers_due_within(kStatusWait) - global.manual_sleepers_due_within(kStatusWait - 1ms);
    };
    // The clock may move only after the sleep is registered. A sleep that began after the move
    // would count from the later time and still be pending.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return due_at_the_bound() == 1; }));
    EXPECT_FALSE(calling.done());
    // Moves exactly to the end of the wait, so a longer wait in the call would leave it unfinished
    // at the next line.
    clock->advance(kStatusWait);
    ASSERT_TRUE(calling.wait());
    auto answered = calling.take();
    ASSERT_TRUE(answered) << answered.error().to_string();
    const json reply = *answered;
    EXPECT_EQ(reply["result"]["success"], true);
    EXPECT_NE(text_of(reply).find("Chrome extension did not answer the desktop browser bridge: "), std::string::npos)
        << text_of(reply);
    // The second reading saw the extension's poll.
    EXPECT_NE(text_of(reply).find("- Last extension client: "), std::string::npos) << text_of(reply);
}

// The bridge calls scripted, for the rare readings a real bridge cannot be made to give.
class ScriptedBridgeCalls final : public browser::bridge_calls::BrowserBridgeCalls {
public:
    // Consumed from the front, one entry for each status() call. A test must supply as many as the
    // call will read, since front() on an empty vector is undefined.
    std::vector<Result<json>> statuses;
    // Returned for every command until a test replaces it; unlike statuses, it is not used up.
    Result<json> answer = Err(AppError::network_error("Timed out waiting for the extension after 5 seconds"));
    // Keeps the action and the wait of each command in order. The arguments are not recorded.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> calls;

    platform::async::Task<Result<json>> status() override {
        Result<json> next = statuses.front();
        statuses.erase(statuses.begin());
        co_return next;
    }
    platform::async::Task<Result<json>> call(std::string action, json, std::chrono::milliseconds wait) override {
        calls.emplace_back(std::move(action), wait);
        co_return answer;
    }
};

TEST(BrowserToolStatus, TheFallbackResultAndItsReadings) {
    const json running = {{"ok", true}, {"enabled", true}, {"running", true}};
    const json off = {{"ok", true}, {"enabled", false}, {"running", false}};
    const FixedRouting routing(route::AppToolRoute{"session-1", std::nullopt, std::nullopt});
    // Unlike the fixture's call, this hands back the result with its error, because one case below
    // expects an error. An empty value from block_on means that the hang guard ran out.
    const auto run = [&](json arguments) {
        auto r = platform::async::block_on(platform::async::Runtime::global(),
                                           handle_tool_call(json("req"), std::move(arguments), routing), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("task did not finish");
        return std::move(*r);
    };
    // The test keeps its own pointer to the double, to refill the readings and inspect the
    // recorded calls between runs.
    auto calls = std::make_shared<ScriptedBridgeCalls>();
    browser::bridge_calls::install_browser_bridge_calls(calls);

    // The command fails: the bridge is read again, and that reading is shown.
    json first = running;
    first["diagnosticSummary"] = "first reading";
    json second = running;
    second["diagnosticSummary"] = "second reading";
    // One reading is taken before the command and one after it failed. Their different diagnostics
    // tell which of them reached the text.
    calls->statuses = {first, second};
    auto reply = run({{"action", "status"}, {"timeoutMs", 60000}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(calls->calls.size(), 1u);
    // The call asked for 60 seconds; status is held to 5 all the same.
    EXPECT_EQ(calls->calls[0].second, 5s);
    std::string text = text_of(*reply);
    EXPECT_EQ((*reply)["result"]["success"], true);
    EXPECT_NE(text.find("Chrome extension did not answer the desktop browser bridge: Network error: Timed out waiting"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- Diagnostics: second reading"), std::string::npos) << text;
    EXPECT_EQ(text.find("first reading"), std::string::npos) << text;

    // The second reading fails too: still an answer.
    calls->statuses = {first, Err(AppError::database_error("no such table: app_settings"))};
    reply = run({{"action", "status"}});
    ASSERT_TRUE(reply);
    text = text_of(*reply);
    EXPECT_EQ((*reply)["result"]["success"], true);
    EXPECT_NE(text.find("Chrome extension did not answer the desktop browser bridge: "), std::string::npos) << text;
    // When the second reading cannot be had, the first is not shown in its place, as it may be out
    // of date.
    EXPECT_EQ(text.find("first reading"), std::string::npos) << text;

    // Other actions wait as long as their timeoutMs asks, plus the round trip.
    calls->answer = json{{"success", true}, {"command", "click"}};
    // Both earlier readings are used up and none is added, so these clicks must get by without
    // asking for the status.
    ASSERT_TRUE(run({{"action", "click"}, {"timeoutMs", 2000.5}}));
    ASSERT_TRUE(run({{"action", "click"}}));
    ASSERT_EQ(calls->calls.size(), 4u);
    // 2,000.5 ms becomes 2,000, and 25,000 are added for the round trip. The click without a
    // timeout waits 55 seconds, which is the same allowance on top of 30.
    EXPECT_EQ(calls->calls[2], std::make_pair(std::string("click"), std::chrono::milliseconds(27'000)));
    EXPECT_EQ(calls->calls[3].second, 55s);

    // The first reading fails: the call fails.
    calls->statuses = {Err(AppError::database_error("no such table: app_settings"))};
    // Without a first reading there is nothing to base an answer on, so the error leaves the call
    // as an error and not as a reply.
    auto failed = run({{"action", "status"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
    browser::bridge_calls::install_browser_bridge_calls(nullptr);

    // The result itself.
    EXPECT_EQ(browser_status_fallback_result("Timed out", off),
              json({{"command", "status"},
                    {"success", true},
                    {"connected", false},
                    {"tabCount", 0},
                    {"warnings", {"Chrome extension did not answer the desktop browser bridge: Timed out"}},
                    {"desktopBridge", off}}));
    EXPECT_EQ(browser_status_fallback_result(std::nullopt, off)["warnings"][0],
              "Desktop browser bridge is disabled. Enable it in Settings > Connections before using Chrome browser tools.");
    // The string "false" is not the boolean false and counts as enabled, while the missing
    // "running" counts as not running. That leads to the second warning.
    EXPECT_EQ(browser_status_fallback_result(std::nullopt, json({{"enabled", "false"}}))["warnings"][0],
              "Desktop browser bridge is enabled but is not running. Restart Tovalo to start the Chrome browser bridge.");
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser
