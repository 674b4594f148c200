// The registry of app-servers: its state, the lease counters, sign-ins, child
// thread residency and the stops with proof of exit, driven with scripted
// clients whose "process" ends when told.
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/scripted_client.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::app_server::registry {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace n = types::notifications;
using tovalo::testing::eventually;

using RegistryTest = RegistryFixture;

// Checks the registry's rules for which client is current, live, idle, stale or removable, without
// a real app-server. Tests mostly place scripted clients through the fixture's `registered`, run
// the registry's coroutines to their end with `run`, and compare the answers. The shutdown state
// and the child thread activity live outside the registry object, so table-driven tests reset or
// clear them between rows. Where a dropped lease or a notification leads to detached work, the
// test polls with `eventually`, and timed settlement moves only with the manual clock.
TEST_F(RegistryTest, GenerationsDecideWhichClientIsCurrentAndLive) {
    auto a = registered("s", "e");
    const LiveCodexAppServer live{a, {"s", "e"}};
    // Never rotated: generation 0, so the client is current.
    EXPECT_EQ(registry_->auth_generation_for_profile("e"), 0u);
    EXPECT_TRUE(run(registry_->client_is_current(live)));
    EXPECT_FALSE(run(registry_->any_rotation_pending()));
    // The client was registered while this generation was 0; raising it to 1 is what makes the
    // client stale in the checks below.
    registry_->request_rotation("e");
    EXPECT_EQ(registry_->auth_generation_for_profile("e"), 1u);
    // Only the execution profile's generation counts.
    registry_->request_rotation("s");
    EXPECT_FALSE(run(registry_->client_is_current(live)));
    EXPECT_TRUE(run(registry_->any_rotation_pending()));
    // Stale is not the same as unusable: until it is marked retiring, a rotated client is still
    // handed out as the live one.
    EXPECT_EQ(run(registry_->live_client_for_runtime({"s", "e"})), a);

    // Retiring: neither current nor live, not stamped, and still a pending rotation.
    EXPECT_EQ(run(registry_->mark_client_retiring_if_matches(a)), a);
    EXPECT_FALSE(a->turn_start_admission_open());
    EXPECT_FALSE(registry_->last_used({"s", "e"}));
    EXPECT_EQ(run(registry_->live_client_for_runtime({"s", "e"})), nullptr);
    // Asked again after the lookup, because a lookup that finds no live client must not stamp the
    // pair as used.
    EXPECT_FALSE(registry_->last_used({"s", "e"}));
    EXPECT_TRUE(run(registry_->live_clients_by_recency()).empty());
    EXPECT_TRUE(run(registry_->any_rotation_pending()));
    // Clearing sets the generation back to 0, so the same retiring entry no longer counts as a
    // pending rotation.
    registry_->clear_auth_generation_for_profile("e");
    EXPECT_EQ(registry_->auth_generation_for_profile("e"), 0u);
    EXPECT_FALSE(run(registry_->any_rotation_pending()));
}

TEST_F(RegistryTest, RemovalNeedsTheVeryClientAndTheRightState) {
    struct Case {
        std::string name;
        bool stranger;
        bool retiring;
        bool exited;
        // This removal takes the caller's word for the exit: the third row's client still runs,
        // yet it is removed because it is retiring.
        bool after_proof; // remove_client_after_shutdown_proof
        // This one looks at the client itself: the last row's client has stopped, so it is removed
        // without ever being marked retiring.
        bool if_stopped;  // remove_stopped_client_if_matches
    };
    const std::vector<Case> cases = {
        {"another client of the pair", true, true, true, false, false},
        {"not retiring, still running", false, false, false, false, false},
        {"retiring, still running", false, true, false, true, false},
        {"not retiring, stopped", false, false, true, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each row gets its own pair, because a row that leaves its entry in place would block the
        // next registration, which needs a vacant pair.
        const std::string storage = "removal-" + std::to_string(i);
        auto owner = registered(storage, "e");
        auto who = c.stranger ? client(storage, "e") : owner;
        if (c.retiring) (void)run(registry_->mark_client_retiring_if_matches(owner));
        if (c.exited) {
            // Both clients are stopped, so in the stranger's row the refusal can only come from it
            // not being the registered client, not from a process that still runs.
            owner->exit();
            who->exit();
        }
        const bool removed_if_stopped = run(registry_->remove_stopped_client_if_matches(who));
        EXPECT_EQ(removed_if_stopped, c.if_stopped);
        // The second removal is tried only when the first one left the entry alone. For the third
        // row the first call gives false, the second gives true, and the entry is gone.
        if (!removed_if_stopped) {
            EXPECT_EQ(run(registry_->remove_client_after_shutdown_proof(who)), c.after_proof);
        }
        // The entry must survive exactly when neither removal was due, which also catches a call
        // that reports one thing and does another.
        EXPECT_EQ(entry({storage, "e"}).has_value(), !c.after_proof && !c.if_stopped);
    }
}

TEST_F(RegistryTest, StartLocksAndStartRegistrationsArePerPair) {
    auto first = registry_->start_lock_for_runtime({"s", "e"});
    auto second = registry_->start_lock_for_runtime({"s", "e"});
    EXPECT_EQ(first, second);
    EXPECT_NE(first, registry_->start_lock_for_runtime({"s", "other"}));
    // Both handles have to go, since either one alone would keep the lock object alive.
    first.reset();
    second.reset();
    auto later = registry_->start_lock_for_runtime({"s", "e"});
    // A new lock once nobody held the old one (the address may repeat; the lock is free).
    EXPECT_TRUE(later->try_lock().has_value());

    auto registration = registry_->register_runtime_start({"s", "e"});
    ASSERT_TRUE(registration);
    // While one registration is held, a second for the same pair comes back empty instead of
    // waiting.
    EXPECT_FALSE(registry_->register_runtime_start({"s", "e"}));
    EXPECT_TRUE(registry_->runtime_start_registered({"s", "e"}));
    // The handle owns the registration: dropping it withdraws the pair, so a start that ends early
    // cannot leave its pair marked.
    registration.reset();
    EXPECT_FALSE(registry_->runtime_start_registered({"s", "e"}));
    EXPECT_TRUE(registry_->register_runtime_start({"s", "e"}));
}

TEST_F(RegistryTest, RecencyListsOpenNotRetiringClientsMostRecentFirst) {
    EXPECT_TRUE(run(registry_->live_clients_by_recency()).empty());
    auto a = registered("a", "a");
    auto b = registered("b", "b");
    auto c = registered("c", "c");
    registry_->touch_runtime({"x", "x"}); // stamp 0, as good as none
    // Touched before "a", so "a" is the more recent of the two and must be listed first.
    registry_->touch_runtime({"b", "b"});
    registry_->touch_runtime({"a", "a"});
    auto live = run(registry_->live_clients_by_recency());
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].client, a);
    EXPECT_EQ(live[1].client, b);
    EXPECT_EQ(live[2].client, c); // never stamped: least recent
    // A client whose actor ended is left out although registered.
    struct Detached : CodexAppServerClient {};
    auto gone = std::make_shared<Detached>();
    // Put straight into the map instead of being registered. The list stays at 3 although the map
    // now holds 4 entries.
    registry_->servers().entries[{"d", "d"}] = RegisteredCodexAppServer{gone, 0, false};
    EXPECT_EQ(run(registry_->live_clients_by_recency()).size(), 3u);
}

