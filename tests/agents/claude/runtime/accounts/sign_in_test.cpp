// Signing Claude accounts in and out through the scripted `claude` tool: the
// status record, sign-out, the one sign-in of the process with its link, its
// code, its cancellation and its limit (on a hand-moved clock).
#include "agents/claude/runtime/accounts/sign_in.hpp"

#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tovalo::agents::claude::runtime::accounts::sign_in {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kId = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// There is one sign-in slot for the whole process, so the tests share it although each has its own
// folder, scripted tool, clock and runtime. The helpers let a test step a running sign-in from the
// outside: start it, wait for a sign of progress, act, then collect its result.
class ClaudeSignInTest : public ::testing::Test {
public:
    // A slot still taken from an earlier test would make the next sign-in fail as already running.
    void SetUp() override { reset_login_for_tests(); }
    void TearDown() override {
        // The order matters: the cancel tells a sign-in that a failed assertion left running to
        // end, the shutdown stops the runtime it runs on, and only then is the slot reset, with no
        // task left to write to it.
        cancel_login();
        rt->shutdown();
        reset_login_for_tests();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // Returns at once while the sign-in goes on in the runtime, so the test can act on it
    // meanwhile. The result is collected later through finish().
    std::future<Result<void>> start_login(ClaudeHome home = ClaudeHome::default_home()) {
        return boost::asio::co_spawn(rt->executor(), login(paths, std::move(home)), boost::asio::use_future);
    }
    // Waits with a limit so that a hang becomes an error. get() uses the future up, so each
    // started sign-in can be finished once.
    Result<void> finish(std::future<Result<void>>& running) {
        if (running.wait_for(tovalo::testing::kHangGuard) != std::future_status::ready) throw std::runtime_error("the sign-in did not end");
        return running.get();
    }
    // The file the scripted tool makes once it has got that far.
    bool reached(std::string_view name) {
        return tovalo::testing::eventually([&] { return fs::exists(fake.folder() / name); });
    }
    // Creates the file that a scripted chunk with "wait_for" is waiting for, which lets the tool
    // go on to its next output.
    void release(std::string_view name) { std::ofstream(fake.folder() / name) << ""; }
    // Polls because the link appears some time after the tool has started. If none appears in time
    // the result is empty, and the caller's check fails on that.
    std::optional<std::string> published_link() {
        std::optional<std::string> link;
        tovalo::testing::eventually([&] { return (link = login_link()).has_value(); }, 10000ms);
        return link;
    }
    // Runs are counted from 0 in the order of the tool's records. A run that is not recorded gives
    // -1 instead of reading past the end.
    pid_t tool_pid(std::size_t run) {
        auto records = fake.tool_records();
        return records.size() > run ? records[run]["pid"].get<pid_t>() : -1;
    }
    // Whether the sign-in has read all that the newest tool run wrote so far:
    // its output pipe, opened through the tool's own end, holds no byte unread.
    bool output_read() {
        // Descriptor 1 is the tool's standard output. Opening it through /proc gives the test a
        // reading end of the same pipe, which works on Linux only and as long as the tool is
        // alive.
        const std::string pipe = "/proc/" + std::to_string(tool_pid(fake.tool_records().size() - 1)) + "/fd/1";
        return tovalo::testing::eventually(
            [&] {
                const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) return false;
                // FIONREAD reports how many bytes are waiting without taking them, so the check
                // does not steal output from the sign-in. A failed open or query counts as not
                // read yet and is tried again.
                int unread = -1;
                const bool empty = ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
                ::close(fd);
                return empty;
            },
            10000ms);
    }

    // The order of these members matters: each is built from earlier ones, and destruction runs
    // backwards, so the runtime goes before the clock, the paths and the folder that its tasks
    // use.
    tovalo::testing::TempDir dir;
    tovalo::testing::RecordingAppHandle app{dir.path()};
    tovalo::testing::FakeClaudeRuntime fake{app.directories().resources, dir.path() / "fake"};
    paths::ClaudePaths paths = paths::ClaudePaths::resolve(app).value();
    // Shared with the runtime, so its time limits run out when a test moves this clock and not
    // while a slow machine is working.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
};

