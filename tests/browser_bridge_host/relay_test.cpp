// The host program between Chrome and the desktop: scripted desktops that
// answer well and badly, and the desktop's real bridge socket server with a
// command queued for the extension.
#include "browser_bridge_host/host_harness.hpp"
#include "browser_bridge_host/ipc_client.hpp"
#include "browser_bridge_host/scripted_desktop.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/socket_server/connection.hpp"
#include "services/browser/socket_server/socket_server.hpp"
#include "services/browser/pending_task.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>

namespace tovalo::browser_bridge_host {
namespace {

using nlohmann::json;
using tovalo::testing::HostHarnessTest;
using tovalo::testing::ScriptedDesktop;
using Act = ScriptedDesktop::Act;
using namespace std::chrono_literals;

class BridgeHostRelayTest : public HostHarnessTest {
protected:
    std::string secret() { return MUST(services::browser::bridge::browser_bridge_ipc_secret()); }

    // A new host's poll takes the queued command, and its answer is the command's result.
    void expect_the_next_host_answers(tovalo::testing::PendingTask<Result<json>>& submitted) {
        auto args = harness_args();
        args.insert(args.end(), {"--script", R"({"extract":{"success":true}})"});
        auto next_host = start_harness(args);
        ASSERT_TRUE(submitted.done_within(tovalo::testing::kHangGuard)) << next_host.output().substr(0, 4000);
        const auto result = submitted.get();
        const auto next_run = finish(next_host);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << result->error().to_string() << "\n" << next_run.output.substr(0, 4000);
        EXPECT_EQ(**result, json({{"success", true}}));
        EXPECT_EQ(next_run.commands, std::vector<std::string>{"extract"}) << next_run.output.substr(0, 4000);
        EXPECT_EQ(next_run.exit, "exit 0") << next_run.output.substr(0, 4000);
    }
};

TEST_F(BridgeHostRelayTest, RepliesReachChromeAsOneCompactValue) {
    struct Case {
        std::string label;
        std::string reply;  // the bytes the desktop sends, then it waits for the close
        std::string relayed;
        Act act = Act::Reply;
    };
    const std::string at_limit = "\"" + std::string(1024 * 1024 - 3, 'r') + "\"";
    const std::vector<Case> cases = {
        {"a line", "{\"ok\":true}\n", R"({"ok":true})"},
        {"no line feed before the end", "{\"ok\":true}", R"({"ok":true})", Act::ReplyThenEnd},
        {"carriage return and line feed", "{\"ok\":true}\r\n", R"({"ok":true})"},
        {"trailing blanks", "{\"ok\":true} \t\f \n", R"({"ok":true})"},
        {"not an object", "true\n", "true"},
        {"written compactly with sorted keys", "{ \"b\" : 1, \"a\" : [1, 2] }\n", R"({"a":[1,2],"b":1})"},
        {"a second line is not read", "{\"ok\":true}\n{\"second\":1}\n", R"({"ok":true})"},
        {"exactly 1 MiB with its line feed", at_limit + "\n", at_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScriptedDesktop> desktop;
        desktop.emplace(socket_path(), std::vector<ScriptedDesktop::Step>{{c.act, c.reply}});
        ASSERT_TRUE(desktop->bound());
        const auto run = send({"--frame", R"({"type":"tovalo.status"})"});
        ASSERT_EQ(run.frames.size(), 1u) << run.output.substr(0, 2000);
        EXPECT_EQ(run.frames[0], c.relayed);
        EXPECT_TRUE(run.stderr_lines.empty()) << run.output.substr(0, 2000);
        EXPECT_EQ(run.exit, "exit 0");
        desktop.reset();
        std::filesystem::remove(socket_path());
    }
}

TEST_F(BridgeHostRelayTest, ADesktopThatAnswersBadlyEndsTheHost) {
    struct Case {
        std::string label;
        ScriptedDesktop::Step step;
        std::string failure;  // exact, or the start of it when `prefix`
        bool prefix = false;
        std::vector<std::string> env = {};
    };
    std::string nested = std::string(200, '[') + std::string(200, ']') + "\n";
    // Within the line limit, but each "1E2" is written back as "100.0".
    std::string grows = "[";
    while (grows.size() < 1024 * 1024 - 8) grows += "1E2,";
    grows += "1E2]\n";
    const std::vector<Case> cases = {
        {"closed without a byte", {Act::Close, ""}, "Tovalo desktop closed the browser bridge response."},
        {"no reply within the wait", {Act::Silent, ""},
         "Timed out waiting for Tovalo desktop browser bridge response after 0.3 seconds.", false,
         {"--env", "TOVALO_BROWSER_BRIDGE_HOST_TEST_WAITS=5000,300"}},
        {"a line one byte too long", {Act::Reply, "\"" + std::string(1024 * 1024 - 2, 'r') + "\"\n"},
         "Browser bridge response is too large."},
        {"a line that does not end", {Act::Reply, std::string(3 * 1024 * 1024, 'r')}, "Browser bridge response is too large."},
        {"not JSON", {Act::Reply, "{\"ok\":tru}\n"}, "Invalid browser bridge response JSON: ", true},
        {"a blank line", {Act::Reply, " \r\n"}, "Invalid browser bridge response JSON: EOF while parsing a value", true},
        {"nested too deep", {Act::Reply, nested}, "Invalid browser bridge response JSON: recursion limit exceeded"},
        {"larger once written for Chrome", {Act::Reply, grows}, "Native host response exceeds Chrome's 1 MB limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScriptedDesktop> desktop;
        desktop.emplace(socket_path(), std::vector<ScriptedDesktop::Step>{c.step});
        ASSERT_TRUE(desktop->bound());
        std::vector<std::string> inputs = c.env;
        // The second message is never read.
        inputs.insert(inputs.end(), {"--frame", R"({"type":"tovalo.status"})", "--frame", R"({"type":"tovalo.status"})"});
        const auto run = send(inputs);
        const std::string failure = failure_of(run);
        if (c.prefix) EXPECT_TRUE(failure.starts_with(c.failure)) << run.output.substr(0, 2000);
        else EXPECT_EQ(failure, c.failure) << run.output.substr(0, 2000);
        expect_failure(run, failure);
        desktop.reset();
        std::filesystem::remove(socket_path());
    }
}

TEST_F(BridgeHostRelayTest, EachMessageTakesAConnectionOfItsOwnWithTheBridgeSecret) {
    ScriptedDesktop desktop(socket_path(), {{Act::Reply, "{\"n\":1}\n"}, {Act::Reply, "{\"n\":2}\n"},
                                           {Act::Reply, "{\"n\":3}\n"}});
    ASSERT_TRUE(desktop.bound());
    const auto run = send({"--frame", R"({"type":"tovalo.next","bridgeSecret":"forged by the extension"})", "--frame",
                           R"({"z":{"y":1,"x":[true,null]},"type":"tovalo.status"})", "--frame",
                           R"({"type":"tovalo.result","bridgeSecret":null})"});
    EXPECT_EQ(run.frames, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"})) << run.output;
    EXPECT_TRUE(run.stderr_lines.empty()) << run.output;
    EXPECT_EQ(run.exit, "exit 0");

    const std::string secret_text = secret();
    const auto connections = desktop.connections();
    ASSERT_EQ(connections.size(), 3u);
    const std::vector<std::string> expected = {
        fmt::format(R"({{"bridgeSecret":"{}","type":"tovalo.next"}})", secret_text) + "\n",
        fmt::format(R"({{"bridgeSecret":"{}","type":"tovalo.status","z":{{"x":[true,null],"y":1}}}})", secret_text) + "\n",
        fmt::format(R"({{"bridgeSecret":"{}","type":"tovalo.result"}})", secret_text) + "\n",
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connections[i].request, expected[i]);
        EXPECT_TRUE(connections[i].closed_by_host);
    }
}

// The frame limit and the request limit: a frame of exactly 64 MiB is read,
// and a message that exceeds 64 MiB once the secret is in it reaches no
// desktop. A suite of its own: its megabytes take seconds.
class BridgeHostLimitsTest : public BridgeHostRelayTest {};

TEST_F(BridgeHostLimitsTest, AFrameMayFillItsLimitButTheRequestMayNotExceedIts) {
    constexpr std::size_t kFrameLimit = 64 * 1024 * 1024;
    ScriptedDesktop desktop(socket_path(), {{Act::Reply, "{\"ok\":true}\n"}});
    ASSERT_TRUE(desktop.bound());

    std::string padded = R"({"type":"tovalo.status"})";
    padded.resize(kFrameLimit, ' ');
    auto run = send({"--input", input_file(frame(padded))});
    EXPECT_EQ(run.frames, std::vector<std::string>{R"({"ok":true})"}) << run.output.substr(0, 2000);
    EXPECT_EQ(run.exit, "exit 0");

    // Written out rather than dumped: serialising 64 MiB in the unoptimised test takes long.
    const std::string open = R"({"pad":")";
    const std::string close = R"(","type":"tovalo.status"})";
    const std::string big = open + std::string(kFrameLimit - open.size() - close.size(), 'p') + close;
    ASSERT_EQ(big.size(), kFrameLimit);
    run = send({"--input", input_file(frame(big))});
    expect_failure(run, "Browser bridge IPC request is too large.");

