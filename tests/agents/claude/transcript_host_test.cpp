// The transcript host against the scripted fake host: the default account
// whatever is active, reads beside a flood of events, and its stop.
#include "agents/claude/transcript_host.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace tovalo::agents::claude {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs TranscriptHost against a fake Claude runtime laid out in the test's own resource folder.
// The tests that talk to a running host script its answers with host_scenario before open(), then
// read through the host and give it up to TranscriptHost::close. Each task is driven to its end on
// the fixture's runtime by await, so a hang ends as a test failure after kHangGuard.
class TranscriptHostTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
    }

    // Throws instead of using ASSERT_*, which only works in functions returning void. GoogleTest
    // reports the exception as a failure of the test.
    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // A Task<void> has no value to move out, so this overload only checks that the task ended in
    // time.
    void await(platform::async::Task<void> task) {
        if (!platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard)) throw std::runtime_error("the task did not finish");
    }
    Result<TranscriptHost> open() {
        runtime::process::ClaudeHostOptions options;
        // Only a bound for a host that never answers: a loaded machine took
        // over 5 s to pass the flood test's events through the sanitized host.
        options.request_limit = 30s;
        options.close_limit = 1s;
        options.exit_limit = 2s;
        // The host gets the same runtime that await drives.
        options.runtime = rt.get();
        return await(TranscriptHost::open(app, options));
    }

    // Members are built in the order they are declared: fake reads app->directories(), so app has
    // to stay above it.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    // The first test asserts that this variable is absent from the host's environment, so a value
    // from the shell running the tests must not leak in.
    tovalo::testing::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", nullptr};
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
};

TEST_F(TranscriptHostTest, ReadsOnTheDefaultAccountWhateverIsActive) {
    const std::string id = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    const fs::path folder = app->directories().local_data / "claude" / "accounts" / id;
    // Has to exist before the check at the end of the test: fs::is_empty throws on a missing path.
    fs::create_directories(folder);
    // Makes this account the active one, so that a host started on the active account would differ
    // from one on the default.
    exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, 0, 0)",
         {runtime::accounts::kActiveAccountSettingKey, id});
    fake.host_scenario({{"rules", json::array({{{"match", {{"method", "history"}}},
                                                {"actions", json::array({{{"answer", {{"result", {{"messages", json::array()}}}}}}})}}})}});

    auto host = open();
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_EQ(await(host->read({{"method", "history"}, {"sessionId", "c-1"}})), (json{{"messages", json::array()}}));
    EXPECT_FALSE(fake.host_records_of("start").at(0)["env"].contains("CLAUDE_CONFIG_DIR"));
    EXPECT_TRUE(fs::is_empty(folder)); // not prepared
    await(TranscriptHost::close(std::move(*host)));
}

TEST_F(TranscriptHostTest, StillAnswersWhileItsHostFloodsEvents) {
    // The answer is the last action of its rule, behind 600 events, and 3000 more are sent at
    // start. Three reads therefore have 3000 + 3 * 600 = 4800 events to get past.
    fake.host_scenario({{"on_start", json::array({{{"event", {{"event", "message"}, {"message", {{"type", "x"}}}}},
                                                   {"count", 3000}}})},
                        {"rules", json::array({{{"match", {{"method", "saved"}}},
                                                {"actions", json::array({{{"event", {{"event", "message"}}}, {"count", 600}},
                                                                         {{"answer", {{"result", {{"saved", true}}}}}}})}}})}});
    auto host = open();
    ASSERT_TRUE(host) << host.error().to_string();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(await(host->read({{"method", "saved"}})), (json{{"saved", true}}));
    }
    await(TranscriptHost::close(std::move(*host)));
}

TEST_F(TranscriptHostTest, ClosingAnExitedHostSendsNothingAndLogsNothing) {
    fake.host_scenario({{"rules", json::array({{{"match", {{"method", "die"}}}, {"actions", json::array({{{"exit", 0}}})}}})}});
    auto host = open();
    ASSERT_TRUE(host);
    auto died = await(host->read({{"method", "die"}}));
    EXPECT_EQ(died.error(), AppError::external_service_error("The Claude host closed its output."));
    // Taken before close() consumes the host, to watch the process from outside.
    auto process = host->host();
    // The read fails as soon as the output closes, which can come before the exit is noticed.
    // Without this wait, close() might still meet a live process.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !process->is_alive(); }));
    platform::log::capture_start();
    await(TranscriptHost::close(std::move(*host)));
    EXPECT_EQ(platform::log::capture_take(), "");
    // The one request is "die" itself, so close() sent none.
    EXPECT_EQ(fake.host_records_of("request").size(), 1u);
}

TEST_F(TranscriptHostTest, AnUnpackagedRuntimeCannotOpen) {
    // Takes away only the entry script; the rest of the fake runtime stays in place.
    fs::remove(app->directories().resources / "claude" / "host" / "entry.mjs");
    auto host = open();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code(), "CONFIG_ERROR");
    EXPECT_TRUE(host.error().detail().starts_with("The Claude runtime is not packaged: "));
}

} // namespace
} // namespace tovalo::agents::claude
