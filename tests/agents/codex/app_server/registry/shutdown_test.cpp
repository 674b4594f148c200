// Stops with proof of exit, driven with scripted clients: the outcomes of one
// stop, the retirement of stale app-servers, stops of a selection, the exit
// and profile changes.
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/scripted_client.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::app_server::registry::shutdown {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using tovalo::testing::eventually;

class ShutdownTest : public RegistryFixture {
protected:
    // One profile as both storage and execution profile.
    std::shared_ptr<ScriptedClient> client(const std::string& profile, On on = On::Exit) {
        return RegistryFixture::client(profile, profile, on);
    }
    std::shared_ptr<ScriptedClient> registered(const std::string& profile, On on = On::Exit) {
        return RegistryFixture::registered(profile, profile, on);
    }
    std::optional<RegisteredCodexAppServer> entry(const std::string& profile) {
        return RegistryFixture::entry({profile, profile});
    }
};

TEST_F(ShutdownTest, OneStopEndsWithProofOfExitOrNamesWhatWentWrong) {
    struct Case {
        std::string name;
        On on;
        bool exited_before;
        bool fill;
        bool exits_during_proof;
        std::string expected;
        int shutdowns;
    };
    const std::vector<Case> cases = {
        {"already exited: no command", On::Exit, true, false, false, "", 0},
        {"obeys", On::Exit, false, false, false, "", 1},
        {"full for 5 s, then exits", On::Stuck, false, true, true, "", 0},
        {"full for 5 s and lingers", On::Stuck, false, true, false,
         "External service error: Codex app-server timed out while queueing shutdown", 0},
        {"actor gone, exits in time", On::Closed, false, false, true, "", 0},
        {"actor gone, lingers", On::Closed, false, false, false,
         "External service error: Codex app-server closed its command channel before shutdown was queued", 0},
        {"ignores the command", On::Ignore, false, false, false,
         "External service error: Codex app-server timed out while stopping", 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto target = client("one-" + std::to_string(i), c.on);
        if (c.exited_before) target->exit();
        if (c.fill) target->fill_queue();
        auto stopping = tovalo::testing::start(*rt_, stop_client_process(target));
        if (c.fill) advance(1, 5s);
        if (c.expected.empty() && c.on != On::Exit && !c.exited_before) {
            ASSERT_TRUE(eventually([&] { return rt_->manual_sleepers() >= 1; }));
            target->exit();
        } else if (!c.expected.empty()) {
            advance(1, 3s);
        }
        ASSERT_TRUE(stopping.wait());
        EXPECT_EQ(text(stopping.take()), c.expected);
        // The scripted actor counts a command after the stop has queued it.
        EXPECT_TRUE(eventually([&] { return target->shutdowns_received() == c.shutdowns; }))
            << target->shutdowns_received();
    }
}

TEST_F(ShutdownTest, AStopOutlivesItsCancelledCaller) {
    auto target = registered("cancelled", On::Ignore);
    (void)run(registry_->mark_client_retiring_if_matches(target));
    auto gave_up = tovalo::testing::start(
        *rt_, platform::async::timeout(1s, shutdown_registered_client(registry_, target)));
    advance(2, 1s);
    ASSERT_TRUE(gave_up.wait());
    EXPECT_FALSE(gave_up.take().has_value());
    // The stop goes on: the exit within its 3 s is proof enough to remove the entry.
    target->exit();
    EXPECT_TRUE(eventually([&] { return !entry("cancelled"); }));
}

TEST_F(ShutdownTest, RetirementStopsIdleStaleServersAndWaitsForLeasedOnes) {
    auto idle = registered("idle");
    auto leased = registered("leased");
    auto fresh = registered("fresh");
    registry_->request_rotation("idle");
    registry_->request_rotation("leased");
    auto lease = CountedCodexAppServerLease::acquire(registry_, runtime_of("leased", "leased"));
    ASSERT_TRUE(swap_shutdown_state(kShutdownNormal, kShutdownRetirementPending));
    run(finish_pending_app_server_shutdown(registry_));
    EXPECT_FALSE(entry("idle"));
    EXPECT_TRUE(entry("leased") && !entry("leased")->retiring);
    EXPECT_TRUE(entry("fresh"));
    EXPECT_EQ(shutdown_state(), kShutdownRetirementPending);
    // The last lease's drop retires it and ends the pending state.
    lease.reset();
    EXPECT_TRUE(eventually([&] { return !entry("leased"); }));
    EXPECT_TRUE(eventually([] { return shutdown_state() == kShutdownNormal; }));
    EXPECT_TRUE(entry("fresh"));
}

TEST_F(ShutdownTest, AFailedRetirementLeavesTheEntryRetiringAndTheStatePending) {
    auto stubborn = registered("stubborn", On::Ignore);
    registry_->request_rotation("stubborn");
    ASSERT_TRUE(swap_shutdown_state(kShutdownNormal, kShutdownRetirementPending));
    auto retiring = tovalo::testing::start(*rt_, ended(finish_pending_app_server_shutdown(registry_)));
    advance(1, 3s);
    ASSERT_TRUE(retiring.wait());
    ASSERT_TRUE(entry("stubborn"));
    EXPECT_TRUE(entry("stubborn")->retiring);
    EXPECT_TRUE(run(registry_->any_rotation_pending()));
    EXPECT_EQ(shutdown_state(), kShutdownRetirementPending);
    stubborn->exit();
}

TEST_F(ShutdownTest, ASelectionStopsAllAndReportsTheFirstFailureInStartOrder) {
    std::map<std::string, std::shared_ptr<ScriptedClient>> clients = {
        {"a", registered("a", On::Exit)}, {"b", registered("b", On::Ignore)}, {"c", registered("c", On::Closed)}};
    const std::map<std::string, std::string> failure = {
        {"b", "External service error: Codex app-server timed out while stopping"},
        {"c", "External service error: Codex app-server closed its command channel before shutdown was queued"}};
    std::string first_failing;
    for (const auto& [pair, e] : registry_->servers().entries) {
        if (first_failing.empty() && failure.contains(pair.storage_profile_id)) first_failing = pair.storage_profile_id;
    }
    Selection everything;
    auto stopping = tovalo::testing::start(*rt_, shutdown_registered_clients(registry_, std::move(everything)));
    // The obedient one's proof comes first; until then its own wait may be one of the sleepers.
    ASSERT_TRUE(eventually([&] { return !registered_now({"a", "a"}); }));
    ASSERT_TRUE(eventually([&] { return clients["b"]->shutdowns_received() == 1; }));
    advance(2, 3s);
    ASSERT_TRUE(stopping.wait());
    EXPECT_EQ(text(stopping.take()), failure.at(first_failing));
    EXPECT_FALSE(entry("a"));
    EXPECT_TRUE(entry("b") && entry("b")->retiring);
    EXPECT_TRUE(entry("c") && entry("c")->retiring);
    EXPECT_EQ(clients["b"]->shutdowns_received(), 1);
    EXPECT_FALSE(registry_->last_used({"b", "b"}));
    clients["b"]->exit();
    clients["c"]->exit();
}

TEST_F(ShutdownTest, AtExitEverythingIsRefusedAfterwards) {
    run(registry_->shutdown_codex_app_server_for_app_exit());
    EXPECT_EQ(shutdown_state(), kShutdownExiting);
    auto refused = registry_->ensure_accepts_operations();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Codex is unavailable while Tovalo is shutting down.");
    auto change = run(stop_codex_app_server_for_configuration_change(registry_, "p"));
    EXPECT_EQ(text(change), "Validation error: Codex is unavailable while Tovalo is shutting down.");
}

TEST_F(ShutdownTest, AProfileChangeIsRefusedWhileTheProfileIsBusy) {
    const std::string busy =
        "Validation error: Cannot change this Codex subscription while it is running an app-server operation. Wait "
        "for its current operation to finish, then try again.";
    auto target = registered("p");
    auto other = registered("q");
    {
        auto lease = CountedCodexAppServerLease::acquire(registry_, runtime_of("p", "p"));
        EXPECT_EQ(text(run(stop_codex_app_server_for_configuration_change(registry_, "p"))), busy);
    }
    observe_descendant_thread_activity({"p", "p"}, types::notifications::CodexAppServerNotification{
                                                       types::notifications::ThreadStarted{"child", "root", {}}});
    EXPECT_EQ(text(run(stop_codex_app_server_for_configuration_change(registry_, "p"))), busy);
    clear_descendant_thread_activity({"p", "p"});
    set_active_turns_probe([](std::string_view profile) { return profile == "p"; });
    EXPECT_EQ(text(run(stop_codex_app_server_for_configuration_change(registry_, "p"))), busy);
    set_active_turns_probe({});
    EXPECT_TRUE(entry("p"));
    EXPECT_EQ(target->shutdowns_received(), 0);

    registry_->request_rotation("p");
    EXPECT_EQ(text(run(stop_codex_app_server_for_configuration_change(registry_, "p"))), "");
    EXPECT_FALSE(entry("p"));
    EXPECT_TRUE(entry("q"));
    EXPECT_EQ(registry_->auth_generation_for_profile("p"), 0u);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::registry::shutdown
