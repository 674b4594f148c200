// The Claude host against the scripted fake host, started through the
// packaged-runtime paths of a temporary resource folder: resolution, the
// child's command line and environment, request matching, the output router's
// endings, back-pressure, error output and the orderly stop.
#include "agents/claude/runtime/process.hpp"

#include "agents/claude/context_usage/context_usage.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace tovalo::agents::claude::runtime::process {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using accounts::ClaudeHome;
using paths::ClaudePaths;

// Runs real child processes through ClaudeHost and compares answers, events and the fake host's
// own record of its start, its requests and the end of its input. A test scripts the fake with
// rules, each pairing a match on request members with a list of actions, then spawns the host
// through the fixture and sends requests. Waits for tasks and futures that should finish are
// capped by this bound, so a hang becomes a failure. Tests about a time limit run the waiting side
// on a manual clock instead. The fixture keeps a share of the hosts it spawns and stops them while
// its runtime still runs.
constexpr auto kBound = tovalo::testing::kHangGuard;

// An empty list of actions makes the host read the request and stay silent, which is how the tests
// keep a request waiting. A request that no rule matches is still answered, without a result, and
// that reads as null; the pings rely on it.
json rule(json match, json actions) { return {{"match", std::move(match)}, {"actions", std::move(actions)}}; }
// Builds one action, not a list: answer({{"result", "echo"}}) gives {"answer": {"result":
// "echo"}}. Callers wrap it in json::array, since a rule takes a list.
json answer(json members) { return {{"answer", std::move(members)}}; }

class ClaudeHostTest : public ::testing::Test {
protected:
    // Limits short enough for tests that really wait for them. A test that needs another value
    // starts from these and changes only that one. The host gets a plain pointer to the runtime,
    // so rt has to outlive the hosts.
    ClaudeHostOptions fast() {
        ClaudeHostOptions options;
        options.request_limit = 3s;
        options.close_limit = 1s;
        options.exit_limit = 2s;
        options.runtime = rt.get();
        return options;
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        // An empty result means that the bound passed. This throws instead of asserting because
        // the function must return a value; the test framework reports the exception as a failure
        // and still runs TearDown.
        auto r = platform::async::block_on(*rt, std::move(task), kBound);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // Starts the task on the fixture's runtime and returns at once, so a test can have several
    // requests under way or look at the host while one waits. A test on a manual clock uses
    // tovalo::testing::start with its own runtime instead.
    template <class T>
    std::future<T> start(platform::async::Task<T> task) {
        return boost::asio::co_spawn(rt->executor(), std::move(task), boost::asio::use_future);
    }

    // Resolves anew on each call, so the outcome follows the files present at that moment.
    ClaudePaths paths() {
        auto resolved = ClaudePaths::resolve(*app);
        if (!resolved) throw std::runtime_error(resolved.error().to_string());
        return *resolved;
    }

    // The scenario is written before the process starts, because it may hold on_start actions that
    // run before any request.
    ClaudeHost::Spawned spawn(json scenario = json::object(), ClaudeHome home = ClaudeHome::default_home(),
                              std::optional<ClaudeHostOptions> options = std::nullopt) {
        fake.host_scenario(scenario);
        auto spawned = await(ClaudeHost::spawn(paths(), std::move(home), options.value_or(fast())));
        if (!spawned) throw std::runtime_error(spawned.error().to_string());
        // The fixture's share lets TearDown stop the host even when an assertion ends the test
        // early. It also means that resetting the test's own pointer does not release the host.
        hosts.push_back(spawned->host);
        return std::move(*spawned);
    }

    Result<json> request(ClaudeHost& host, json message) { return await(host.request(std::move(message))); }

    // The events until the queue ends (bounded).
    std::vector<json> drain(ClaudeHostEvents& events) {
        std::vector<json> out;
        // The count stops a queue that keeps delivering and never ends. A queue that falls silent
        // without ending is caught by the bound in await, which throws.
        for (int i = 0; i < 5000; ++i) {
            auto event = await(events.recv());
            if (!event) break;
            out.push_back(std::move(*event));
        }
        return out;
    }

    // A runtime on a clock the test moves, kept by the fixture: a test that
    // fails while a request or a stop of a host waits on it leaves that wait
    // behind, and the hosts' shutdown below resumes it on this runtime, which
    // must still be there.
    platform::async::Runtime& clocked_runtime(std::shared_ptr<platform::async::ManualClock> clock) {
        // The vector holds pointers, so the returned reference stays valid when a later runtime is
        // added.
        return *clocked.emplace_back(tovalo::testing::make_runtime(std::move(clock)));
    }

    void TearDown() override {
        // This includes hosts that a test has already stopped, since a second shutdown is
        // harmless. The results are ignored, as some hosts here were broken on purpose.
        for (auto& host : hosts) (void)await(host->shutdown());
        // Before the hosts: what is left on them names the hosts.
        clocked.clear();
        hosts.clear();
    }

    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir.path() / "fake"};
    // Declared before hosts, so it is destroyed after them, as the hosts work on it.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::vector<std::shared_ptr<ClaudeHost>> hosts;
    std::vector<std::unique_ptr<platform::async::Runtime>> clocked;
};