TEST_F(RegistryTest, LeasesCountPerProfileAndPair) {
    auto same = runtime_of("p", "p");
    auto split = runtime_of("s", "e");
    {
        auto lease = CountedCodexAppServerLease::acquire(registry_, same);
        // Storage and execution profiles differ here, so this one lease has to show up under both
        // "s" and "e".
        auto other = CountedCodexAppServerLease::acquire(registry_, split);
        EXPECT_TRUE(registry_->has_active_server_leases_for_profile("p"));
        EXPECT_TRUE(registry_->has_active_server_leases_for_profile("s"));
        EXPECT_TRUE(registry_->has_active_server_leases_for_profile("e"));
        // A server lease counts as a home lease too, so the home is also busy while the server is
        // in use.
        EXPECT_TRUE(registry_->has_active_home_leases_for_profile("p"));
        EXPECT_FALSE(registry_->runtime_server_is_idle({"p", "p"}));
        // Counted once for its one profile: one release clears it.
        ProfileLeaseCounters counters;
        // Both roles name "p", yet the profile's count rises by one only. Were it raised to 2, the
        // single release below would leave 1 and the profile would still look active.
        counters.acquire_runtime({"p", "p"});
        counters.release("p");
        EXPECT_FALSE(counters.is_active_for_profile("p"));
        // The pair is counted apart from its profiles, so it still stands at 1 after the profile's
        // release. The first release takes it to zero and returns true; the second finds nothing
        // to release and returns false.
        EXPECT_TRUE(counters.release_runtime({"p", "p"}));
        EXPECT_FALSE(counters.release_runtime({"p", "p"}));
        // Taking a lease is enough to stamp the pair as used; nothing else touched it in this
        // test.
        EXPECT_TRUE(registry_->last_used({"p", "p"}));
    }
    // Both leases ended with the block above, so the server and home counts must be back at zero.
    EXPECT_FALSE(registry_->has_active_server_leases_for_profile("p"));
    EXPECT_FALSE(registry_->has_active_home_leases_for_profile("e"));
    EXPECT_TRUE(registry_->runtime_server_is_idle({"p", "p"}));
    // A home lease alone keeps the pair busy.
    auto home = CodexHomeOperationLease::acquire(registry_, same);
    EXPECT_FALSE(registry_->runtime_server_is_idle({"p", "p"}));
}

