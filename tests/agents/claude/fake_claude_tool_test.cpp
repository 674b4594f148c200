// The scripted `claude` tool that the sign-in tests drive: it plays its
// scenario per command and records how it was started.
#include "platform/process/child.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the scripted executable as a real child process and checks what a caller gets back: its
// output bytes, its exit code, or an error when the time limit runs out. A test first hands the
// scenario to the runtime object, then runs the tool found below the same temporary folder, and
// last reads the start records those runs left behind.
class FakeClaudeToolTest : public ::testing::Test {
protected:
    Result<platform::process::Output> run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                          std::chrono::milliseconds limit = 5000ms) {
        platform::process::Command command(dir.path() / "resources" / "claude" / "claude");
        command.args(std::move(args));
        return platform::process::run(command, limit, std::move(input));
    }

    // Must stay declared before `fake`: members are built in declaration order, and the
    // initializer of `fake` calls dir.path().
    TempDir dir;
    FakeClaudeRuntime fake{dir.path() / "resources", dir.path() / "fake"};
};

TEST_F(FakeClaudeToolTest, PlaysEachCommandAsScripted) {
    fake.tool_scenario({{"status", {{"stdout", R"({"loggedIn":true})"}, {"exit", 0}}},
                        {"logout", {{"exit", 3}}},
                        {"login", {{"chunks", json::array({{{"text", "Visit "}, {"pause_ms", 20}},
                                                           {{"text", "https://claude.ai/oauth?x=1\n"}}})},
                                   {"code", "abc-123"}}}});
    auto status = run({"auth", "status", "--json"});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stdout_bytes, R"({"loggedIn":true})");
    EXPECT_TRUE(status->status.success());
    EXPECT_EQ(run({"auth", "logout"})->status.code, 3);

    // The input is the scripted code plus a newline, so login exits with 0; "wrong" below makes
    // the same command exit with 1. The two chunks arrive joined as one text.
    auto signed_in = run({"auth", "login", "--claudeai"}, "abc-123\n");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->stdout_bytes, "Visit https://claude.ai/oauth?x=1\n");
    EXPECT_EQ(signed_in->status.code, 0);
    EXPECT_EQ(run({"auth", "login", "--claudeai"}, "wrong\n")->status.code, 1);

    auto records = fake.tool_records();
    // Four runs in start order: status, logout and two logins, so index 1 is the logout.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1]["argv"][1], "auth");
    EXPECT_EQ(records[1]["argv"][2], "logout");
    EXPECT_EQ(records[0]["env"]["TOVALO_FAKE_CLAUDE_DIR"], fake.folder().string());
}

TEST_F(FakeClaudeToolTest, HangsWhenToldTo) {
    fake.tool_scenario({{"status", {{"hang", true}}}});
    // The short limit replaces the default of 5000 ms, which a hanging tool would use up in full.
    auto hung = run({"auth", "status", "--json"}, std::nullopt, 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().code(), "IO_ERROR");
}

} // namespace
} // namespace tovalo::testing