// The tool is removed first and the script second. The last error names the script although both
// are missing by then, which shows that the script is checked before the tool.
TEST_F(ClaudeHostTest, ResolveRefusesAMissingScriptThenAMissingTool) {
    const fs::path claude = app->directories().resources / "claude";
    auto present = ClaudePaths::resolve(*app);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->node, claude / "node");
    EXPECT_EQ(present->entry, claude / "host" / "entry.mjs");
    EXPECT_EQ(present->cli, claude / "claude");

    fs::remove(claude / "claude");
    EXPECT_EQ(ClaudePaths::resolve(*app).error(),
              AppError::config_error("The Claude runtime is not packaged: " + (claude / "claude").string()));
    fs::remove(claude / "host" / "entry.mjs");
    fs::create_directory(claude / "host" / "entry.mjs"); // a folder is not the script
    EXPECT_EQ(ClaudePaths::resolve(*app).error(),
              AppError::config_error("The Claude runtime is not packaged: " + (claude / "host" / "entry.mjs").string()));
}

TEST_F(ClaudeHostTest, AMissingNodeFailsAtTheStart) {
    // The paths are taken while node is still there, so its absence is met only by the start
    // itself. The failure is then an I/O error with the system's own text, not the "not packaged"
    // configuration error.
    const ClaudePaths resolved = paths();
    fs::remove(resolved.node);
    auto spawned = await(ClaudeHost::spawn(resolved, ClaudeHome::default_home(), fast()));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code(), "IO_ERROR");
    EXPECT_EQ(spawned.error().detail(), "No such file or directory");
}

TEST_F(ClaudeHostTest, TheHostLeadsItsGroupWithoutTheEnclosingSessionVariables) {
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> set;
    // Each variable is set in the test's own process first. Without this, its absence in the child
    // would prove nothing, as it might never have been there to inherit.
    for (std::string_view name : kEnclosingSessionVariables) {
        set.push_back(std::make_unique<tovalo::testing::ScopedEnv>(std::string(name).c_str(), "1"));
    }
    tovalo::testing::ScopedEnv inherited("CLAUDE_CONFIG_DIR", "/inherited/claude");
    auto spawned = spawn();
    // An answered request shows that the child is up before its start record is read.
    ASSERT_TRUE(request(*spawned.host, {{"method", "ping"}}));

    auto starts = fake.host_records_of("start");
    ASSERT_EQ(starts.size(), 1u);
    const json& start = starts[0];
    const ClaudePaths resolved = paths();
    EXPECT_EQ(start["argv"], json::array({resolved.node.string(), resolved.entry.string(), resolved.cli.string()}));
    EXPECT_EQ(start["pid"], spawned.host->id());
    // A group id equal to the process id makes the host the leader of its own group. The forced
    // stop depends on this: it can kill the host's children together with it and leave the test
    // process alone.
    EXPECT_EQ(start["pgid"], spawned.host->id());
    EXPECT_EQ(start["cwd"], fs::current_path().string());
    for (std::string_view name : kEnclosingSessionVariables) EXPECT_FALSE(start["env"].contains(name)) << name;
    // The default account keeps an inherited CLAUDE_CONFIG_DIR unchanged; only an added account
    // replaces it.
    EXPECT_EQ(start["env"]["CLAUDE_CONFIG_DIR"], "/inherited/claude");
    EXPECT_EQ(start["env"]["TOVALO_FAKE_CLAUDE_DIR"], fake.folder().string());
}