    const auto connections = desktop.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].request, fmt::format(R"({{"bridgeSecret":"{}","type":"tovalo.status"}})", secret()) + "\n");
    EXPECT_EQ(connections[1].request, "") << "nothing of the oversized request was written";
}

TEST_F(BridgeHostRelayTest, ACommandQueuedByTheDesktopReachesTheExtensionAndItsResultComesBack) {
    namespace bridge_ns = services::browser;
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 2s);
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
    ASSERT_TRUE(server) << server.error().to_string();

    auto args = harness_args();
    // The extension's own "bridgeSecret" never reaches the desktop, which
    // would refuse it.
    args.insert(args.end(), {"--script", R"({"extract":{"success":true,"markdown":"# Page"}})", "--forge-secret",
                             "forged by the extension"});
    auto harness = start_harness(args);
    auto result = platform::async::block_on(rt, bridge->submit_command("extract", json{{"url", "https://example.com"}}, 60s),
                                            tovalo::testing::kHangGuard);
    ASSERT_TRUE(result);
    const auto run = finish(harness);
    ASSERT_TRUE(*result) << result->error().to_string() << "\n" << run.output.substr(0, 4000);
    EXPECT_EQ(**result, json({{"success", true}, {"markdown", "# Page"}}));
    EXPECT_EQ(run.commands, std::vector<std::string>{"extract"});
    EXPECT_EQ(run.harness_status, 0) << run.output.substr(0, 4000);
    EXPECT_TRUE(run.stderr_lines.empty()) << run.output.substr(0, 4000);
    EXPECT_EQ(run.exit, "exit 0");
    // The result's acknowledgement came back through the host as well.
    EXPECT_NE(run.output.find(R"("accepted":true)"), std::string::npos) << run.output.substr(0, 4000);

    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

