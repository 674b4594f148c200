// Proof of exit with the real client on the scripted fake app-server: the
// stop's bounded wait, and the unbounded wait before a Codex home is released.
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/scripted_client.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"

namespace tovalo::agents::codex::app_server::registry::shutdown {
namespace {

using namespace app_server::testing_support;
using registry::testing_support::TestRegistry;
using registry::testing_support::ended;
using registry::testing_support::text;

class ProofOfExit : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        reset_codex_shutdown_mark_for_tests();
        // The stops wait on the caller's clock; the actor keeps its own.
        registry_->set_runtime_for_tests(*caller_);
    }
    void TearDown() override {
        FakeClientTest::TearDown();
        reset_codex_shutdown_mark_for_tests();
    }
    std::shared_ptr<TestRegistry> registry_ = std::make_shared<TestRegistry>();
};

TEST_F(ProofOfExit, TheBoundedStopOfARegisteredClient) {
    struct Case {
        std::string name;
        json rules;
        std::string trigger; // a request that changes the fake first, if any
        bool actor_clock_runs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the child is stopped by the actor", json::array(), "", true, ""},
        {"the actor closed its channel and the child ends", json::array({rule("close", {{{"close_stdout", true}}})}),
         "close", true, ""},
        {"the child lingers past 3 s", json::array(), "", false,
         "External service error: Codex app-server timed out while stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layout_.runtime.storage_home);
        fs::create_directories(layout_.runtime.storage_home);
        scenario(c.rules);
        auto client = start_client();
        ASSERT_TRUE(client);
        const pid_t pid = fake_pid();
        ASSERT_TRUE(on_caller(registry_->register_client_if_vacant(client)));
        ASSERT_TRUE(on_caller(registry_->mark_client_retiring_if_matches(client)));
        if (!c.trigger.empty()) {
            ClockPusher pusher(clock_, 100ms);
            (void)on_actor_runtime(client->request(c.trigger, json()));
        }
        std::optional<ClockPusher> actor_clock;
        if (c.actor_clock_runs) actor_clock.emplace(clock_, 100ms);
        auto stopping = testing::start(*caller_, shutdown_registered_client(registry_, client));
        if (c.actor_clock_runs) {
            // Slower than the actor's clock: its 2 s grace ends well within the 3 s.
            ClockPusher caller_clock(caller_clock_, 10ms);
            ASSERT_TRUE(stopping.wait());
        } else {
            testing::advance_when_asleep(*caller_, *caller_clock_, 1, 3s);
        }
        ASSERT_TRUE(stopping.wait());
        EXPECT_EQ(text(stopping.take()), c.expected);
        const bool removed = registry_->servers().entries.empty();
        EXPECT_EQ(removed, c.expected.empty());
        if (c.expected.empty()) {
            EXPECT_TRUE(testing::process_gone(pid));
            EXPECT_TRUE(client->process_has_stopped());
        }
        // What is left is killed by the fixture.
        registry_->servers().entries.clear();
        TearDown();
        started_.clear();
    }
}

TEST_F(ProofOfExit, BeforeAHomeReleaseTheWaitEndsOnlyWithTheExit) {
    struct Case {
        std::string name;
        bool stuck_actor; // its queue stays full: the child is killed
    };
    for (const Case& c : {Case{"a full channel for 5 s", true}, Case{"queued, then the actor's 2 s kill", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layout_.runtime.storage_home);
        fs::create_directories(layout_.runtime.storage_home);
        scenario(blocking_rules());
        auto client = start_client();
        ASSERT_TRUE(client);
        const pid_t pid = fake_pid();
        if (c.stuck_actor) {
            block_the_actor(*client);
            while (client->shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) {
            }
        }
        platform::log::capture_start();
        auto releasing = testing::start(*caller_, ended(shutdown_unregistered_client_before_home_release(registry_, client)));
        if (c.stuck_actor) testing::advance_when_asleep(*caller_, *caller_clock_, 1, 5s);
        // The bounded stop fails on the caller's clock while the actor's stands
        // still; the release says so before it waits for the exit.
        testing::advance_when_asleep(*caller_, *caller_clock_, 1, 3s);
        ASSERT_TRUE(testing::eventually([] {
            return platform::log::capture_peek().find("cleanup is waiting for process exit after shutdown failed") !=
                   std::string::npos;
        }));
        (void)platform::log::capture_take();
        if (c.stuck_actor) {
            // No command reached the actor: the child is killed, with the actor's clock standing still.
            EXPECT_TRUE(testing::process_gone(pid, 5000ms));
        } else {
            EXPECT_FALSE(releasing.done());
            EXPECT_FALSE(testing::process_gone(pid));
        }
        // Now the actor may end the child (after its 2 s, or at once after the kill).
        ClockPusher pusher(clock_, 100ms);
        ASSERT_TRUE(releasing.wait());
        EXPECT_TRUE(testing::process_gone(pid));
        EXPECT_TRUE(client->process_has_stopped());
        TearDown();
        started_.clear();
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server::registry::shutdown