TEST_F(RegistryTest, TheLastLeaseDropRetiresStaleServersOnlyWhileARetirementIsPending) {
    struct Case {
        std::string name;
        std::uint8_t state;
        bool retired;
    };
    for (const Case& c : {Case{"normal", kShutdownNormal, false}, Case{"pending", kShutdownRetirementPending, true}}) {
        SCOPED_TRACE(c.name);
        reset_codex_shutdown_mark_for_tests();
        // The "normal" row leaves its stale client registered, so the next row needs a profile of
        // its own to register under.
        const std::string profile = "stale-" + c.name;
        auto stale = registered(profile, profile);
        // Requested after the registration, so the client belongs to the older generation and is
        // stale when the lease ends.
        registry_->request_rotation(profile);
        // Read before the lease exists, since the lease and any retirement it starts hold the
        // registry too. This is the number to which the count must return.
        const auto holders = registry_.use_count();
        {
            auto lease = CountedCodexAppServerLease::acquire(registry_, runtime_of(profile, profile));
            if (c.state != kShutdownNormal) {
                // The state changes while the lease is held, so the drop at the end of the block
                // is the event that finds a retirement pending.
                ASSERT_TRUE(swap_shutdown_state(kShutdownNormal, c.state));
            }
        }
        if (c.retired) {
            // Read under the map's lock: the retirement's detached stop changes it meanwhile.
            ASSERT_TRUE(eventually([&] { return !registered_now({profile, profile}); }));
            // Exactly one: the retirement must not send a second shutdown to a client it is
            // already stopping.
            EXPECT_EQ(stale->shutdowns_received(), 1);
            // A finished retirement puts the state back to normal by itself; it happens on
            // detached work, so it is polled for.
            ASSERT_TRUE(eventually([] { return shutdown_state() == kShutdownNormal; }));
        } else {
            // A retirement the release started holds the registry until it
            // has ended: with the holders back to those before the lease,
            // none runs any more.
            ASSERT_TRUE(eventually([&] { return registry_.use_count() == holders; }));
            EXPECT_TRUE(entry({profile, profile}).has_value());
            EXPECT_EQ(stale->shutdowns_received(), 0);
        }
    }
}