TEST_F(ClaudeSignInTest, TheStatusIsTheWholeOutputAsOneObject) {
    const std::string full = R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max",)"
                             R"("email":"a@example.com","orgId":"o-1","orgName":"Org","extra":[1]})";
    // The second case exits with 3 and is still read, so the output decides and not the exit code.
    // Blank space around the object is allowed, other text is not. A repeated key is refused,
    // although a plain JSON parse would silently keep one of the values.
    struct Case {
        std::string stdout_text;
        int exit;
        std::optional<ClaudeSignIn> expected;  // none: invalid
    } cases[] = {
        {full, 0, ClaudeSignIn{true, "claude.ai", "max", "a@example.com", "o-1", "Org"}},
        {R"({"loggedIn":false,"email":"a@example.com"})", 3, ClaudeSignIn{false, {}, {}, "a@example.com", {}, {}}},
        {" \n\t{\"loggedIn\":true,\"email\":null}\r\n ", 0, ClaudeSignIn{true, {}, {}, {}, {}, {}}},
        {R"(Checking... {"loggedIn":true})", 0, std::nullopt},
        {R"({"loggedIn":true} and more)", 0, std::nullopt},
        {R"({"loggedIn":true,"loggedIn":true})", 0, std::nullopt},
        {R"({"loggedIn":true,"email":"a","email":"b"})", 0, std::nullopt},
        {R"({"email":"a@example.com"})", 0, std::nullopt},
        {R"({"loggedIn":"true"})", 0, std::nullopt},
        {R"({"loggedIn":null})", 0, std::nullopt},
        {R"({"loggedIn":true,"orgName":7})", 0, std::nullopt},
        {R"([{"loggedIn":true}])", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        fake.tool_scenario({{"status", {{"stdout", c.stdout_text}, {"exit", c.exit}}}});
        auto read = await(status(paths, ClaudeHome::default_home()));
        // A field that is absent or null reads as no value, as with the email in the third case. A
        // field of the wrong type makes the whole record invalid, as does a missing or null
        // loggedIn.
        if (c.expected) {
            ASSERT_TRUE(read) << c.stdout_text << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.expected) << c.stdout_text;
        } else {
            ASSERT_FALSE(read) << c.stdout_text;
            EXPECT_EQ(read.error(), AppError::external_service_error("Claude returned an invalid sign-in status."));
        }
    }
}

TEST_F(ClaudeSignInTest, TheInterfaceRecordLeavesTheOrganisationOut) {
    // This compares text, so it fixes the order of the keys as well as leaving out the
    // organisation's id and name.
    EXPECT_EQ(to_json_text(ClaudeSignIn{true, "claude.ai", "max", "a@example.com", "o-1", "Org"}),
              R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max","email":"a@example.com"})");
    // Fields without a value are written as null instead of being dropped, so the reader finds the
    // same four keys each time.
    EXPECT_EQ(to_json_text(ClaudeSignIn{false, {}, {}, {}, "o-1", "Org"}),
              R"({"loggedIn":false,"authMethod":null,"subscriptionType":null,"email":null})");
    // Compares parsed values, where the order of the keys plays no part.
    EXPECT_EQ(to_json_value(ClaudeSignIn{false, {}, {}, "e", "o-1", "Org"}),
              (json{{"loggedIn", false}, {"authMethod", nullptr}, {"subscriptionType", nullptr}, {"email", "e"}}));
}

TEST_F(ClaudeSignInTest, TheToolRunsForItsHomeOutsideAnyEnclosingSession) {
    // These two variables stand for a Claude session around this process. They are set here so
    // that their absence from the tool's environment below proves that they were taken out.
    tovalo::testing::ScopedEnv enclosing("CLAUDECODE", "1");
    tovalo::testing::ScopedEnv pid("CLAUDE_PID", "42");
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", "/somewhere/of/my/own");
    fake.tool_scenario({{"status", {{"stdout", R"({"loggedIn":true})"}}}});
    ASSERT_TRUE(await(status(paths, ClaudeHome::default_home())));
    const fs::path folder = dir.path() / "accounts" / std::string(kId);
    ASSERT_TRUE(await(status(paths, ClaudeHome::added(folder, std::string(kId)))));

    auto runs = fake.tool_runs({"auth", "status", "--json"});
    ASSERT_EQ(runs.size(), 2u);
    // The default home passes the inherited CLAUDE_CONFIG_DIR on unchanged, while the added
    // account replaces it with its own folder. Mixing the two up would report on the wrong
    // account.
    EXPECT_EQ(runs[0]["env"]["CLAUDE_CONFIG_DIR"], "/somewhere/of/my/own");
    EXPECT_EQ(runs[1]["env"]["CLAUDE_CONFIG_DIR"], folder.string());
    for (const auto& run : runs) {
        EXPECT_FALSE(run["env"].contains("CLAUDECODE"));
        EXPECT_FALSE(run["env"].contains("CLAUDE_PID"));
    }
}