// When the extension reloads, Chrome closes the old host's pipes at once and
// ends the process only seconds later. The host ends its poll and itself as
// soon as its input ends, and a command queued right after the close (while
// the old host may still be noticing it) or once the old host has ended goes
// to the next host's poll instead of into a reply Chrome cannot get.
TEST_F(BridgeHostRelayTest, AHostWhoseInputEndsDuringAPollEndsAtOnceAndTheNextHostGetsTheCommand) {
    namespace bridge_ns = services::browser;
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    // The poll outlasts the harness's wait for the old host's end many times.
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 120s);
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
    ASSERT_TRUE(server) << server.error().to_string();
    for (const bool queued_with_the_close : {false, true}) {
        SCOPED_TRACE(queued_with_the_close ? "queued right after the close" : "queued once the old host ended");
        const std::string label = queued_with_the_close ? "reloaded-at-once" : "reloaded";
        auto args = harness_args();
        args.insert(args.end(), {"--mode", "reload", "--exit-within", "10000", "--frame",
                                 json{{"type", "tovalo.next"}, {"client", label}}.dump()});
        auto old_host = start_harness(args, true);
        ASSERT_TRUE(tovalo::testing::eventually(
            [&] { return tovalo::testing::run(rt, bridge->status())["lastClientLabel"] == label; }))
            << old_host.output();
        old_host.close_input();
        std::optional<tovalo::testing::PendingTask<Result<json>>> submitted;
        const auto submit = [&] { submitted.emplace(rt, bridge->submit_command("extract", json{{"tab", 1}}, 60s)); };
        // Once both pipes are closed: a frame written before that could be left
        // unread in a pipe Chrome closes, which no host can see.
        if (queued_with_the_close) {
            ASSERT_TRUE(old_host.wait_for_output("closed\n", tovalo::testing::kHangGuard)) << old_host.output();
            submit();
        }
        const auto old_run = finish(old_host);
        EXPECT_EQ(old_run.output.find("still-running"), std::string::npos) << old_run.output.substr(0, 4000);
        EXPECT_EQ(old_run.exit, "exit 0") << old_run.output.substr(0, 4000);
        EXPECT_TRUE(old_run.frames.empty()) << old_run.output.substr(0, 4000);
        EXPECT_TRUE(old_run.stderr_lines.empty()) << old_run.output.substr(0, 4000);
        if (!queued_with_the_close) submit();
        expect_the_next_host_answers(*submitted);
    }
    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