TEST_F(RegistryTest, TheEndOfASignInMakesItsProfileStaleEvenAtExit) {
    struct Case {
        std::string name;
        std::uint8_t before;
        std::uint8_t after;
    };
    for (const Case& c : {Case{"normal", kShutdownNormal, kShutdownRetirementPending},
                          Case{"exiting", kShutdownExiting, kShutdownExiting}}) {
        SCOPED_TRACE(c.name);
        reset_codex_shutdown_mark_for_tests();
        // Set before the sign-in begins, so the whole sign-in, including its end, happens while
        // the program is exiting.
        if (c.before == kShutdownExiting) mark_codex_app_servers_shutting_down();
        const std::string profile = "login-" + c.name;
        registry_->begin_login_for_profile(profile);
        EXPECT_TRUE(registry_->has_active_login_for_profile(profile));
        // Read while the sign-in is active, so the rise by one below can only come from its end.
        const auto generation = registry_->auth_generation_for_profile(profile);
        {
            // The login lease takes over the counted lease, and the end of this block ends the
            // sign-in and releases the server together.
            CodexAppServerLoginLease lease(registry_, profile,
                                           CountedCodexAppServerLease::acquire(registry_, runtime_of(profile, profile)));
        }
        // Checked in both rows: even when exiting leaves no retirement to schedule, the profile
        // still becomes stale.
        EXPECT_EQ(registry_->auth_generation_for_profile(profile), generation + 1);
        EXPECT_FALSE(registry_->has_active_login_for_profile(profile));
        // A pending retirement ends by itself: nothing is stale and registered.
        if (c.after == kShutdownRetirementPending) {
            EXPECT_TRUE(eventually([] { return shutdown_state() == kShutdownNormal; }));
        } else {
            // The exiting state must not be replaced by a pending retirement.
            EXPECT_EQ(shutdown_state(), c.after);
        }
    }
}

