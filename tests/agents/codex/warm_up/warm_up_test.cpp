// The Codex start-up task: the app-server warm-up of the active profile on the
// scripted fake app-server, then the model catalogs, then the command output
// sweep, each to its end whatever the previous step did.
#include "agents/codex/auth/codex_profile_fixture.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/warm_up/warm_up.hpp"
#include "agents/dispatch/selection/catalog_warm_up.hpp"
#include "platform/log/log.hpp"

namespace tovalo::agents::codex::warm_up {
namespace {

using namespace auth::profile_testing;

// Runs the start-up chain against a fake app-server, with doubles for the two later steps. Each
// double writes a log line when called, so the captured log shows both that a step ran and when.
// The first test has an active profile and checks the whole sequence. The second has none, and
// then makes the sweep fail through the background variant.
struct ScriptedCatalogWarmer final : dispatch::selection::ModelCatalogWarmer {
    platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle>) override {
        LOG_INFO("app::test", "model catalogs warmed");
        co_return;
    }
};

// Sweeps nothing of its own: answers a scripted count or failure.
struct ScriptedSweepStore final : command_output::CommandOutputStore {
    // The default of 3 is the count the first test expects in the log; the second test sets 0 and
    // then an error.
    Result<std::size_t> answer = std::size_t{3};
    platform::async::Task<Result<std::size_t>> sweep_orphaned_artifacts() override {
        // Logged before the answer is given, so a sweep that fails still shows that it ran.
        LOG_INFO("app::test", "sweep ran");
        co_return answer;
    }
};

class CodexWarmUp : public CodexProfileFixture {
protected:
    // The base fixture goes first because the doubles are registered on its shell_. They are
    // registered under their interface types, which is how the chain finds them.
    void SetUp() override {
        CodexProfileFixture::SetUp();
        shell_->manage<dispatch::selection::ModelCatalogWarmer>(std::make_shared<ScriptedCatalogWarmer>());
        shell_->manage<command_output::CommandOutputStore>(store_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        CodexProfileFixture::TearDown();
    }
    // Looks for the parts one after another, with any text allowed between them. For the log "a b
    // a", the parts {"b", "a"} pass and {"b", "b"} fail.
    static bool in_order(const std::string& logs, const std::vector<std::string>& parts) {
        std::size_t at = 0;
        for (const auto& p : parts) {
            at = logs.find(p, at);
            if (at == std::string::npos) return false;
            // Moving past the match keeps one stretch of the log from counting for two parts.
            at += p.size();
        }
        return true;
    }

    // Created before SetUp registers it and kept here, so a test can change the answer later.
    std::shared_ptr<ScriptedSweepStore> store_ = std::make_shared<ScriptedSweepStore>();
};

TEST_F(CodexWarmUp, TheActiveProfilesServerIsStartedAndLeftIdleThenCatalogsThenTheSweep) {
    const std::string id = add_profile("authenticated");
    // The warm-up picks its profile from this setting; adding a profile does not make it active.
    ASSERT_TRUE(settings_->set_setting(auth::kActiveCodexProfileSettingKey, id));
    scenario_for(id, json::array());

    // The chain has run to its end when this returns, so the log can be taken at once.
    on_caller(warm_codex_app_server_then_sweep_command_outputs(shell_));
    const auto logs = platform::log::capture_take();
    // The duration differs from run to run, so the first message is matched as the text before it
    // and the "ms" after it.
    EXPECT_TRUE(in_order(logs, {"INFO app::app_setup: Codex app-server warmed in ", "ms\n",
                                "INFO app::test: model catalogs warmed\n", "INFO app::test: sweep ran\n",
                                "INFO app::app_setup: Removed 3 orphaned command output artifacts\n"}))
        << logs;
    // The server stays registered for the next user of the profile.
    EXPECT_TRUE(live_client(id));
}

TEST_F(CodexWarmUp, WithoutAnActiveProfileTheWarmUpIsSkippedAndTheRestStillRuns) {
    store_->answer = std::size_t{0};
    on_caller(warm_codex_app_server_then_sweep_command_outputs(shell_));
    auto logs = platform::log::capture_take();
    EXPECT_TRUE(in_order(logs, {"INFO app::app_setup: Skipping Codex app-server warm-up: ",
                                "INFO app::test: model catalogs warmed\n", "INFO app::test: sweep ran\n"}))
        << logs;
    EXPECT_EQ(logs.find("orphaned"), std::string::npos) << "a count of 0 is not logged";

    store_->answer = Err(AppError::database_error("the journal is gone"));
    // The earlier capture was already taken, so a new one has to start before the task can log its
    // warning.
    platform::log::capture_start();
    warm_codex_app_server_then_sweep_command_outputs_in_background(shell_);
    // The background variant returns without waiting for the chain, so the log is polled; peeking
    // leaves the captured text in place for the next try.
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        return platform::log::capture_peek().find("WARN app::app_setup: Failed to sweep orphaned command output artifacts: Database error: the "
                         "journal is gone\n") != std::string::npos;
    }));
}

} // namespace
} // namespace tovalo::agents::codex::warm_up