// The test process has CLAUDE_CONFIG_DIR set to main, so finding the account's folder in the child
// shows that the account overrides the inherited value. The "projects" link is not made by the
// test, so it must come from the preparation during spawn.
TEST_F(ClaudeHostTest, AnAddedAccountIsPreparedAndNamedAsTheConfigFolder) {
    const fs::path main = dir.path() / "main";
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    const fs::path folder = dir.path() / "accounts" / "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    fs::create_directories(folder);
    auto spawned = spawn(json::object(), ClaudeHome::added(folder, "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b"));
    ASSERT_TRUE(request(*spawned.host, {{"method", "ping"}}));
    EXPECT_EQ(fake.host_records_of("start").at(0)["env"]["CLAUDE_CONFIG_DIR"], folder.string());
    EXPECT_TRUE(fs::is_symlink(folder / "projects"));
}

TEST_F(ClaudeHostTest, AFailingPreparationStartsNothing) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", (dir.path() / "main").c_str());
    fake.host_scenario(json::object());
    // The "gone" folder is never created, so preparing the account fails. The fake records its own
    // start, so an empty record shows that no child was run.
    auto spawned = await(ClaudeHost::spawn(paths(), ClaudeHome::added(dir.path() / "gone", "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b"),
                                           fast()));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code(), "CONFIG_ERROR");
    EXPECT_TRUE(fake.host_records().empty());
}