// A host whose Chrome no longer reads its output (its input still open)
// does not take the command offered to it: the desktop takes the command
// back, and the next host's poll gets it.
TEST_F(BridgeHostRelayTest, ACommandTheHostCouldNotHandToChromeGoesToTheNextHost) {
    namespace bridge_ns = services::browser;
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 120s);
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
    ASSERT_TRUE(server) << server.error().to_string();
    auto args = harness_args();
    args.insert(args.end(), {"--mode", "reload", "--close", "output", "--frame",
                             json{{"type", "tovalo.next"}, {"client", "output-closed"}}.dump()});
    auto old_host = start_harness(args, true);
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return tovalo::testing::run(rt, bridge->status())["lastClientLabel"] == "output-closed"; }))
        << old_host.output();
    old_host.close_input();
    ASSERT_TRUE(old_host.wait_for_output("closed\n", tovalo::testing::kHangGuard)) << old_host.output();
    tovalo::testing::PendingTask<Result<json>> submitted(rt, bridge->submit_command("extract", json{{"tab", 1}}, 60s));
    const auto old_run = finish(old_host);
    EXPECT_EQ(old_run.stderr_lines, std::vector<std::string>{"Tovalo browser native host failed: Failed to write Chrome "
                                                             "native messaging response: Broken pipe"})
        << old_run.output.substr(0, 4000);
    EXPECT_EQ(old_run.output.find("still-running"), std::string::npos) << old_run.output.substr(0, 4000);
    expect_the_next_host_answers(submitted);
    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

namespace {

// The host's pid, as the harness says it first.
pid_t host_pid_of(const tovalo::testing::FakeExtensionClient& harness) {
    if (!harness.wait_for_output("host-pid ", tovalo::testing::kHangGuard)) return -1;
    const std::string output = harness.output();
    return static_cast<pid_t>(std::stol(output.substr(output.find("host-pid ") + 9)));
}

// The process is stopped (state "T" in /proc/<pid>/stat).
bool is_stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto after_name = stat.rfind(") ");
    return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T';
}

std::size_t frames_naming(const std::vector<std::string>& frames, const std::string& id) {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [&](const std::string& f) { return f.find(id) != std::string::npos; }));
}

// The id of the first command frame Chrome got, or empty.
std::string first_command_id(const std::vector<std::string>& frames) {
    for (const auto& frame : frames) {
        const json value = json::parse(frame, nullptr, false);
        if (value.is_object() && value.contains("command") && value["command"].is_object())
            return value["command"].value("id", "");
    }
    return {};
}

} // namespace

