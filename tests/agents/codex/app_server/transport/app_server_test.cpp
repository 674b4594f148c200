// The app-server child against the scripted fake: command line, environment,
// handshake, line transport, pid files and the stop.
#include "agents/codex/app_server/sidecar_tools.hpp"
#include "agents/codex/app_server/transport/line_splitter.hpp"
#include "agents/codex/app_server/transport/orphans.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/stderr.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/cpu_time.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <string_view>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::agents::codex::app_server::transport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using process::CodexAppServer;
using namespace std::chrono_literals;

// How long the test waits in real time for work that ends on its own. Generous:
// each wait returns as soon as the work ends, and a loaded machine runs the
// sanitized fake many times slower than an idle one.
constexpr auto kBound = std::chrono::seconds(120);

json all_extensions() {
    json names = json::array();
    for (auto name : process::required_protocol_extensions()) names.push_back(std::string(name));
    return names;
}

json bytes_of(std::string_view text) {
    json out = json::array();
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
    return out;
}

json initialize_rule(json result) {
    return {{"method", "initialize"}, {"actions", json::array({json{{"reply", std::move(result)}}})}};
}

class AppServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy, not a link: the orphan check reads the executable's own name.
        fs::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, bin_ / "codex-app-server");
        fs::copy_file("/bin/true", bin_ / "codex-code-mode-host");
    }

    void scenario(json rules, json on_start = json::array()) {
        std::ofstream(runtime_.storage_home / "fake-scenario.json")
            << json{{"rules", std::move(rules)}, {"on_start", std::move(on_start)}}.dump();
    }

    // The fake records a line when it reads it: wait until "initialized",
    // the last line of the start, is in.
    std::vector<json> records_after_start() {
        for (int i = 0; i < 200; ++i) {
            auto seen = records();
            for (const json& r : seen) {
                if (r["kind"] == "received" && r["message"].value("method", "") == "initialized") return seen;
            }
            std::this_thread::sleep_for(25ms);
        }
        return records();
    }

    std::vector<json> records() {
        std::vector<json> out;
        std::ifstream in(runtime_.storage_home / "fake-record.jsonl");
        for (std::string line; std::getline(in, line);) {
            // The fake may be writing its last line still: only whole lines count.
            if (in.eof()) break;
            out.push_back(json::parse(line));
        }
        return out;
    }

    Result<std::unique_ptr<CodexAppServer>> spawn(bool push_clock = false) {
        std::optional<ClockPusher> pusher;
        if (push_clock) pusher.emplace(clock_, 250ms);
        auto done = platform::async::block_on(rt_, CodexAppServer::spawn_with_runtime(runtime_, &rt_), kBound);
        if (!done) return Err(AppError::internal_error("the start did not end"));
        return std::move(*done);
    }

    void stop(std::unique_ptr<CodexAppServer> server) {
        pid_t pid = server->id();
        // The child keeps its input open, so it is killed once the grace passes.
        ClockPusher pusher(clock_, 250ms);
        auto done = platform::async::block_on(rt_, CodexAppServer::shutdown(std::move(server)), kBound);
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(testing::process_gone(pid, 5000ms));
    }

    template <class T>
    T run(platform::async::Task<T> task) {
        auto done = platform::async::block_on(rt_, std::move(task), kBound);
        // Ends the test as a failure rather than reading a value that is not there.
        if (!done) throw std::runtime_error("the task did not end");
        return std::move(*done);
    }

    testing::TempDir dir_;
    TestRuntime layout_{dir_.path()};
    const fs::path& bin_ = layout_.bin;
    auth::owned_runtime::AppOwnedCodexRuntime& runtime_ = layout_.runtime;
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt_{platform::async::Runtime::Options{2, 2, clock_}};
};