// The slow request goes out first and is held for 300 ms, while eight others are asked and
// answered. Answers in the order of sending would mix them up, so they have to be matched by id.
TEST_F(ClaudeHostTest, ConcurrentRequestsGetTheirOwnAnswers) {
    auto spawned = spawn({{"rules", json::array({
                                        rule({{"method", "slow"}}, {{{"answer", {{"result", "slow"}}}, {"delay_ms", 300}}}),
                                        rule({{"method", "echo"}}, json::array({answer({{"result", "echo"}})})),
                                    })}});
    auto slow = start(spawned.host->request({{"method", "slow"}}));
    std::vector<std::future<Result<json>>> echoes;
    for (int i = 0; i < 8; ++i) echoes.push_back(start(spawned.host->request({{"method", "echo"}, {"n", i}})));
    for (auto& echo : echoes) {
        ASSERT_EQ(echo.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(echo.get(), json("echo"));
    }
    ASSERT_EQ(slow.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(slow.get(), json("slow"));

    // Each line whole, with a fresh lower-case v4 id beside the caller's members.
    auto lines = fake.host_records_of("request", 9);
    ASSERT_EQ(lines.size(), 9u);
    std::set<std::string> ids;
    for (const json& line : lines) {
        const json message = json::parse(line["line"].get<std::string>());
        const std::string id = message.at("id");
        // A v4 id in text has 32 hex digits and 4 dashes, 36 characters in all. The version digit
        // opens the third group: 8 digits, a dash, 4 digits and a dash come before it, which puts
        // it at index 14.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        ids.insert(id);
    }
    // One slow request and eight echoes make nine, and no two of them share an id.
    EXPECT_EQ(ids.size(), 9u);
}

// The name serves three times: as the method that the rule matches, as the method that is asked,
// and as the label of a failure.
struct AnswerCase {
    const char* name;
    json answer;
    Result<json> expected;
};

// Only a string in "error" makes a request fail, and then it wins over a result beside it. An
// error of another type is ignored: {"code": 1} with result 5 reads as 5, and 7 without a result
// reads as null.
TEST_F(ClaudeHostTest, AnswersAreReadByTheTypeOfTheirMembers) {
    const std::vector<AnswerCase> cases = {
        {"result", {{"result", {{"a", 1}}}}, json{{"a", 1}}},
        {"no result", json::object(), json()},
        {"string error wins", {{"error", "It broke."}, {"result", 1}}, Err(AppError::external_service_error("It broke."))},
        {"other error is success", {{"error", {{"code", 1}}}, {"result", 5}}, json(5)},
        {"other error without result", {{"error", 7}}, json()},
    };
    // One host serves all the cases, with one rule for each.
    json rules = json::array();
    for (const auto& c : cases) rules.push_back(rule({{"method", c.name}}, json::array({answer(c.answer)})));
    auto spawned = spawn({{"rules", rules}});
    for (const auto& c : cases) EXPECT_EQ(request(*spawned.host, {{"method", c.name}}), c.expected) << c.name;
}

TEST_F(ClaudeHostTest, ASecondAnswerIsDroppedAndANumericIdIsAnEvent) {
    // Long enough for the answered requests on a busy machine (half a second
    // was not); only the numeric one runs into it.
    auto options = fast();
    options.request_limit = 5s;
    auto spawned = spawn({{"rules", json::array({
                                        rule({{"method", "twice"}}, {{{"answer", {{"result", 1}}}, {"times", 2}}}),
                                        rule({{"method", "numeric"}}, {{{"answer", {{"result", 2}}}, {"id", 42}}}),
                                    })}},
                         ClaudeHome::default_home(), options);
    EXPECT_EQ(request(*spawned.host, {{"method", "twice"}}), json(1));
    EXPECT_EQ(request(*spawned.host, {{"method", "echo"}}), json()); // its own answer, not the stray one
    // The fake answers under the number 42 in place of the request's own string id. Nothing is
    // waiting for that, so the request runs into its limit and the line is passed on as an event
    // with all its members, the id included.
    EXPECT_EQ(request(*spawned.host, {{"method", "numeric"}}),
              Result<json>(Err(AppError::external_service_error("Claude host request timed out"))));
    auto event = await(spawned.events.recv());
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (json{{"id", 42}, {"result", 2}}));
    // The queue is empty now, so the second answer to "twice" did not turn into an event either.
    EXPECT_FALSE(spawned.events.try_recv());
}

TEST_F(ClaudeHostTest, ASilentHostTimesOut) {
    auto options = fast();
    // Far below the 35 s default, and long enough for the ping below on a
    // loaded machine.
    options.request_limit = 20s;
    auto spawned = spawn({{"rules", json::array({rule({{"method", "never"}}, json::array())})}},
                         ClaudeHome::default_home(), options);
    // The request waits on the clock of the runtime that runs it, which the
    // test moves: its own limit and nothing else.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto& waiting_rt = clocked_runtime(clock);
    auto asked = tovalo::testing::start(waiting_rt, spawned.host->request({{"method", "never"}}));
    // The clock may move only once the request sleeps on it. Advanced earlier, the 20 seconds
    // would pass before the wait begins, and the request would then wait for a time that never
    // comes.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return waiting_rt.manual_sleepers() == 1; }));
    // Nothing is due after 19.999 seconds, so together with the advance below this fixes the limit
    // at exactly 20.
    EXPECT_EQ(waiting_rt.manual_sleepers_due_within(20s - 1ms), 0u);
    clock->advance(20s);
    ASSERT_TRUE(asked.wait());
    EXPECT_EQ(asked.take().error(), AppError::external_service_error("Claude host request timed out"));
    EXPECT_EQ(request(*spawned.host, {{"method", "ping"}}), json()); // the host still serves
}

// Holds what the host does when asked to "break" and how the reason must begin. Only the beginning
// is compared, because for some endings a more detailed text follows it.
struct EndingCase {
    const char* name;
    json actions;
    std::string reason_prefix;
};

TEST_F(ClaudeHostTest, TheRouterEndsOnABrokenOutputAndFailsEveryWaitingRequest) {
    // The bytes that are not UTF-8 would otherwise form an object; 0xff never occurs in UTF-8, so
    // this fails as a read and not as JSON. The endless line has 67108865 bytes, one more than the
    // 67108864 named in the error.
    const std::vector<EndingCase> cases = {
        {"empty line", json::array({{{"raw", ""}}}), "Invalid Claude host response: "},
        {"not JSON", json::array({{{"raw", "hello"}}}), "Invalid Claude host response: "},
        {"end of output", json::array({{{"close_stdout", true}}}), "The Claude host closed its output."},
        {"exit", json::array({{{"exit", 3}}}), "The Claude host closed its output."},
        {"not UTF-8", json::array({{{"raw_bytes", {'{', '"', 'a', '"', ':', '"', 0xff, '"', '}'}}}}),
         "Claude host read failed: "},
        {"nested too deep", json::array({{{"raw", std::string(129, '[') + std::string(129, ']')}}}),
         "Invalid Claude host response: recursion limit exceeded"},
        {"a line that never ends", json::array({{{"filler", 64 * 1024 * 1024 + 1}}}),
         "Claude host read failed: an output line is longer than 67108864 bytes"},
    };
    // The requests end with the output, not on their own limit: a 64 MiB line
    // can take longer than the fast limit to arrive on a busy machine.
    auto options = fast();
    options.request_limit = kBound;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spawned = spawn({{"rules", json::array({rule({{"method", "break"}}, c.actions),
                                                      rule({{"method", "wait"}}, json::array())})}},
                             ClaudeHome::default_home(), options);
        auto waiting = start(spawned.host->request({{"method", "wait"}}));
        // Makes sure that the host has read the silent request before the output breaks. Otherwise
        // the case could pass without any request waiting at that moment.
        ASSERT_EQ(fake.host_records_of("request", 1).size(), 1u);
        auto broken = request(*spawned.host, {{"method", "break"}});
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().code(), "EXTERNAL_SERVICE_ERROR");
        EXPECT_TRUE(broken.error().detail().starts_with(c.reason_prefix)) << broken.error().detail();
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        // The request that only waited gets the very error of the one that broke the output.
        EXPECT_EQ(waiting.get(), Result<json>(Err(broken.error())));
        auto events = drain(spawned.events);
        // The end of the output reaches the event reader as a single "failed" event with the same
        // reason, and then the queue ends. The next check shows that reading past the end stays
        // empty and does not block.
        EXPECT_EQ(events, (std::vector<json>{{{"event", "failed"}, {"error", broken.error().detail()}}}));
        EXPECT_FALSE(await(spawned.events.recv()));
        (void)await(spawned.host->shutdown());
        // The record is shared by the hosts of this loop. Removing it lets the next case count its
        // first request from zero, and it is done after the shutdown so that the old host no
        // longer writes to it.
        fs::remove(fake.folder() / "host-record.jsonl");
    }
}