// A host stopped while its poll waits (a laptop's load, a debugger) reads
// the command's offer long after the desktop's wait for its take ran out and
// the command went back to the queue. It passes on the poll's answer without
// the command, and the command reaches Chrome once, on the next poll. The
// extension polls again while the command runs (its result is posted after
// the next poll's answer): a copy of the command left in the queue beside one
// written to the late host would reach Chrome on that poll, before the result
// takes it off. A second command queued behind it ends that poll.
TEST_F(BridgeHostRelayTest, AHostStoppedPastTheWaitForItsTakeHandsChromeTheCommandOnce) {
    namespace bridge_ns = services::browser;
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 120s);
    // The desktop's wait for a take, 10 s in the program, is 1 s here.
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(
                socket_path(), bridge, [] {}, bridge_ns::socket_server::ServerTimings{5s, 1000ms}));
    ASSERT_TRUE(server) << server.error().to_string();
    const auto status = [&] { return tovalo::testing::run(rt, bridge->status()); };

    auto args = harness_args();
    args.insert(args.end(), {"--script", R"({"tabs":{"success":true,"tabs":[]},"extract":{"success":true}})",
                             "--commands", "2", "--hold-results"});
    auto harness = start_harness(args);
    const pid_t host = host_pid_of(harness);
    ASSERT_GT(host, 0) << harness.output();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !status()["lastClientSeenAt"].is_null(); }))
        << harness.output();
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return is_stopped(host); }));

    tovalo::testing::PendingTask<Result<json>> submitted(rt, bridge->submit_command("tabs", json::object(), 60s));
    // Taken by the stopped host's poll, then back in the queue once the wait ran out.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto now = status();
            return now["inFlightCommandCount"] == 1 && now["pendingCommandCount"] == 0;
        }));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return status()["pendingCommandCount"] == 1; }));
    tovalo::testing::PendingTask<Result<json>> behind(rt, bridge->submit_command("extract", json::object(), 60s));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return status()["pendingCommandCount"] == 2; }));
    ASSERT_EQ(::kill(host, SIGCONT), 0);

    ASSERT_TRUE(submitted.done_within(tovalo::testing::kHangGuard)) << harness.output().substr(0, 4000);
    ASSERT_TRUE(behind.done_within(tovalo::testing::kHangGuard)) << harness.output().substr(0, 4000);
    const auto result = submitted.get();
    const auto behind_result = behind.get();
    const auto run = finish(harness);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string() << "\n" << run.output.substr(0, 4000);
    EXPECT_EQ(**result, json({{"success", true}, {"tabs", json::array()}}));
    EXPECT_EQ(run.commands, (std::vector<std::string>{"tabs", "extract"})) << run.output.substr(0, 4000);
    const std::string id = first_command_id(run.frames);
    ASSERT_FALSE(id.empty()) << run.output.substr(0, 4000);
    EXPECT_EQ(frames_naming(run.frames, id), 1u) << run.output.substr(0, 4000);
    ASSERT_TRUE(behind_result.has_value());
    ASSERT_TRUE(behind_result->has_value()) << behind_result->error().to_string() << "\n" << run.output.substr(0, 4000);
    EXPECT_EQ(**behind_result, json({{"success", true}}));
    EXPECT_EQ(run.exit, "exit 0") << run.output.substr(0, 4000);
    // No copy is left for another poll.
    EXPECT_EQ(status()["pendingCommandCount"], 0);
    EXPECT_EQ(status()["inFlightCommandCount"], 0);
    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