TEST_F(ClaudeSignInTest, StatusAndSignOutAreBounded) {
    // Each tool run hangs after touching its file. The file proves that the process is really
    // running before the test moves the clock.
    fake.tool_scenario({{"status", {{"hang", true}, {"touch", "status-started"}}},
                        {"logout", {{"hang", true}, {"touch", "logout-started"}}}});
    auto checking = boost::asio::co_spawn(rt->executor(), status(paths, ClaudeHome::default_home()), boost::asio::use_future);
    ASSERT_TRUE(reached("status-started"));
    // Moves the clock by 15 seconds once the task is asleep on its timer, so the limit is reached
    // without waiting that long.
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, 15s);
    ASSERT_EQ(checking.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(checking.get().error(), AppError::external_service_error("Claude sign-in status timed out."));
    // The timeout must also end the tool and not just stop waiting for it. A process takes real
    // time to go away, hence the real limit of 5 seconds.
    EXPECT_TRUE(tovalo::testing::process_gone(tool_pid(0), 5000ms));

    auto leaving = boost::asio::co_spawn(rt->executor(), logout(paths, ClaudeHome::default_home()), boost::asio::use_future);
    ASSERT_TRUE(reached("logout-started"));
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, 15s);
    ASSERT_EQ(leaving.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(leaving.get().error(), AppError::external_service_error("Claude sign-out timed out."));
    // The sign-out was the second tool run, so its record has index 1.
    EXPECT_TRUE(tovalo::testing::process_gone(tool_pid(1), 5000ms));
}

TEST_F(ClaudeSignInTest, SignOutIsJudgedByItsExit) {
    // The script gives no output here, so the exit code alone decides: 0 is success, and 1 is the
    // error that asks to try again.
    fake.tool_scenario({{"logout", {{"exit", 0}}}});
    EXPECT_TRUE(await(logout(paths, ClaudeHome::default_home())));
    fake.tool_scenario({{"logout", {{"exit", 1}}}});
    EXPECT_EQ(await(logout(paths, ClaudeHome::default_home())).error(),
              AppError::external_service_error("Claude could not sign out. Try again."));
}