// Host lines are JSON even when a record in them names a member twice: the
// line is routed, and only the record's own reader refuses it.
TEST_F(ClaudeHostTest, ARecordThatRepeatsAMemberFailsItsReaderAndTheHostGoesOn) {
    // Left without its closing brace, so that a case can add a member before closing it. The case
    // with the repeated member in a category keeps only the part from "totalTokens" on and puts
    // its own categories in front.
    const std::string usage = R"({"categories":[{"name":"System","tokens":3,"kind":"used"}],"totalTokens":5,)"
                              R"("rawMaxTokens":200,"model":"opus","memoryFiles":[],"mcpTools":[],)"
                              R"("isAutoCompactEnabled":false)";
    struct Case {
        const char* name;
        std::string usage;
        std::string error;  // empty: read
    } cases[] = {
        {"whole", usage + "}", ""},
        {"repeated total", usage + R"(,"totalTokens":6})",
         "Serialization error: Claude context usage is invalid: duplicate field `totalTokens`"},
        {"repeated in a category",
         R"({"categories":[{"name":"System","tokens":3,"kind":"used","tokens":4}],)" + usage.substr(usage.find("\"totalTokens\"")) + "}",
         "Serialization error: Claude context usage is invalid: duplicate field `tokens`"},
    };
    json actions = json::array();
    // The lines are put together as text, because a json object cannot hold the same member twice.
    for (const auto& c : cases) actions.push_back({{"raw", R"({"event":"contextUsage","usage":)" + c.usage + "}"}});
    // The answer is written last and lines are routed in order. Once it has arrived, the events
    // before it are already queued, so try_recv below needs no wait.
    actions.push_back(answer({{"result", "ok"}}));
    auto spawned = spawn({{"rules", json::array({rule({{"method", "report"}}, actions)})}});
    EXPECT_EQ(request(*spawned.host, {{"method", "report"}}), json("ok"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = spawned.events.try_recv();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["event"], "contextUsage");
        auto read = context_usage::facts((*event)["usage"], 1);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error().to_string();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code(), "SERIALIZATION_ERROR");
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
    // A refused record is a matter for its reader alone: the router goes on and the next request
    // is answered.
    EXPECT_TRUE(spawned.host->is_alive());
    EXPECT_EQ(request(*spawned.host, {{"method", "ping"}}), json());
}