// A host killed in the middle of a command's hand-over. Before its take the
// command was never in Chrome; nor was it after the take while the reply was
// still unread in the host's socket, or still being written (a reply larger
// than the socket's buffers): the next host gets it and the caller its
// result. Once Chrome has the frame and before the host has said so, the
// desktop cannot know whether Chrome got it: the command is not sent again,
// and the caller is told that it may have run.
TEST_F(BridgeHostRelayTest, AHostKilledDuringAHandOverNeverMakesACommandRunTwice) {
    namespace bridge_ns = services::browser;
    struct Case {
        std::string label;
        std::string stop;       // where the host stops, to be killed there
        std::size_t pad;        // bytes the command carries
        std::string logged;     // what the desktop logs of the host's end, {} the command id
        bool chrome_had_it;
    };
    const std::vector<Case> cases = {
        {"before its take", "before-take", 16, "did not take command '{}' (", false},
        {"with the reply unread", "reply-unread", 16,
         "took command '{}' and did not get its reply whole (its connection was reset with the reply unread); it "
         "goes to the next poll.",
         false},
        {"while the reply was written", "reply-unread", 900 * 1024,
         "took command '{}' and did not get its reply whole (Network error: Failed to write browser bridge IPC "
         "response: ",
         false},
        {"before saying Chrome has it", "before-delivered", 16,
         "took command '{}' and ended without saying that Chrome has it (", true},
    };
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    // Idle polls end soon, so that a host finds out within seconds that nothing is queued.
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 2s);
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
    ASSERT_TRUE(server) << server.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)platform::log::capture_drain();
        auto args = harness_args();
        args.insert(args.end(), {"--script", R"({"extract":{"success":true}})", "--env",
                                 std::string(kTestStopEnv) + "=" + c.stop});
        auto killed_host = start_harness(args);
        const pid_t host = host_pid_of(killed_host);
        ASSERT_GT(host, 0) << killed_host.output();
        // A caller told that the command may have run waits no longer than needed.
        const auto caller_wait = c.chrome_had_it ? 8s : 60s;
        tovalo::testing::PendingTask<Result<json>> submitted(
            rt, bridge->submit_command("extract", json{{"tab", 1}, {"pad", std::string(c.pad, 'p')}}, caller_wait));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return is_stopped(host); })) << killed_host.output();
        ASSERT_EQ(::kill(host, SIGKILL), 0);
        const auto killed_run = finish(killed_host);
        EXPECT_EQ(killed_run.exit, "signal 9") << killed_run.output.substr(0, 4000);

        auto next_args = harness_args();
        next_args.insert(next_args.end(), {"--script", R"({"extract":{"success":true}})", "--polls", "2"});
        auto next_host = start_harness(next_args);
        ASSERT_TRUE(submitted.done_within(tovalo::testing::kHangGuard)) << next_host.output().substr(0, 4000);
        const auto result = submitted.get();
        const auto next_run = finish(next_host);
        ASSERT_TRUE(result.has_value());
        std::string id;
        if (!c.chrome_had_it) {
            EXPECT_TRUE(killed_run.commands.empty()) << killed_run.output.substr(0, 4000);
            EXPECT_EQ(next_run.commands, std::vector<std::string>{"extract"}) << next_run.output.substr(0, 4000);
            ASSERT_TRUE(result->has_value()) << result->error().to_string() << "\n" << next_run.output.substr(0, 4000);
            EXPECT_EQ(**result, json({{"success", true}}));
            id = first_command_id(next_run.frames);
        } else {
            EXPECT_EQ(killed_run.commands, std::vector<std::string>{"extract"}) << killed_run.output.substr(0, 4000);
            id = first_command_id(killed_run.frames);
            EXPECT_EQ(frames_naming(killed_run.frames, id), 1u) << killed_run.output.substr(0, 4000);
            EXPECT_TRUE(next_run.commands.empty()) << next_run.output.substr(0, 4000);
            ASSERT_FALSE(result->has_value());
            EXPECT_TRUE(result->error().to_string().starts_with(
                "External service error: Browser extension took command '" + id +
                "' but its result did not come back within 8 seconds; the command may have run. Check the browser "
                "before trying again."))
                << result->error().to_string();
        }
        ASSERT_FALSE(id.empty());
        EXPECT_NE(platform::log::capture_peek().find(fmt::format(fmt::runtime(c.logged), id)), std::string::npos)
            << platform::log::capture_peek().substr(0, 4000);
        EXPECT_EQ(tovalo::testing::run(rt, bridge->status())["pendingCommandCount"], 0);
    }
    (void)platform::log::capture_take();
    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

// The bridge stops (as the exit or the setting stops it: the queue first,
// then the socket) while a caller waits for a command that a host holds,
// stopped. Before the host's take the command was never in Chrome, and the
// caller is told that the channel closed; once the host took it and Chrome
// has the frame, the caller is told that it may have run.
TEST_F(BridgeHostRelayTest, ACommandTakenWhenTheBridgeStopsIsAnsweredAsOneThatMayHaveRun) {
    namespace bridge_ns = services::browser;
    struct Case {
        std::string label;
        std::string stop; // where the host stops
        bool chrome_had_it;
    };
    const std::vector<Case> cases = {
        {"before its take", "before-take", false},
        {"before saying Chrome has it", "before-delivered", true},
    };
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 2s);
        auto server = tovalo::testing::run(
            rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
        ASSERT_TRUE(server) << server.error().to_string();
        auto args = harness_args();
        args.insert(args.end(), {"--script", R"({"extract":{"success":true}})", "--env",
                                 std::string(kTestStopEnv) + "=" + c.stop});
        auto held_host = start_harness(args);
        const pid_t host = host_pid_of(held_host);
        ASSERT_GT(host, 0) << held_host.output();
        tovalo::testing::PendingTask<Result<json>> submitted(rt, bridge->submit_command("extract", json{{"tab", 1}}, 60s));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return is_stopped(host); })) << held_host.output();

        tovalo::testing::run(rt, bridge->shutdown());
        ASSERT_TRUE(submitted.done_within(tovalo::testing::kHangGuard));
        ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
        ASSERT_EQ(::kill(host, SIGKILL), 0);
        const auto run = finish(held_host);
        const auto result = submitted.get();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        if (c.chrome_had_it) {
            EXPECT_EQ(run.commands, std::vector<std::string>{"extract"}) << run.output.substr(0, 4000);
            const std::string id = first_command_id(run.frames);
            ASSERT_FALSE(id.empty()) << run.output.substr(0, 4000);
            EXPECT_TRUE(result->error().to_string().starts_with(
                "External service error: Browser extension took command '" + id +
                "' but its result did not come back before the browser bridge stopped; the command may have run. "
                "Check the browser before trying again."))
                << result->error().to_string();
        } else {
            EXPECT_TRUE(run.commands.empty()) << run.output.substr(0, 4000);
            EXPECT_EQ(result->error().to_string(), "External service error: Browser extension command channel closed.");
        }
    }
}