TEST_F(AppServerTest, StartsWithTheCommandLineAndEnvironmentOfItsRuntime) {
    scenario(json::array({initialize_rule({{"protocolExtensions", all_extensions()}})}));
    setenv("CODEX_CONFIG", "/elsewhere", 1);
    setenv("CODEX_DISABLE_SQLITE_LOGS", "1", 1);
    setenv("TOVALO_CODEX_APP_SERVER_RUST_LOG", "  info  ", 1);
    auto server = spawn();
    unsetenv("CODEX_CONFIG");
    unsetenv("CODEX_DISABLE_SQLITE_LOGS");
    unsetenv("TOVALO_CODEX_APP_SERVER_RUST_LOG");
    ASSERT_TRUE(server.has_value()) << server.error().to_string();

    auto seen = records_after_start();
    ASSERT_GE(seen.size(), 3u);
    const json& start = seen[0];
    const std::string home = runtime_.storage_home.string();
    json expected_argv = json::array({(bin_ / "codex-app-server").string(), "-c",
                                      "features.local_thread_store_compression=false", "-c",
                                      "features.background_paginated_rollout_migration=false", "-c",
                                      "features.multi_agent_v2.tool_namespace=\"tovalo\"", "--listen", "stdio://",
                                      "--session-source", "app-server", "-c", "sqlite_home=" + home,
                                      "--allowed-storage-root", home, "--auth-home", home});
    EXPECT_EQ(start["argv"], expected_argv);
    EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), runtime_.sidecar_cwd);
    const json& env = start["env"];
    EXPECT_EQ(env["CODEX_HOME"], home);
    EXPECT_EQ(env["CODEX_SQLITE_HOME"], home);
    EXPECT_FALSE(env.contains("CODEX_CONFIG"));
    EXPECT_FALSE(env.contains("CODEX_DISABLE_SQLITE_LOGS"));
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["RUST_LOG"], "info");
    // No rg anywhere: the inherited PATH is passed on untouched.
    EXPECT_EQ(env.value("PATH", ""), std::string(getenv("PATH")));

    // "initialize", then "initialized" without params.
    EXPECT_EQ(seen[1]["message"]["method"], "initialize");
    EXPECT_EQ(seen[1]["message"]["params"]["capabilities"]["experimentalApi"], true);
    EXPECT_EQ(seen[1]["message"]["params"]["clientInfo"]["name"], "tovalo");
    EXPECT_EQ(seen[2]["message"], json({{"method", "initialized"}}));

    fs::path pid_file = runtime_.storage_profile_root / "app-server.pid";
    EXPECT_EQ(orphans::read_pid(pid_file), (*server)->id());
    stop(std::move(*server));
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(AppServerTest, MissingExtensionsFailTheStartNamingThemInOrder) {
    scenario(json::array({initialize_rule({{"userAgent", "x"}})}));
    auto server = spawn(true);
    ASSERT_FALSE(server.has_value());
    std::string names;
    for (auto name : process::required_protocol_extensions()) names += (names.empty() ? "" : ", ") + std::string(name);
    EXPECT_EQ(server.error().to_string(),
              "External service error: Bundled codex app-server is incompatible with this Tovalo build; missing "
              "protocol extensions: " + names + ". Reinstall the matching Tovalo build.");
    // The child was stopped before the error came back.
    auto seen = records();
    EXPECT_TRUE(testing::process_gone(seen[0]["pid"].get<pid_t>(), 5000ms));
}