TEST_F(ClaudeHostTest, AWriteToADeadHostIsAnIoError) {
    auto spawned = spawn({{"rules", json::array({rule({{"method", "die"}}, json::array({{{"exit", 0}}}))})}});
    auto died = request(*spawned.host, {{"method", "die"}});
    // The waiting request fails because the output ended, even though the host exited with status
    // 0.
    EXPECT_EQ(died.error(), AppError::external_service_error("The Claude host closed its output."));
    // The end of the output can be seen before the exit is. Waiting for the exit makes sure that
    // the next request meets a dead process, where the write itself fails with an I/O error.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !spawned.host->is_alive(); }));
    auto written = request(*spawned.host, {{"method", "ping"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "IO_ERROR");
}

// Events and answers share one output, and the router handles them in order. The 300 events are
// more than the queue takes, so the router stops at the full queue and cannot reach the answer
// behind them.
TEST_F(ClaudeHostTest, AFullEventQueueHoldsTheNextAnswerBack) {
    auto options = fast();
    // Longer than the wait below, so that the request is still open when the events are finally
    // read.
    options.request_limit = 10s;
    auto spawned = spawn({{"rules", json::array({rule({{"method", "flood"}},
                                                      json::array({{{"event", {{"event", "message"}}}, {"count", 300}},
                                                                   answer({{"result", "after"}})}))})}},
                         ClaudeHome::default_home(), options);
    auto flood = start(spawned.host->request({{"method", "flood"}}));
    // A timeout is the expected outcome here: the answer must not overtake the events.
    EXPECT_EQ(flood.wait_for(400ms), std::future_status::timeout);
    std::size_t seen = 0;
    // Each event taken makes room for another. Only when they have been read does the router get
    // to the answer.
    while (seen < 300) {
        auto event = await(spawned.events.recv());
        ASSERT_TRUE(event);
        ++seen;
    }
    ASSERT_EQ(flood.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(flood.get(), json("after"));
}

TEST_F(ClaudeHostTest, ErrorOutputIsLoggedAtDebugAndDrainedPastALineThatIsNotUtf8) {
    platform::log::set_filter("warn,app::agents::claude::runtime::process=debug");
    // Starts before the spawn, because the host writes to its error output as soon as it starts.
    platform::log::capture_start();
    // The carriage return has to be gone from the logged line. The byte 0xc3 opens a two-byte
    // character that never follows, so that line is not UTF-8. From there on the output is no
    // longer logged but must still be read, or a host that goes on writing could block on a full
    // pipe.
    auto spawned = spawn({{"on_start", json::array({{{"stderr", "starting up\r"}},
                                                    {{"stderr_bytes", {'b', 'a', 'd', 0xc3}}},
                                                    {{"stderr", "after the bad line"}},
                                                    {{"stderr_flood", 300}}})}});
    // An answer after the flood shows that the error output did not hold the host up.
    EXPECT_EQ(request(*spawned.host, {{"method", "ping"}}), json());
    const std::string log = platform::log::capture_take();
    // The filter applies to the whole process, so it is put back for the tests that follow.
    platform::log::set_filter(platform::log::kDefaultFilter);
    EXPECT_NE(log.find("DEBUG app::agents::claude::runtime::process: Claude runtime: starting up\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("after the bad line"), std::string::npos);
}

TEST_F(ClaudeHostTest, ShutdownAsksTheHostToCloseAndIsHarmlessTwice) {
    auto spawned = spawn();
    EXPECT_TRUE(spawned.host->is_alive());
    EXPECT_TRUE(await(spawned.host->shutdown()));
    EXPECT_FALSE(spawned.host->is_alive());
    EXPECT_TRUE(await(spawned.host->shutdown()));
    auto lines = fake.host_records_of("request");
    // Two shutdowns leave one recorded request, so the second did not ask again. Its two members
    // are the method and the id.
    ASSERT_EQ(lines.size(), 1u);
    const json close = json::parse(lines[0]["line"].get<std::string>());
    EXPECT_EQ(close["method"], "close");
    EXPECT_EQ(close.size(), 2u);
    // The refusal comes from the stop and not from a failed write, which would be an I/O error as
    // for a host that died by itself.
    EXPECT_EQ(request(*spawned.host, {{"method", "ping"}}).error(),
              AppError::external_service_error("The Claude host is shutting down"));
    EXPECT_TRUE(tovalo::testing::process_gone(spawned.host->id(), 2000ms));
}

TEST_F(ClaudeHostTest, AnExitedHostIsNotAskedToClose) {
    auto spawned = spawn({{"rules", json::array({rule({{"method", "die"}}, json::array({{{"exit", 0}}}))})}});
    (void)request(*spawned.host, {{"method", "die"}});
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !spawned.host->is_alive(); }));
    EXPECT_TRUE(await(spawned.host->shutdown()));
    // The one request is "die". A "close" would have been a second record, but a host that has
    // already exited is not asked.
    EXPECT_EQ(fake.host_records_of("request").size(), 1u);
}

// This host resists each gentle step: it never answers "close" and it ignores the end of its
// input. Only the kill is left, and the grandchild shows whether that reaches the whole group.
TEST_F(ClaudeHostTest, AHostThatStaysHasItsWholeGroupKilled) {
    auto options = fast();
    options.close_limit = 300ms;
    options.exit_limit = 1s;
    auto spawned = spawn({{"on_start", json::array({{{"spawn_grandchild", true}}})},
                          {"rules", json::array({rule({{"method", "close"}}, json::array())})},
                          {"ignore_eof", true}},
                         ClaudeHome::default_home(), options);
    auto grandchild = fake.host_records_of("grandchild");
    ASSERT_EQ(grandchild.size(), 1u);
    const pid_t grandchild_pid = grandchild[0]["pid"];

    // The stop runs on a clock that stands still until the test moves it.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto& stop_rt = clocked_runtime(clock);
    auto stopping = tovalo::testing::start(stop_rt, spawned.host->shutdown());
    // The "close" request waits for its answer, at most 300 ms (beside its
    // own request limit).
    ASSERT_TRUE(tovalo::testing::eventually([&] { return stop_rt.manual_sleepers_due_within(300ms) == 1; }));
    // Due within 300 ms but not within 299, so the wait is exactly the close limit.
    EXPECT_EQ(stop_rt.manual_sleepers_due_within(299ms), 0u);
    // A stop under way is never waited for: it cannot end while the clock stands still.
    EXPECT_TRUE(spawned.host->is_alive());
    EXPECT_FALSE(stopping.done());
    // Once the "close" request has had its time, the input is gone: the host reads its end.
    clock->advance(300ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return fake.host_records_of("eof").size() == 1; }));
    // The stop is now waiting for the exit and the process still runs, yet a new request is
    // already refused.
    auto refused = request(*spawned.host, {{"method", "ping"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::external_service_error("The Claude host is shutting down"));

    // The host ignores the end of its input: its whole exit limit passes.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        // Looked at on every poll, so the clock moves only once the next wait is asleep on it. A
        // single early advance could pass before that wait began.
        if (stop_rt.manual_sleepers_due_within(1s) > 0) clock->advance(1s);
        return stopping.done();
    }));
    EXPECT_TRUE(stopping.take());
    EXPECT_FALSE(spawned.host->is_alive());
    EXPECT_EQ(fake.host_records_of("eof").size(), 1u);
    EXPECT_TRUE(tovalo::testing::process_gone(spawned.host->id(), 2000ms));
    // The grandchild was started by the host and not by the test, so its end shows that the signal
    // went to the group.
    EXPECT_TRUE(tovalo::testing::process_ended(grandchild_pid, 2000ms));
}