// A command's reply whose write stops at a given byte, the host reading on:
// the desktop counts the reply as the host's only with its line feed, and so
// does the host. Cut before it, even only by the line feed, the reply reaches
// Chrome in no part, and the command goes to the next poll and runs once
// there; written up to its line feed, it runs in that host and is never put
// back.
TEST_F(BridgeHostRelayTest, ACommandsReplyCountsOnBothSidesOnlyWithItsLineFeed) {
    namespace bridge_ns = services::browser;
    struct Case {
        std::string label;
        std::size_t short_by;  // bytes of the reply line left unwritten
        std::string logged;    // what the desktop logs, {} the command id
    };
    const std::vector<Case> cases = {
        {"one byte before the line feed", 2, "took command '{}' and did not get its reply whole (Network error: Failed "
                                             "to write browser bridge IPC response: Broken pipe); it goes to the next "
                                             "poll."},
        {"exactly before the line feed", 1, "took command '{}' and did not get its reply whole (Network error: Failed "
                                            "to write browser bridge IPC response: Broken pipe); it goes to the next "
                                            "poll."},
        {"after the line feed", 0, ""},
    };
    auto& rt = platform::async::Runtime::global();
    std::filesystem::create_directories(bridge_dir());
    auto bridge = bridge_ns::command_queue::BrowserBridge::create(nullptr, 2s);
    auto server = tovalo::testing::run(
        rt, bridge_ns::socket_server::start_browser_bridge_server_at(socket_path(), bridge, [] {}));
    ASSERT_TRUE(server) << server.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)platform::log::capture_drain();
        // Only the first command reply is cut: the next host's is written whole.
        std::atomic<int> replies = 0;
        bridge_ns::socket_server::ScopedReplyWriteCutForTests cut([&](std::size_t size) {
            return replies++ == 0 ? size - c.short_by : size;
        });
        const bool chrome_had_it = c.short_by == 0;
        auto args = harness_args();
        args.insert(args.end(), {"--script", R"({"extract":{"success":true}})"});
        auto cut_host = start_harness(args);
        ASSERT_GT(host_pid_of(cut_host), 0) << cut_host.output();
        tovalo::testing::PendingTask<Result<json>> submitted(
            rt, bridge->submit_command("extract", json{{"tab", 1}, {"pad", std::string(512, 'p')}}, 60s));
        const auto cut_run = finish(cut_host);
        EXPECT_EQ(cut_run.exit, "exit 0") << cut_run.output.substr(0, 4000);

        auto next_args = harness_args();
        next_args.insert(next_args.end(), {"--script", R"({"extract":{"success":true}})", "--polls", "2"});
        auto next_host = start_harness(next_args);
        ASSERT_TRUE(submitted.done_within(tovalo::testing::kHangGuard)) << next_host.output().substr(0, 4000);
        const auto result = submitted.get();
        const auto next_run = finish(next_host);
        EXPECT_EQ(replies.load(), chrome_had_it ? 1 : 2);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << result->error().to_string() << "\n" << next_run.output.substr(0, 4000);
        EXPECT_EQ(**result, json({{"success", true}}));
        if (chrome_had_it) {
            EXPECT_EQ(cut_run.commands, std::vector<std::string>{"extract"}) << cut_run.output.substr(0, 4000);
            EXPECT_TRUE(cut_run.stderr_lines.empty()) << cut_run.output.substr(0, 4000);
            EXPECT_TRUE(next_run.commands.empty()) << next_run.output.substr(0, 4000);
        } else {
            // Nothing of the command reached Chrome: the host ended as when
            // the desktop closes without a reply.
            EXPECT_TRUE(cut_run.commands.empty()) << cut_run.output.substr(0, 4000);
            EXPECT_EQ(cut_run.frames.back(), failure_frame("Tovalo desktop closed the browser bridge response."))
                << cut_run.output.substr(0, 4000);
            EXPECT_EQ(cut_run.stderr_lines, std::vector<std::string>{"Tovalo browser native host failed: Tovalo desktop "
                                                                     "closed the browser bridge response."})
                << cut_run.output.substr(0, 4000);
            EXPECT_EQ(next_run.commands, std::vector<std::string>{"extract"}) << next_run.output.substr(0, 4000);
            const std::string id = first_command_id(next_run.frames);
            ASSERT_FALSE(id.empty()) << next_run.output.substr(0, 4000);
            EXPECT_EQ(frames_naming(cut_run.frames, id), 0u) << cut_run.output.substr(0, 4000);
            EXPECT_NE(platform::log::capture_peek().find(fmt::format(fmt::runtime(c.logged), id)), std::string::npos)
                << platform::log::capture_peek().substr(0, 4000);
        }
        EXPECT_EQ(tovalo::testing::run(rt, bridge->status())["pendingCommandCount"], 0);
    }
    (void)platform::log::capture_take();
    ASSERT_TRUE(tovalo::testing::run(rt, (*server)->stop()));
    tovalo::testing::run(rt, bridge->shutdown());
}

