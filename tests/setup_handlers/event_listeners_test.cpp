/*
 * Checks the event listeners and the two repeating tasks, the token poll and the cleanup of old
 * sign-in attempts, with neighbours that only count their calls. Time is a manual clock, so whole
 * periods pass without real waiting. The tasks run in the background: a test waits until a task is
 * asleep, advances the clock, and then polls the counter until the effect shows. Advancing before
 * the task sleeps would not wake it, which is why the order matters.
 */
#include "setup_handlers/event_listeners.hpp"

#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawned_tasks.hpp"
#include "platform/log/log.hpp"
#include "runtime/auth0_state_store.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace tovalo::setup_handlers::event_listeners {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class EventListenersTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::capture_start();
        shell_ = std::make_shared<testing::FakeShell>(dir_.path());
        shell_->add_window("main");
        rt_ = testing::make_runtime(clock_);
    }
    void TearDown() override {
        // The counters are declared after rt_ and would be destroyed before it, while tasks could
        // still raise them; ending the runtime here comes first.
        rt_.reset();
        (void)platform::log::capture_take();
    }

    Neighbours counting() {
        Neighbours n;
        n.runtime = rt_.get();
        n.initialize_connection = [this](std::shared_ptr<platform::shell::AppHandle>) -> platform::async::Task<Result<void>> {
            ++connects_;
            co_return Result<void>{};
        };
        n.cleanup_old_attempts = [this](runtime::Auth0StateStore&) -> Result<void> {
            // The second call alone fails. The first is the one made at once, so a loop that ended
            // on an error would never reach a third.
            if (++cleanups_ == 2) return std::unexpected(AppError::internal_error("store busy"));
            return {};
        };
        return n;
    }

    testing::TempDir dir_;
    std::shared_ptr<testing::FakeShell> shell_;
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_;
    std::atomic<int> connects_{0};
    std::atomic<int> cleanups_{0};
};

TEST_F(EventListenersTest, TerminateConnectionsReportsTheLinkTerminatedWithoutStoppingIt) {
    register_listeners(shell_, counting());
    std::vector<std::string> heard;
    shell_->listen("device-link-status", [&](std::string_view payload) { heard.emplace_back(payload); });
    ASSERT_TRUE(shell_->emit("terminate-connections", nullptr));
    // No waiting is needed: the listener has run by the time emit returns.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(heard[0]), (nlohmann::json{{"status", "disconnected"}, {"reason", "terminated"}}));
    bool to_windows = false;
    // The listener above shows delivery inside the program. The windows are checked apart, by a
    // recorded emit of the same event with no label.
    for (const auto& e : shell_->emitted()) to_windows |= e.event == "device-link-status" && e.label.empty();
    EXPECT_TRUE(to_windows);
    EXPECT_EQ(connects_.load(), 0);
}

TEST_F(EventListenersTest, TokenRefreshRestartsTheLinkOncePerEvent) {
    register_listeners(shell_, counting());
    ASSERT_TRUE(shell_->emit("auth-token-refreshed", nullptr));
    // Sent without waiting for the first restart, so two events close together must still give two
    // connects, not one.
    ASSERT_TRUE(shell_->emit("auth-token-refreshed", nullptr));
    EXPECT_TRUE(eventually([&] { return connects_.load() == 2; }));
    EXPECT_NE(platform::log::capture_peek().find("Auth token refreshed, restarting DeviceLinkClient"), std::string::npos);
}

TEST_F(EventListenersTest, TokenPollReadsEveryFiveSecondsAndStartsTheLinkOnce) {
    auto tokens = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>());
    ASSERT_TRUE(shell_->manage(tokens));
    start_device_link_after_auth(shell_, counting());
    // Each round waits for the poll to sleep and then moves the clock by one period, so three
    // reads find no token.
    for (int i = 0; i < 3; ++i) testing::advance_when_asleep(*rt_, *clock_, 1, kTokenPollPeriod);
    // The last wake-up's read must be over before the token exists, or that
    // read finds it and the poll never sleeps again.
    ASSERT_TRUE(eventually([&] { return rt_->manual_sleepers() >= 1; }));
    EXPECT_EQ(connects_.load(), 0);
    testing::run(*rt_, tokens->set(std::string("header.payload.sig")));
    // The fourth wake-up is the first that can find the token.
    testing::advance_when_asleep(*rt_, *clock_, 1, kTokenPollPeriod);
    ASSERT_TRUE(eventually([&] { return connects_.load() == 1; }));
    // Done: the poll has ended, never to sleep again.
    ASSERT_TRUE(eventually([&] { return platform::async::spawned_tasks_running_for_tests(*rt_) == 0; }));
    // One connect alone could also come from a poll that goes on; no running task and no sleeper
    // show that it has ended.
    EXPECT_EQ(rt_->manual_sleepers(), 0u);
    EXPECT_EQ(connects_.load(), 1);
}

TEST_F(EventListenersTest, AttemptCleanupRunsAtOnceThenEveryPeriodAndSurvivesAFailure) {
    start_auth0_cleanup_loop(runtime::Auth0StateStore::create(), counting());
    ASSERT_TRUE(eventually([&] { return cleanups_.load() == 1; }));
    // Stops one second short of the period: the count must stay at 1, and the advance by 1s below
    // completes the period and brings the second run.
    testing::advance_when_asleep(*rt_, *clock_, 1, kAttemptCleanupPeriod - 1s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*rt_, 1s));
    EXPECT_EQ(cleanups_.load(), 1);
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return cleanups_.load() == 2; }));
    // The second run returned "store busy", so reaching 3 after one more full period shows that
    // the loop outlived the error and kept its rhythm.
    testing::advance_when_asleep(*rt_, *clock_, 1, kAttemptCleanupPeriod);
    ASSERT_TRUE(eventually([&] { return cleanups_.load() == 3; }));
    EXPECT_NE(platform::log::capture_peek().find("Failed to cleanup old auth attempts: "), std::string::npos);
}

} // namespace
} // namespace tovalo::setup_handlers::event_listeners