TEST_F(ClaudeHostTest, NoRequestIsWrittenToAHostThatIsStopping) {
    auto options = fast();
    options.close_limit = 300ms;
    // "close" is answered long after its limit.
    auto spawned = spawn({{"rules", json::array({rule({{"method", "close"}},
                                                      json::array({{{"answer", {{"result", nullptr}}},
                                                                    {"delay_ms", 5000}}}))})}},
                         ClaudeHome::default_home(), options);
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto& stop_rt = clocked_runtime(clock);
    auto stopping = tovalo::testing::start(stop_rt, spawned.host->shutdown());
    ASSERT_TRUE(tovalo::testing::eventually([&] { return stop_rt.manual_sleepers_due_within(300ms) == 1; }));
    // The host has read "close" but has not answered it, so the next request falls inside the time
    // in which the stop waits for that answer.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return fake.host_records_of("request").size() == 1; }));
    // While the host is asked to close, and once the stop has given up on
    // the answer, a request is refused at once and the host never reads it.
    auto waiting = request(*spawned.host, {{"method", "send"}, {"text", "Late"}});
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error(), AppError::external_service_error("The Claude host is shutting down"));
    clock->advance(300ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        // Two seconds is the exit limit from fast(), the longest wait still ahead of this stop.
        if (stop_rt.manual_sleepers_due_within(2s) > 0) clock->advance(2s);
        return stopping.done();
    }));
    EXPECT_TRUE(stopping.take());
    auto after = request(*spawned.host, {{"method", "send"}, {"text", "Later"}});
    ASSERT_FALSE(after);
    auto lines = fake.host_records_of("request");
    // The record holds "close" alone. Neither "send" was written to the host, so the refusals were
    // made before anything was sent.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0]["line"].get<std::string>())["method"], "close");
}