TEST_F(AppServerTest, ServerRequestsDuringTheHandshakeAreAnsweredAndNotificationsKept) {
    json extensions = all_extensions();
    scenario(json::array({
        {{"method", "initialize"},
         {"actions", json::array({
                         json{{"request", "item/tool/call"}, {"id", 7}},
                         json{{"request", "item/fileChange/requestApproval"}, {"id", "a"}},
                         json{{"request", "item/permissions/requestApproval"}, {"id", 3.5}},
                         json{{"notify", "turn/completed"},
                              {"params", {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", "completed"}}}}}},
                         // A string id and a float id never match the request.
                         json{{"raw", "{\"id\":\"1\",\"result\":{}}"}},
                         json{{"reply", {{"protocolExtensions", extensions}}}},
                     })}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    std::vector<json> answers;
    for (const json& r : records_after_start()) {
        if (r["kind"] == "received" && r["message"].contains("id") && !r["message"].contains("method")) {
            answers.push_back(r["message"]);
        }
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["id"], 7);
    EXPECT_EQ(answers[0]["error"]["code"], -32601);
    EXPECT_EQ(answers[0]["error"]["message"], "Tovalo desktop does not handle app-server request 'item/tool/call'");
    EXPECT_EQ(answers[1], json({{"id", "a"}, {"result", {{"decision", "decline"}}}}));
    EXPECT_EQ(answers[2], json({{"id", 3.5}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
    auto pending = (*server)->take_pending_notifications();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["method"], "turn/completed");
    stop(std::move(*server));
}

TEST_F(AppServerTest, ReadsSkipNoiseAndReportTheEndWithTheStderrTail) {
    scenario(json::array({
        initialize_rule({{"protocolExtensions", all_extensions()}}),
        {{"method", "go"},
         {"actions", json::array({
                         json{{"raw", ""}},
                         json{{"raw", "plain words"}},
                         json{{"raw_bytes", bytes_of("   {\"method\":\"a\",\"params\":{\"text\":\"\xff\"}}   ")}},
                         json{{"stderr", "boom"}},
                         json{{"raw", "{not json"}},
                         json{{"raw", std::string(200, '[') + std::string(200, ']')}},
                         json{{"raw", R"({"method":"b","params":{"n":1,"n":2}})"}},
                         json{{"partial", "{\"method\":\"cut"}},
                     })}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    CodexAppServer& s = **server;
    ASSERT_TRUE(run(s.notify("go", json())));
    auto first = run(s.read_message());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ((*first)["params"]["text"], "\xEF\xBF\xBD");
    auto bad = run(s.read_message());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().detail().starts_with("Failed to parse codex app-server message: ")) << bad.error().detail();
    // Nesting beyond the reader's bound is refused, not walked; a repeated
    // member keeps its last value.
    auto deep = run(s.read_message());
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().detail(), "Failed to parse codex app-server message: recursion limit exceeded");
    auto repeated = run(s.read_message());
    ASSERT_TRUE(repeated.has_value()) << repeated.error().to_string();
    EXPECT_EQ((*repeated)["params"]["n"], 2);
    auto end = run(s.read_message());
    ASSERT_FALSE(end.has_value());
    // The child's last error lines are in the report, though it closed its
    // output before the drain had read them.
    EXPECT_EQ(end.error().detail(), "codex app-server closed stdout; stderr tail:\nboom");
    auto again = run(s.read_message());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().detail().starts_with("codex app-server closed stdout"));
    stop(std::move(*server));
}

TEST_F(AppServerTest, ARequestToAServerThatStoppedReadingReportsHowItsOutputEnded) {
    scenario(json::array({
        initialize_rule({{"protocolExtensions", all_extensions()}}),
        {{"method", "leave"},
         {"actions", json::array({json{{"close_stdin", true}}, json{{"stderr", "fatal: the profile is gone"}},
                                  json{{"sleep_ms", 200}}, json{{"exit", 2}}})}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    CodexAppServer& s = **server;
    ASSERT_TRUE(run(s.notify("leave", json())));
    // The next write breaks the pipe: the fake has let go of its input but still runs.
    const auto input = fs::path("/proc") / std::to_string(s.id()) / "fd" / "0";
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(input); }));

    auto answer = run(s.request("thread/read", json::object()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().detail(), "codex app-server closed stdout; stderr tail:\nfatal: the profile is gone");
    stop(std::move(*server));
}

TEST_F(AppServerTest, AnOverlongLineFailsItsReadAndTheNextMessageIsReadWhole) {
    scenario(json::array({
        initialize_rule({{"protocolExtensions", all_extensions()}}),
        {{"method", "go"},
         {"actions", json::array({
                         json{{"filler", process::kStdoutLineBytes + 1}},
                         json{{"raw", ""}},
                         json{{"notify", "after"}},
                     })}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    CodexAppServer& s = **server;
    ASSERT_TRUE(run(s.notify("go", json())));
    auto overlong = run(s.read_message());
    ASSERT_FALSE(overlong.has_value());
    EXPECT_EQ(overlong.error().detail(), "codex app-server sent a message longer than 67108864 bytes");
    auto next = run(s.read_message());
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ((*next)["method"], "after");
    stop(std::move(*server));
}

TEST_F(AppServerTest, AReadCancelledMidLineLosesNothing) {
    scenario(json::array({
        initialize_rule({{"protocolExtensions", all_extensions()}}),
        {{"method", "first"}, {"actions", json::array({json{{"chunk", "{\"method\":\"who"}}})}},
        {{"method", "second"}, {"actions", json::array({json{{"chunk", "le\"}\n"}}})}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    CodexAppServer& s = **server;
    ASSERT_TRUE(run(s.notify("first", json())));
    // Half a line arrives, then the limit passes and cancels the read.
    auto bounded = [](CodexAppServer& srv) -> platform::async::Task<bool> {
        auto r = co_await platform::async::timeout(1s, srv.read_message());
        co_return r.has_value();
    };
    {
        ClockPusher pusher(clock_, 250ms);
        EXPECT_FALSE(run(bounded(s)));
    }
    ASSERT_TRUE(run(s.notify("second", json())));
    auto whole = run(s.read_message());
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ((*whole)["method"], "whole");

    // The queue of early notifications keeps every terminal one.
    json delta = {{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "t"}, {"turnId", "u"}}}};
    json done = {{"method", "turn/completed"}, {"params", {{"threadId", "t"}, {"turn", {{"id", "u"}}}}}};
    json first_delta = delta;
    first_delta["params"]["n"] = 0;
    s.push_pending_notification(first_delta);
    for (int i = 1; i < 4096; ++i) s.push_pending_notification(delta);
    json newest = delta;
    newest["params"]["n"] = 4096;
    s.push_pending_notification(newest);
    auto queued = s.take_pending_notifications();
    ASSERT_EQ(queued.size(), 4096u);
    EXPECT_EQ(queued.front(), delta);
    EXPECT_EQ(queued.back(), newest);
    for (int i = 0; i < 4096; ++i) s.push_pending_notification(done);
    s.push_pending_notification(delta);
    EXPECT_EQ(s.pending_notification_count(), 4096u);
    s.push_pending_notification(done);
    EXPECT_EQ(s.pending_notification_count(), 4097u);
    stop(std::move(*server));
}

// A line of many megabytes reaches the reader in 8 KiB reads and is joined
// whole; the message after it is read next. How its cost grows with its
// length is the splitter's own test.
TEST_F(AppServerTest, ALineOfManyMegabytesIsJoinedAcrossReads) {
    constexpr int kChunks = 64;
    const std::string chunk(64 * 1024, 'x');
    scenario(json::array({
        initialize_rule({{"protocolExtensions", all_extensions()}}),
        {{"method", "go"},
         {"actions", json::array({
                         json{{"chunk", "{\"method\":\"long\",\"params\":\""}},
                         json{{"repeat", kChunks}, {"actions", json::array({json{{"chunk", chunk}}})}},
                         json{{"raw", "\"}"}},
                         json{{"raw", "{\"method\":\"after\"}"}},
                     })}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    CodexAppServer& s = **server;
    ASSERT_TRUE(run(s.notify("go", json())));
    auto long_one = run(s.read_message());
    ASSERT_TRUE(long_one.has_value()) << long_one.error().to_string();
    EXPECT_EQ((*long_one)["method"], "long");
    EXPECT_EQ((*long_one)["params"].get_ref<const std::string&>().size(), kChunks * chunk.size());
    auto after = run(s.read_message());
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ((*after)["method"], "after");
    stop(std::move(*server));
}

// Terminal notifications are never evicted, so a queue full of them used to
// parse every entry again on each push: 12,000 before the answer took minutes
// and ran past the handshake's limit. The parsed kind is kept with each entry.
// Judged on how this process's CPU time (the reading and queueing are ours,
// the fake's writing is not) grows with the flood: four times the flood costs
// about four times as much, where parsing the queue on each push cost sixteen.
// Neither a busy machine nor the sanitizers' overhead changes that ratio much.
TEST_F(AppServerTest, AFloodOfTerminalNotificationsBeforeTheAnswerKeepsTheHandshakeQuick) {
    const auto handshake_cost = [this](int flood) {
        scenario(json::array({
            {{"method", "initialize"},
             {"actions", json::array({
                             json{{"notify", "turn/completed"},
                                  {"params", {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", "completed"}}}}},
                                  {"times", flood}},
                             json{{"reply", {{"protocolExtensions", all_extensions()}}}},
                         })}},
        }));
        const auto started = testing::process_cpu_time();
        auto server = spawn();
        const auto took = testing::process_cpu_time() - started;
        EXPECT_TRUE(server.has_value()) << server.error().to_string();
        if (server) {
            EXPECT_EQ((*server)->pending_notification_count(), static_cast<std::size_t>(flood));
            stop(std::move(*server));
        }
        return took;
    };
    // Small enough floods that the start stays well inside the fixture's wait
    // on a busy machine; parsing the queue again on each push shows at once.
    const auto quarter = handshake_cost(750);
    const auto full = handshake_cost(3000);
    EXPECT_LT(full.count(), quarter.count() * 8) << "750: " << quarter.count() << " ns, 3,000: " << full.count()
                                                 << " ns";
}

TEST_F(AppServerTest, ShutdownKillsAChildThatOutstaysItsGrace) {
    scenario(json::array({
        {{"method", "initialize"},
         {"actions", json::array({json{{"ignore_sigterm", true}},
                                  json{{"reply", {{"protocolExtensions", all_extensions()}}}}})}},
    }));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    pid_t pid = (*server)->id();
    ClockPusher pusher(clock_, 250ms);
    auto done = platform::async::block_on(rt_, CodexAppServer::shutdown(std::move(*server)), kBound);
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(testing::process_gone(pid, 5000ms));
}

TEST_F(AppServerTest, AChildThatEndsWithinItsGraceIsNotKilled) {
    scenario(json::array({initialize_rule({{"protocolExtensions", all_extensions()}}),
                          {{"method", "initialized"},
                           {"actions", json::array({json{{"sleep_ms", 200}}, json{{"exit", 0}}})}}}));
    auto server = spawn();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    records_after_start();
    // The manual clock stands still: the grace never runs out, so the stop
    // can only end through the child's own exit.
    auto done = platform::async::block_on(rt_, CodexAppServer::shutdown(std::move(*server)), kBound);
    EXPECT_TRUE(done.has_value());
}

// Splitting the streams into lines: any cut of the bytes gives the same
// lines, a capped line keeps its start, and one long line costs time linear
// in its length.
std::vector<std::string> split_lines(std::string_view input, std::size_t piece, std::size_t limit, std::string& unfinished) {
    lines::LineSplitter splitter(limit);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        splitter.append(input.substr(at, piece));
        while (std::optional<std::string> line = splitter.next_line()) out.push_back(std::move(*line));
    }
    unfinished = splitter.take_unfinished();
    return out;
}

TEST(LineSplitter, EveryCutOfTheBytesGivesTheSameLines) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::vector<std::string> lines;
        std::string unfinished;
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::vector<Case> cases = {
        {"", kNone, {}, ""},
        {"\n\n", kNone, {"", ""}, ""},
        {"one\ntwo\nthr", kNone, {"one", "two"}, "thr"},
        {"a\r\nb\n", kNone, {"a\r", "b"}, ""},
        // A capped line keeps its first bytes; the next line is whole.
        {"abcdefgh\nxy\nabcd", 4, {"abcd", "xy"}, "abcd"},
        {"abcd\n", 4, {"abcd"}, ""},
        {"\nabcdefgh", 3, {""}, "abc"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
            std::string unfinished;
            EXPECT_EQ(split_lines(c.input, piece, c.limit, unfinished), c.lines) << c.input << " in pieces of " << piece;
            EXPECT_EQ(unfinished, c.unfinished) << c.input << " in pieces of " << piece;
        }
    }
}

// 64 MiB without a line feed, in the app-server reader's 8 KiB reads, looked
// for a line after each read. Searching the whole line after every read
// scans 256 GiB here (minutes of CPU); once per byte it is 64 MiB. Judged on
// the thread's CPU time, which a busy machine does not stretch.
TEST(LineSplitter, OneLongLineCostsTimeLinearInItsLength) {
    const std::string read(8192, 'x');
    constexpr std::size_t kReads = 8192;
    for (std::size_t limit : {static_cast<std::size_t>(-1), std::size_t{4096}}) {
        lines::LineSplitter splitter(limit);
        const auto started = testing::thread_cpu_time();
        std::size_t most_held = 0;
        for (std::size_t i = 0; i < kReads; ++i) {
            splitter.append(read);
            ASSERT_FALSE(splitter.next_line().has_value());
            most_held = std::max(most_held, splitter.buffered_bytes());
        }
        splitter.append("\nnext\n");
        std::optional<std::string> line = splitter.next_line();
        const auto took = testing::thread_cpu_time() - started;
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->size(), std::min(limit, kReads * read.size()));
        EXPECT_EQ(splitter.next_line(), "next");
        EXPECT_LT(took, 10s) << "limit " << limit;
        // A capped splitter holds no more than its limit of an unfinished line.
        if (limit == 4096) EXPECT_LE(most_held, limit);
    }
}

TEST(PidFiles, TextsThatHoldNoPidLeaveTheFileAlone) {
    testing::TempDir dir;
    for (std::string text : {"0", "-5", "12ab", "", "+", "4294967296"}) {
        fs::path file = dir.path() / "app-server.pid";
        std::ofstream(file) << text;
        EXPECT_FALSE(orphans::read_pid(file).has_value()) << text;
        orphans::terminate_previous_app_server(file);
        EXPECT_TRUE(fs::exists(file)) << text;
    }
    std::ofstream(dir.path() / "p") << " +42\n";
    EXPECT_EQ(orphans::read_pid(dir.path() / "p"), 42);
}

TEST(PidFiles, AFileAnotherChildTookOverSurvivesTheFirstOnesClear) {
    testing::TempDir dir;
    fs::path file = dir.path() / "app-server.pid";
    {
        orphans::PidFileRecord first(file, 4000001);
        orphans::PidFileRecord second(file, 4000002);
        // The first still owns the file: the second does not overwrite it.
        EXPECT_EQ(orphans::read_pid(file), 4000001);
        first.clear();
        EXPECT_FALSE(fs::exists(file));
        std::ofstream(file) << 4000002;
        first.clear();
    }
    EXPECT_FALSE(fs::exists(file));
    // Another pid in the file is not ours to delete.
    std::ofstream(file) << 77;
    orphans::clear_app_server_pid(file, 78);
    EXPECT_TRUE(fs::exists(file));
}

TEST(StderrDrain, LogsTheFirstLinesKeywordsAndEveryFiveThousandth) {
    struct Case {
        std::string line;
        std::uint64_t number;
        bool logged;
    };
    for (const Case& c : std::vector<Case>{{"x", 1, true}, {"x", 8, true}, {"x", 9, false}, {"an ERROR here", 9, true},
                                           {"task panicked", 10, true}, {"warn", 11, false}, {"x", 5000, true},
                                           {"x", 10000, true}, {"x", 5001, false}}) {
        EXPECT_EQ(stderr_drain::should_log_app_server_stderr_line(c.line, c.number), c.logged) << c.line << c.number;
    }
    stderr_drain::StderrTail tail;
    for (int i = 1; i <= 41; ++i) stderr_drain::record_stderr_line(tail, std::to_string(i));
    std::string text = stderr_drain::stderr_tail_text(tail);
    EXPECT_TRUE(text.starts_with("2\n3\n"));
    EXPECT_TRUE(text.ends_with("\n41"));

    // Sixty lines of 4 MiB: each is kept cut, and the tail is bounded in bytes.
    stderr_drain::StderrTail wide;
    const std::string huge(4 * 1024 * 1024, 'e');
    for (int i = 0; i < 60; ++i) stderr_drain::record_stderr_line(wide, huge);
    const std::string wide_text = stderr_drain::stderr_tail_text(wide);
    EXPECT_LE(wide_text.size(), stderr_drain::kStderrTailBytes + stderr_drain::kStderrTailLines);
    EXPECT_TRUE(wide_text.ends_with(std::string(16, 'e') + "\u2026")) << wide_text.substr(wide_text.size() - 20);
    // A cut never splits a character.
    stderr_drain::StderrTail accents;
    stderr_drain::record_stderr_line(accents, "e" + [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "\u00e9";
        return s;
    }());
    const std::string accent_text = stderr_drain::stderr_tail_text(accents);
    EXPECT_TRUE(accent_text.ends_with("\u00e9\u2026"));
    EXPECT_LE(accent_text.size(), stderr_drain::kStderrLineBytes + 3);
}

// 128 MiB of standard error without a line feed, then a last line. Looking
// for the line feed in the whole unfinished line after every read took
// 133 s; now each byte is looked at once and only the line's start is kept.
TEST(StderrDrain, ALongLineDrainsInLinearTimeAndIsKeptCut) {
    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, nullptr}};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto tail = std::make_shared<stderr_drain::StderrTail>();
    stderr_drain::spawn_stderr_drain(boost::asio::posix::stream_descriptor(rt.executor(), fds[0]), tail);
    const auto started = std::chrono::steady_clock::now();
    const auto cpu_started = testing::process_cpu_time();
    std::thread writer([fd = fds[1]] {
        const std::string block(1 << 20, 'e');
        auto write_all = [fd](std::string_view bytes) {
            while (!bytes.empty()) {
                ssize_t n = ::write(fd, bytes.data(), bytes.size());
                if (n <= 0) return;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        for (int i = 0; i < 128; ++i) write_all(block);
        write_all("\nlast line\n");
        ::close(fd);
    });
    std::string text;
    while (std::chrono::steady_clock::now() - started < 60s) {
        text = stderr_drain::stderr_tail_text(*tail);
        if (text.ends_with("\nlast line")) break;
        std::this_thread::sleep_for(20ms);
    }
    writer.join();
    // The drain's, the writer's and the waiting loop's CPU time together.
    const auto took = testing::process_cpu_time() - cpu_started;
    ASSERT_TRUE(text.ends_with("\nlast line")) << text.size();
    EXPECT_EQ(text, std::string(stderr_drain::kStderrLineBytes, 'e') + "\u2026\nlast line");
    // Under a second here; the search over the whole line took 133 s.
    EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The app-server leads a process group of its own, ended with it: a descendant
// that keeps the child's output open neither outlives it nor holds the reader.
TEST_F(AppServerTest, AnEndedAppServerTakesItsDescendantsWithIt) {
    for (const bool by_kill_switch : {true, false}) {
        SCOPED_TRACE(by_kill_switch ? "kill switch" : "stop");
        std::filesystem::remove(runtime_.storage_home / "fake-holder.pid");
        scenario(json::array({initialize_rule({{"protocolExtensions", all_extensions()}})}),
                 json::array({json{{"spawn_stdout_holder", true}}}));
        auto server = spawn();
        ASSERT_TRUE(server.has_value()) << server.error().to_string();
        const auto holder = testing::read_pid_file(runtime_.storage_home / "fake-holder.pid", 10000ms);
        ASSERT_TRUE(holder);
        if (by_kill_switch) {
            (*server)->kill_switch()();
            // The output ends with the child: nothing of its group holds the pipe.
            auto read = platform::async::block_on(rt_, (*server)->read_message(), tovalo::testing::kHangGuard);
            EXPECT_TRUE(read.has_value()) << "the reader still waits for the output";
            if (read) EXPECT_FALSE(*read);
        }
        stop(std::move(*server));
        const bool ended = testing::process_ended(*holder, 5000ms);
        EXPECT_TRUE(ended);
        if (!ended) ::kill(*holder, SIGKILL); // a failed case leaves nothing behind either
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server::transport