// The desktop program installs the manifest from its own folder, where the
// build puts the host program.
TEST_F(BridgeHostRelayTest, TheManifestNamesTheHostBuiltBesideTheDesktopProgram) {
    const std::filesystem::path host = TOVALO_BRIDGE_HOST_PROGRAM;
    EXPECT_EQ(host.parent_path(), std::filesystem::path(TOVALO_PROGRAM_DIR));
    EXPECT_EQ(host.filename().string(), std::string(services::browser::bridge::kHostProgramName));

    tovalo::testing::FakeExtensionClient driver(TOVALO_MANIFEST_INSTALL_DRIVER, {}, root() / "install.out");
    ASSERT_EQ(driver.wait(kRunLimit), 0) << driver.output();
    const auto manifest_path = home() / ".config" / "google-chrome" / "NativeMessagingHosts" / "com.tovalo.browser_bridge.json";
    const json manifest = json::parse(read_text(manifest_path));
    EXPECT_EQ(manifest["name"], "com.tovalo.browser_bridge");
    EXPECT_EQ(manifest["type"], "stdio");
    EXPECT_EQ(manifest["path"], host.string());
    EXPECT_TRUE(std::filesystem::equivalent(manifest["path"].get<std::string>(), host));
}

// With XDG_CONFIG_HOME set, Chrome reads its hosts below it: the manifest is
// written there too, and the one in ~/.config stays for a Chrome started
// without it.
TEST_F(BridgeHostRelayTest, AMovedConfigurationFolderGetsTheManifestToo) {
    const auto moved = root() / "moved-config";
    tovalo::testing::ScopedEnv config("XDG_CONFIG_HOME", moved.c_str());
    tovalo::testing::FakeExtensionClient driver(TOVALO_MANIFEST_INSTALL_DRIVER, {}, root() / "install.out");
    ASSERT_EQ(driver.wait(kRunLimit), 0) << driver.output();
    const auto named = [](const std::filesystem::path& folder) {
        return json::parse(read_text(folder / "google-chrome" / "NativeMessagingHosts" / "com.tovalo.browser_bridge.json"));
    };
    EXPECT_EQ(named(moved), named(home() / ".config"));

    // Chrome finds the host through the moved folder, and the host relays.
    ScriptedDesktop desktop(socket_path(), {{Act::Reply, "{\"ok\":true}\n"}});
    ASSERT_TRUE(desktop.bound());
    auto args = harness_args();
    args[0] = "--config";
    args[1] = moved.string();
    args.insert(args.end(), {"--mode", "send", "--frame", R"({"type":"tovalo.status"})"});
    const auto run = run_harness(args);
    EXPECT_EQ(run.frames, std::vector<std::string>{R"({"ok":true})"}) << run.output.substr(0, 2000);
    EXPECT_EQ(run.exit, "exit 0") << run.output.substr(0, 2000);
}

} // namespace
} // namespace tovalo::browser_bridge_host