// The 400 events are more than the 300 that already fill a queue in the flood test, and the caller
// reads none of them. The answer still has to arrive, so one_shot must keep the events from
// blocking the router.
TEST_F(ClaudeHostTest, OneShotIsAWholeHostLifeForOneRequest) {
    fake.host_scenario({{"rules", json::array({rule({{"method", "title"}}, json::array({{{"event", {{"event", "noise"}}},
                                                                                           {"count", 400}},
                                                                                          answer({{"result", {{"text", "T"}}}})}))})}});
    auto answer_value = await(ClaudeHost::one_shot(paths(), ClaudeHome::default_home(), {{"method", "title"}}, fast()));
    EXPECT_EQ(answer_value, (json{{"text", "T"}}));
    auto lines = fake.host_records_of("request", 2);
    // The request itself and then "close": even a host used once is stopped in order, and it is
    // gone afterwards.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[1]["line"].get<std::string>())["method"], "close");
    const pid_t pid = fake.host_records_of("start").at(0)["pid"];
    EXPECT_TRUE(tovalo::testing::process_gone(pid, 2000ms));

    fs::remove(app->directories().resources / "claude" / "claude");
    EXPECT_FALSE(ClaudePaths::resolve(*app));
}

TEST_F(ClaudeHostTest, DroppingTheLastHolderKillsTheHost) {
    auto spawned = spawn();
    // Taken now, because the pointer is empty after the reset below.
    const pid_t pid = spawned.host->id();
    // The fixture holds a share too. Both have to go before the host loses its last holder.
    hosts.clear();
    spawned.host.reset();
    // Killed at once; its reaping belongs to the process layer's background reaper.
    EXPECT_TRUE(tovalo::testing::process_ended(pid, 5000ms));
    // The events belong to the test and outlive the host. The kill ends the output, which leaves
    // one "failed" event and then the end of the queue.
    auto events = drain(spawned.events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "failed");
}

} // namespace
} // namespace tovalo::agents::claude::runtime::process