TEST_F(ClaudeSignInTest, AToolThatCannotStartIsAnOperatingSystemError) {
    // With the program gone the process cannot be started at all. That is reported as IO_ERROR,
    // apart from the errors for a tool that ran and failed.
    fs::remove(paths.cli);
    auto read = await(status(paths, ClaudeHome::default_home()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "IO_ERROR");
    EXPECT_EQ(await(logout(paths, ClaudeHome::default_home())).error().code(), "IO_ERROR");
    auto running = start_login();
    EXPECT_EQ(finish(running).error().code(), "IO_ERROR");
    // A sign-in that fails to start must give its slot back too, or it would block later ones.
    EXPECT_FALSE(login_link());
    EXPECT_EQ(await(submit_login_code("ab#cd")).error(),
              AppError::external_service_error("No Claude sign-in is waiting for a code."));
}

TEST_F(ClaudeSignInTest, ASignInPublishesItsLinkAndTakesItsCode) {
    // The first chunk stops in the middle of the address, after "?x=1", and the tool waits there
    // until the test releases "go". The second chunk brings the rest, the line end that completes
    // the link, and another link that must be ignored.
    fake.tool_scenario({{"login", {{"code", "ab#cd"},
                                   {"chunks", json::array({{{"text", "Open this page: https://claude.ai/oauth?x=1"},
                                                            {"touch", "link-begun"},
                                                            {"wait_for", "go"}},
                                                           {{"text", "&y=2\nor https://second.example/b\nPaste code: "}}})}}}});
    auto running = start_login();
    ASSERT_TRUE(reached("link-begun"));
    // The link may still go on: nothing is published yet. The sign-in read
    // its start alone, so a link taken at the end of what was read would be
    // the short one below.
    ASSERT_TRUE(output_read());
    // What has been read so far already looks like a valid address. Publishing it would send the
    // user to a page without the "&y=2" part.
    EXPECT_FALSE(login_link());
    release("go");
    EXPECT_EQ(published_link(), "https://claude.ai/oauth?x=1&y=2");

    // A second sign-in is refused and the first goes on.
    auto second = start_login();
    // The refusal comes while the first sign-in is still waiting for its code, and the next check
    // shows that it did not disturb the published link.
    EXPECT_EQ(finish(second).error(), AppError::external_service_error("Claude sign-in is already running."));
    EXPECT_EQ(login_link(), "https://claude.ai/oauth?x=1&y=2");

    // The blanks and the line end around the code are cut off before it is sent, and the tool's
    // recorded input below is exactly "ab#cd".
    EXPECT_TRUE(await(submit_login_code("  ab#cd \n")));
    EXPECT_TRUE(finish(running)) << "the tool read the code it expected";
    EXPECT_EQ(fake.tool_inputs(), (std::vector<json>{"ab#cd"}));
    // One recorded run shows that the refused sign-in did not start a tool of its own.
    EXPECT_EQ(fake.tool_runs({"auth", "login", "--claudeai"}).size(), 1u);

    // Success empties the slot as well: the link is gone, and a late code is refused instead of
    // being accepted for nothing.
    EXPECT_FALSE(login_link());
    EXPECT_EQ(await(submit_login_code("ab#cd")).error(),
              AppError::external_service_error("No Claude sign-in is waiting for a code."));
}

TEST_F(ClaudeSignInTest, EverySignInEndLeavesTheSlotEmpty) {
    struct Case {
        const char* what;
        json login;
        // An ASSERT that fails inside one of these functions leaves just that function, and the
        // loop below still goes on to finish().
        std::function<void(ClaudeSignInTest&)> act;
        AppError expected;
    } cases[] = {
        {"a wrong code",
         {{"code", "right#code"}, {"chunks", json::array({{{"text", "https://claude.ai/a\n"}}})}},
         [](ClaudeSignInTest& t) {
             ASSERT_TRUE(t.published_link());
             // The wrong code has a valid shape, so submitting it succeeds. It is the tool that
             // rejects it, which shows up as the result of the sign-in.
             ASSERT_TRUE(t.await(submit_login_code("wrong#code")));
         },
         AppError::external_service_error("Claude sign-in did not complete. Try again.")},
        {"a cancel",
         {{"hang", true}, {"chunks", json::array({{{"text", "https://claude.ai/b\n"}}})}},
         [](ClaudeSignInTest& t) {
             ASSERT_TRUE(t.published_link());
             cancel_login();
         },
         AppError::external_service_error("Claude sign-in was canceled.")},
        {"the limit",
         {{"hang", true}, {"chunks", json::array({{{"text", "https://claude.ai/c\n"}}})}},
         [](ClaudeSignInTest& t) {
             ASSERT_TRUE(t.published_link());
             // The whole sign-in may take 600 seconds. The clock jumps there in one step once the
             // link is out and the tool hangs.
             tovalo::testing::advance_when_asleep(*t.rt, *t.clock, 1, 600s);
         },
         AppError::external_service_error("Claude sign-in timed out.")},
        {"a link that never ends, then a cancel",
         {{"hang", true},
          {"chunks", json::array({{{"text", "https://claude.ai/d"}, {"touch", "unended"}, {"wait_for", "more"}},
                                  {{"text", "/e"}, {"touch", "more-written"}}})}},
         [](ClaudeSignInTest& t) {
             // The sign-in reads the rest only once it has looked at the start.
             ASSERT_TRUE(t.reached("unended"));
             ASSERT_TRUE(t.output_read());
             t.release("more");
             ASSERT_TRUE(t.reached("more-written"));
             ASSERT_TRUE(t.output_read());
             EXPECT_FALSE(login_link());
             cancel_login();
         },
         AppError::external_service_error("Claude sign-in was canceled.")},
    };
    // Each case starts the tool exactly once, so this index matches the tool's records across the
    // loop.
    std::size_t run = 0;
    // All cases share one slot without a reset in between. If one of them left it taken, the
    // sign-in of the next would be refused as already running.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.tool_scenario({{"login", c.login}});
        auto running = start_login();
        c.act(*this);
        auto ended = finish(running);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), c.expected);
        // However a sign-in ends, its tool process must be gone as well, not only the result
        // delivered.
        EXPECT_TRUE(tovalo::testing::process_gone(tool_pid(run++), 5000ms));
        EXPECT_FALSE(login_link());
        EXPECT_EQ(await(submit_login_code("ab#cd")).error(),
                  AppError::external_service_error("No Claude sign-in is waiting for a code."));
    }
}