TEST_F(RegistryTest, ChildThreadsKeepTheirAppServerBusyAsTheyReport) {
    const CodexRuntimePair pair{"child-s", "child-e"};
    // Thread activity is kept outside the registry, so the pair is noted here for TearDown to
    // clear, even if an assertion ends the test early.
    touched_.push_back(pair);
    auto started = [](const char* id, bool child) {
        // The parent id "root" is what makes this a child thread; without it the thread counts as
        // a root and is not tracked.
        n::ThreadStarted s{id, child ? std::optional<std::string>("root") : std::nullopt, std::nullopt};
        return n::CodexAppServerNotification{s};
    };
    auto status = [](const char* id, n::CodexAppServerThreadActivityStatus st) {
        return n::CodexAppServerNotification{n::ThreadStatusChanged{id, st}};
    };
    auto error = [](const char* id, bool retry) {
        return n::CodexAppServerNotification{n::ErrorReported{id, "turn", {}, retry}};
    };
    auto completed = [](const char* id) { return n::CodexAppServerNotification{n::TurnCompleted{id, "turn", {}, {}}}; };
    using S = n::CodexAppServerThreadActivityStatus;
    using R = std::optional<DescendantThreadState>;
    struct Step {
        n::CodexAppServerNotification notification;
        // The state expected right after this one notification; empty means the thread is not
        // resident.
        R expected;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // The rows follow thread "x" from a cleared pair. Idle depends on what came before: straight
    // after Started it changes nothing, but Started, Active, Idle removes the thread, because only
    // then has it done its work.
    const std::vector<Case> cases = {
        {"a root thread is not resident", {{started("x", false), std::nullopt}}},
        {"idle while started stays", {{started("x", true), DescendantThreadState::Started}, {status("x", S::Idle), DescendantThreadState::Started}}},
        {"idle after active leaves", {{started("x", true), DescendantThreadState::Started}, {status("x", S::Active), DescendantThreadState::Active}, {status("x", S::Idle), std::nullopt}}},
        {"not loaded leaves", {{started("x", true), DescendantThreadState::Started}, {status("x", S::NotLoaded), std::nullopt}}},
        {"system error leaves", {{started("x", true), DescendantThreadState::Started}, {status("x", S::SystemError), std::nullopt}}},
        {"an unknown status changes nothing", {{started("x", true), DescendantThreadState::Started}, {status("x", S::Unrecognised), DescendantThreadState::Started}}},
        {"a completed turn leaves", {{started("x", true), DescendantThreadState::Started}, {completed("x"), std::nullopt}}},
        {"active on an unknown thread adds nothing", {{status("x", S::Active), std::nullopt}}},
        {"an error of an unknown thread changes nothing", {{error("x", false), std::nullopt}}},
        {"a retried error changes nothing", {{started("x", true), DescendantThreadState::Started}, {error("x", true), DescendantThreadState::Started}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a thread left resident by the previous row would change the outcome of the
        // next.
        clear_descendant_thread_activity(pair);
        for (const Step& step : c.steps) {
            observe_descendant_thread_activity(pair, step.notification);
            auto residency = descendant_thread_residency(pair, "x");
            // The wrapping in R gives both branches a common type; a bare state and std::nullopt
            // have none.
            EXPECT_EQ(residency ? R(residency->state) : std::nullopt, step.expected);
        }
    }
    // The last row leaves "x" resident as Started, so the pair must not be reported idle, though
    // no lease is held.
    EXPECT_FALSE(registry_->runtime_server_is_idle(pair) && descendant_thread_residency(pair, "x"));

    // A failure settles after 5 s, unless the thread became active again.
    clear_descendant_thread_activity(pair);
    observe_descendant_thread_activity(pair, started("x", true));
    observe_descendant_thread_activity(pair, started("y", true));
    observe_descendant_thread_activity(pair, error("x", false));
    observe_descendant_thread_activity(pair, error("y", false));
    // Both threads have failed by now, but only "y" reports activity again, so only "x" should
    // leave when the delay is over.
    observe_descendant_thread_activity(pair, status("y", S::Active));
    EXPECT_TRUE(has_active_descendant_threads_for_profile("child-e"));
    // A failed thread still keeps the server busy until its failure settles.
    EXPECT_FALSE(registry_->runtime_server_is_idle(pair));
    // Waits for two sleepers, one settlement for each failure, before moving the clock. Moving it
    // sooner could miss a timer that has not been set yet.
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 2, 5s);
    ASSERT_TRUE(eventually([&] { return !descendant_thread_residency(pair, "x"); }));
    EXPECT_EQ(descendant_thread_residency(pair, "y")->state, DescendantThreadState::Active);
    clear_descendant_thread_activity(pair);
    EXPECT_TRUE(registry_->runtime_server_is_idle(pair));
}

TEST_F(RegistryTest, ConfigurationChangesAreRefusedWithTheirReasons) {
    const std::string sign_in =
        "Validation error: Cannot change this Codex subscription while its browser sign-in is still in progress. "
        "Finish or cancel the sign-in, then try again.";
    const std::string busy =
        "Validation error: Cannot change this Codex subscription while it is running an app-server operation. Wait "
        "for its current operation to finish, then try again.";
    struct Case {
        // Active turns and running operations lead to the same refusal; a sign-in has its own.
        bool turns, operations, signing_in;
        std::string expected;
    };
    // The first row sets all three flags and expects the sign-in text, so the sign-in is the
    // reason that wins. An empty text means the change is allowed.
    for (const Case& c : {Case{true, true, true, sign_in}, Case{false, false, true, sign_in}, Case{true, false, false, busy},
                          Case{false, true, false, busy}, Case{false, false, false, ""}}) {
        auto allowed = configuration_change_allowed(c.turns, c.operations, c.signing_in);
        EXPECT_EQ(allowed ? std::string() : allowed.error().to_string(), c.expected);
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server::registry