TEST_F(ClaudeSignInTest, ACancelWithoutASignInChangesNothing) {
    // With nothing running, the cancel must leave no trace. If it were remembered, the sign-in
    // started below would end as canceled at once.
    cancel_login();
    EXPECT_FALSE(login_link());
    fake.tool_scenario({{"login", {{"code", "ab#cd"}, {"chunks", json::array({{{"text", "https://claude.ai/e\n"}}})}}}});
    auto running = start_login();
    EXPECT_EQ(published_link(), "https://claude.ai/e");
    EXPECT_TRUE(await(submit_login_code("ab#cd")));
    EXPECT_TRUE(finish(running));
}

TEST(ClaudeSignInCode, OnlyAWholeCodeIsTaken) {
    const AppError incomplete =
        AppError::validation_error("This code is not complete. Copy the full code from the Claude page.");
    const AppError empty = AppError::validation_error("Paste the code from the Claude page.");
    // Outer blank space is cut off first, including the wide space U+3000. What is left needs text
    // on both sides of a '#' and may hold no control characters. Further '#' signs are fine, as in
    // "a#b#c". Nothing left at all gets its own message.
    struct Case {
        std::string pasted;
        Result<std::string> expected;
    } cases[] = {
        {" ab#cd ", std::string("ab#cd")},
        {"\u3000\tab#cd\n", std::string("ab#cd")},
        {"a#b#c", std::string("a#b#c")},
        {"#ab", Err(incomplete)},
        {"ab#", Err(incomplete)},
        {"ab", Err(incomplete)},
        {"ab#c\nd", Err(incomplete)},
        {"ab#c\rd", Err(incomplete)},
        {std::string("ab#c\0d", 6), Err(incomplete)},
        {"ab#c\x7f", Err(incomplete)},
        {"", Err(empty)},
        {" \t\n ", Err(empty)},
    };
    // The code with a NUL byte is built with an explicit length of 6, or it would end at the NUL
    // and pass as "ab#c". The JSON dump makes such invisible characters readable in a failure
    // message.
    for (const auto& c : cases) EXPECT_EQ(login_code(c.pasted), c.expected) << json(c.pasted).dump();
}

TEST(ClaudeSignInLink, TheFirstEndedLinkOfTheText) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"Visit https://claude.ai/oauth?code=1\n", "https://claude.ai/oauth?code=1"},
        {"https://a.example/x https://b.example/y\n", "https://a.example/x"},
        {"https://a.example/x\tmore", "https://a.example/x"},
        {"https://a.example/x\u00a0more", "https://a.example/x"},      // no-break space
        {"https://a.example/x\u0085", "https://a.example/x"},          // a C1 control
        {"https://a.example/x", std::nullopt},
        {"http://a.example/x\n", std::nullopt},
        {"", std::nullopt},
    };
    // With the replace handler, dump substitutes bytes that are not valid UTF-8 instead of
    // throwing, so a failure message cannot itself break the test.
    for (const auto& c : cases) EXPECT_EQ(sign_in_link(c.text), c.expected) << json(c.text).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace
} // namespace tovalo::agents::claude::runtime::accounts::sign_in
