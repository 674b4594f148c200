// Leasing the app-server of a runtime pair: reuse, replacement after a
// sign-in, fencing of lost clients, the bounded start and its late
// registration, sign-in leases, the entry points and the eviction.
#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/app_server/registry/login.hpp"
#include "agents/codex/auth/service.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::agents::codex::app_server::registry::lifecycle_testing {
namespace {

using namespace std::chrono_literals;
using On = ScriptedClient::OnShutdown;

// Compared by exact equality with the whole error text, including the prefix for the kind of
// error, so a change of wording or of kind fails the test.
constexpr std::string_view kAuthChanged =
    "Validation error: Codex authentication changed while this session is running. Wait for the current operation to "
    "finish, then try again.";
constexpr std::string_view kStillStarting =
    "Validation error: This Codex subscription is still starting. Wait for it to finish, then try again.";

TEST_F(CodexAppServerLeasing, ASecondLeaseOfACurrentLivePairGetsTheSameClientAndStartsNothing) {
    auto first = lease(runtime_of("p", "p"));
    ASSERT_TRUE(first) << error_text(first);
    auto second = lease(runtime_of("p", "p"));
    ASSERT_TRUE(second) << error_text(second);
    EXPECT_EQ(first->client, second->client);
    EXPECT_EQ(registry_->spawns.load(), 1);
    // The pair is busy as long as a lease on it is held. Both leases have to end before it counts
    // as idle, which is what allows a server to be replaced or evicted in the tests below.
    EXPECT_FALSE(registry_->runtime_server_is_idle({"p", "p"}));
    first->lease.reset();
    second->lease.reset();
    EXPECT_TRUE(registry_->runtime_server_is_idle({"p", "p"}));
}

TEST_F(CodexAppServerLeasing, AfterASignInEndsABusyPairRefusesThenTheStaleServerIsReplacedOnceIdle) {
    auto held = lease(runtime_of("p", "p"));
    ASSERT_TRUE(held);
    auto stale = registry_->scripted_client(0);
    // A sign-in of the execution profile ends.
    { CodexAppServerLoginLease ended(registry_, "p", nullptr); }
    // The end of the sign-in raised the profile's generation from 0 to 1. The running server was
    // registered under 0, which makes it stale without anything having touched it.
    EXPECT_EQ(registry_->auth_generation_for_profile("p"), 1u);
    EXPECT_EQ(shutdown_state(), kShutdownRetirementPending);

    // The stale server can be neither handed out nor stopped while its lease is held, so the
    // request is refused. The spawn count shows that no second server is started beside it.
    auto refused = lease(runtime_of("p", "p"));
    EXPECT_EQ(error_text(refused), kAuthChanged);
    EXPECT_EQ(registry_->spawns.load(), 1);

    // The last lease ends: the retirement stops the stale server with proof.
    held->lease.reset();
    // The retirement runs on after the lease's reset has returned, so its result has to be waited
    // for. The shutdown state gets a wait of its own below, because the entry can vanish before
    // the state is back to normal.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !entry({"p", "p"}).has_value(); }));
    EXPECT_EQ(stale->shutdowns_received(), 1);
    EXPECT_TRUE(stale->process_has_stopped());
    ASSERT_TRUE(tovalo::testing::eventually([] { return shutdown_state() == kShutdownNormal; }));

    auto next = lease(runtime_of("p", "p"));
    ASSERT_TRUE(next) << error_text(next);
    EXPECT_NE(next->client, stale);
    EXPECT_EQ(registry_->spawns.load(), 2);
    // The new entry carries generation 1, equal to the profile's, so it is current and later
    // leases can share it.
    EXPECT_EQ(entry({"p", "p"})->auth_generation, 1u);
}

TEST_F(CodexAppServerLeasing, AClientWhoseActorIsGoneIsFencedAndStoppedEvenWhileBusy) {
    // Registered directly instead of being spawned, so the count of 1 at the end is the
    // replacement alone. Closed stands for a client that can no longer take a shutdown command.
    auto lost = std::make_shared<ScriptedClient>(runtime_of("p", "p"), *rt_, On::Closed);
    ASSERT_TRUE(run(registry_->register_client_if_vacant(lost)));
    // This lease is held to the end of the test. A stale but working server would be spared
    // because of it; a lost one is replaced all the same, as it can serve nobody.
    auto busy = CountedCodexAppServerLease::acquire(registry_, runtime_of("p", "p"));

    // Started rather than run to its end, because the lease waits for the old process to stop and
    // the test brings that about further down.
    auto leasing = tovalo::testing::start(*rt_, registry_->lease_codex_app_server_for_runtime(runtime_of("p", "p")));
    // Seeing the entry retiring while the process still runs shows that the fence comes before the
    // proof of the stop. From then on the lost client is not leased again.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto e = entry({"p", "p"});
        return e && e->retiring;
    }));
    // Its process ends within the proof's bound.
    lost->exit();
    ASSERT_TRUE(leasing.wait());
    auto leased = leasing.take();
    ASSERT_TRUE(leased) << error_text(leased);
    EXPECT_NE(leased->client, lost);
    EXPECT_EQ(lost->shutdowns_received(), 0); // nothing could be queued
    EXPECT_EQ(registry_->spawns.load(), 1);
}

TEST_F(CodexAppServerLeasing, ARetiringEntryWhoseProcessStoppedIsRemovedWithoutAskingIt) {
    // Ignore makes the client leave a shutdown unanswered. The lease can therefore succeed
    // promptly only by noticing that the process has already stopped, and the command count of 0
    // confirms that it was not asked.
    auto old = std::make_shared<ScriptedClient>(runtime_of("p", "p"), *rt_, On::Ignore);
    ASSERT_TRUE(run(registry_->register_client_if_vacant(old)));
    ASSERT_TRUE(run(registry_->mark_client_retiring_if_matches(old)));
    old->exit();

    auto leased = lease(runtime_of("p", "p"));
    ASSERT_TRUE(leased) << error_text(leased);
    EXPECT_NE(leased->client, old);
    EXPECT_EQ(old->commands_received(), 0);
    EXPECT_EQ(entry({"p", "p"})->client, leased->client);
}

TEST_F(CodexAppServerLeasing, AStartBeyond35SecondsFailsThenRefusesThenItsLateClientIsReused) {
    // The gate holds the start until a permit is added, so the 35 seconds can run out with the
    // start still under way. The timeout ends the waiting lease but not the start itself.
    registry_->gated = true;
    auto first = tovalo::testing::start(*rt_, registry_->lease_codex_app_server_for_runtime(runtime_of("p", "p")));
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 35s);
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(error_text(first.take()), "External service error: Timed out starting codex app-server after 35 seconds");

    // The start is still registered for this pair, so a second request is refused at once instead
    // of waiting or spawning another server.
    EXPECT_EQ(error_text(lease(runtime_of("p", "p"))), kStillStarting);
    EXPECT_EQ(registry_->spawns.load(), 1);

    // The start goes on and registers its client once it is up.
    registry_->gate.add_permits(1);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return entry({"p", "p"}).has_value(); }));
    // The client is registered before the start's own registration is removed, so the entry alone
    // is not enough to wait for. After both, the lease finds a client and no pending start.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !registry_->runtime_start_registered({"p", "p"}); }));
    auto reused = lease(runtime_of("p", "p"));
    ASSERT_TRUE(reused) << error_text(reused);
    EXPECT_EQ(reused->client, registry_->scripted_client(0));
    EXPECT_EQ(registry_->spawns.load(), 1);
}

TEST_F(CodexAppServerLeasing, TheStartLogNamesTheProfileAndAnUnknownProcessId) {
    platform::log::capture_start();
    // The two arguments are the storage profile and the execution profile. The log names the
    // second, "e". The elapsed time is 0 because the manual clock is not moved during the start.
    ASSERT_TRUE(lease(runtime_of("s", "e")));
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Starting codex app-server for profile_id='e' starts_login=false"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Started codex app-server for profile_id='e' process_id=<unknown> elapsed_ms=0"),
              std::string::npos)
        << logs;
}

TEST_F(CodexAppServerLeasing, AFailedStartIsLoggedAndReturnedAndLeavesNothingBehind) {
    registry_->start = LifecycleRegistry::Start::Fail;
    platform::log::capture_start();
    auto failed = lease(runtime_of("p", "p"));
    const std::string logs = platform::log::capture_take();
    EXPECT_EQ(error_text(failed), "External service error: the scripted start failed");
    EXPECT_NE(logs.find("Failed to start codex app-server for profile_id='p' elapsed_ms=0 error=External service "
                        "error: the scripted start failed"),
              std::string::npos)
        << logs;
    // No lease remains counted and no start remains registered. A leftover start would make later
    // requests for the pair fail as still starting.
    EXPECT_TRUE(registry_->runtime_server_is_idle({"p", "p"}));
    EXPECT_FALSE(registry_->runtime_start_registered({"p", "p"}));
}

TEST_F(CodexAppServerLeasing, AStartLeavesTheRetirementStateAtOneWhileARotationIsPending) {
    // A stale entry of another pair, kept busy, still waits for its retirement.
    auto busy = lease(runtime_of("a", "a"));
    ASSERT_TRUE(busy);
    // Makes the entry of "a" stale while its lease keeps it from being retired. The swap below
    // then sets the pending state by hand and, being asserted, also confirms that the state was
    // normal before.
    registry_->request_rotation("a");
    ASSERT_TRUE(swap_shutdown_state(kShutdownNormal, kShutdownRetirementPending));

    // The lease is a temporary and ends with this statement. Starting the unrelated pair "b" must
    // not reset the state, since the stale entry of "a" still awaits its retirement.
    ASSERT_TRUE(lease(runtime_of("b", "b")));
    EXPECT_EQ(shutdown_state(), kShutdownRetirementPending);

    // Without a pending rotation the next start puts it back to 0.
    registry_->clear_auth_generation_for_profile("a");
    ASSERT_TRUE(lease(runtime_of("c", "c")));
    EXPECT_EQ(shutdown_state(), kShutdownNormal);
}

TEST_F(CodexAppServerLeasing, LeasesAreRefusedOnceTheExitHasBegun) {
    // The refusal comes before any server is started, as the spawn count of 0 shows.
    mark_codex_app_servers_shutting_down();
    EXPECT_EQ(error_text(lease(runtime_of("p", "p"))),
              "Validation error: Codex is unavailable while Tovalo is shutting down.");
    EXPECT_EQ(registry_->spawns.load(), 0);
}

// ---- sign-in leases ----

TEST_F(CodexAppServerLeasing, ASignInLeaseReplacesAnIdleRegisteredServerAndRefusesABusyOne) {
    auto current = lease(runtime_of("p", "p"));
    ASSERT_TRUE(current);
    auto old = current->client;

    auto busy = run(login::lease_for_login(registry_, runtime_of("p", "p")));
    EXPECT_EQ(error_text(busy),
              "Validation error: Cannot start Codex sign-in while this subscription is running an operation. Wait for "
              "it to finish, then try again.");
    // The refused sign-in must not leave its mark on the profile, or ordinary leases would be
    // turned away for a sign-in that is not taking place.
    EXPECT_FALSE(registry_->has_active_login_for_profile("p"));

    // With the pair idle, the same request goes through. The old server is stopped and the sign-in
    // gets a server of its own, counted in login_spawns.
    current->lease.reset();
    auto signing_in = run(login::lease_for_login(registry_, runtime_of("p", "p")));
    ASSERT_TRUE(signing_in) << error_text(signing_in);
    EXPECT_NE(signing_in->client, old);
    EXPECT_TRUE(old->process_has_stopped());
    EXPECT_EQ(registry_->login_spawns.load(), 1);
    // The mark belongs to the execution profile, not to the pair. That is why the lease of "q"
    // with "p" below is refused too, although no sign-in was started for that pair.
    EXPECT_TRUE(registry_->has_active_login_for_profile("p"));

    // An ordinary lease of a pair of that profile without a current server waits for the sign-in.
    EXPECT_EQ(error_text(lease(runtime_of("q", "p"))),
              "Validation error: Cannot use this Codex subscription while browser sign-in is still in progress.");

    { auto ending = std::move(signing_in->lease); }
    // Ending the lease clears the mark and raises the generation from 0 to 1, so servers started
    // before the sign-in count as stale.
    EXPECT_FALSE(registry_->has_active_login_for_profile("p"));
    EXPECT_EQ(registry_->auth_generation_for_profile("p"), 1u);
}

TEST_F(CodexAppServerLeasing, ASignInLeaseIsRefusedWhileTheProfileHasHomeLeases) {
    // No server is registered here. The home lease alone makes the profile busy, so a sign-in has
    // to look at more than the leases of a running server.
    auto home = CodexHomeOperationLease::acquire(registry_, runtime_of("p", "p"));
    EXPECT_EQ(error_text(run(login::lease_for_login(registry_, runtime_of("p", "p")))),
              "Validation error: Cannot start Codex sign-in while this subscription is running an operation. Wait for "
              "it to finish, then try again.");
    EXPECT_EQ(registry_->spawns.load(), 0);
}

// ---- entry points ----

class ScriptedRuntimes final : public auth::CodexAuthService {
public:
    platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle>) override {
        co_return std::optional<std::string>("p");
    }
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
        std::shared_ptr<platform::shell::AppHandle>) override {
        co_return runtime_of("active", "active");
    }
    // Puts the session id into the storage profile, so "x" becomes "s-x" and a test can tell from
    // the leased pair which session was resolved. The id is recorded before the refusal of
    // "broken", so refused sessions are listed as well.
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        std::shared_ptr<platform::shell::AppHandle>, std::optional<std::string> session_id) override {
        sessions.push_back(session_id.value_or("<none>"));
        if (session_id == "broken") co_return Err(AppError::validation_error("the resolver refused"));
        co_return runtime_of("s-" + session_id.value_or(""), "active");
    }
    std::vector<std::string> sessions;
};

TEST_F(CodexAppServerLeasing, TheChatSessionLeaseResolvesTheSessionsRuntime) {
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    app->manage<CodexAppServerRegistry>(registry_);
    auto auth = std::make_shared<ScriptedRuntimes>();
    app->manage<auth::CodexAuthService>(auth);

    auto leased = run(client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, std::string("x")));
    ASSERT_TRUE(leased) << error_text(leased);
    EXPECT_EQ(leased->runtime.storage_profile_id, "s-x");
    EXPECT_EQ(leased->client->runtime().pair(), (CodexRuntimePair{"s-x", "active"}));

    auto refused = run(client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, std::string("broken")));
    EXPECT_EQ(error_text(refused), "Validation error: the resolver refused");
    EXPECT_EQ(auth->sessions, (std::vector<std::string>{"x", "broken"}));
    // The one start belongs to "x". The resolver's error for "broken" was returned as it was,
    // before any server was started.
    EXPECT_EQ(registry_->spawns.load(), 1);
}

TEST_F(CodexAppServerLeasing, WithoutARegisteredProfileServiceTheResolversStillReadTheSettings) {
    // The registry is managed here but no profile service is. The call still reaches the settings,
    // and the error comes from there rather than from the missing service.
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    app->manage<CodexAppServerRegistry>(registry_);
    auto leased = run(client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, std::nullopt));
    EXPECT_EQ(error_text(leased), "Internal error: The settings repository is not initialized.");
    EXPECT_EQ(registry_->spawns.load(), 0);
}

TEST_F(CodexAppServerLeasing, TheGlobalLeaseNeedsTheStoredApplicationHandle) {
    // The global lease takes no application handle as an argument and depends on the stored one.
    // Clearing it first keeps a handle left by an earlier test from hiding the refusal.
    platform::shell::reset_global_app_handle_for_tests();
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    app->manage<auth::CodexAuthService>(std::make_shared<ScriptedRuntimes>());
    auto refused = run(registry_->lease_global_codex_app_server());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(error_text(refused), "Configuration error: Tovalo application handle is not initialized.");

    ASSERT_TRUE(platform::shell::set_global_app_handle(app));
    auto leased = run(registry_->lease_global_codex_app_server());
    // Reset before the result is asserted: a failing ASSERT leaves the test at once, and the
    // handle would then stay stored for the tests that follow.
    platform::shell::reset_global_app_handle_for_tests();
    ASSERT_TRUE(leased) << error_text(leased);
    EXPECT_EQ(leased->client->runtime().pair(), (CodexRuntimePair{"active", "active"}));
}

TEST_F(CodexAppServerLeasing, TheRegisteredClientLeaseOnlyLeasesTheUsableEntry) {
    auto leased = lease(runtime_of("p", "p"));
    ASSERT_TRUE(leased);
    auto client = leased->client;
    leased->lease.reset();

    auto again = run(client_lifecycle::lease_registered_client(registry_, client));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->client, client);
    EXPECT_FALSE(registry_->runtime_server_is_idle({"p", "p"}));
    // Drops the lease so that the pair is idle again. The idle check further down can then show
    // that the refused attempt on the retiring client left no lease counted.
    again.reset();

    // The client still runs and is still registered. The retiring mark alone makes it unusable,
    // and the caller gets an empty optional, not an error.
    ASSERT_TRUE(run(registry_->mark_client_retiring_if_matches(client)));
    EXPECT_FALSE(run(client_lifecycle::lease_registered_client(registry_, client)).has_value());
    EXPECT_TRUE(registry_->runtime_server_is_idle({"p", "p"}));
    run(shutdown::shutdown_registered_client(registry_, client));
}

// ---- eviction ----

TEST_F(CodexAppServerLeasing, EvictionKeepsThreeAndStopsTheLeastRecentlyUsedIdleOneUnstampedFirst) {
    registry_->touch_runtime({"nobody", "nobody"}); // stamps start above 0 from here
    // Registered without being leased, so it has no usage stamp and ranks as older than any
    // stamped server. The leases of "b" and "c" below end at once, leaving both idle but stamped
    // in that order.
    auto unstamped = std::make_shared<ScriptedClient>(runtime_of("a", "a"), *rt_);
    ASSERT_TRUE(run(registry_->register_client_if_vacant(unstamped)));
    for (const char* p : {"b", "c"}) ASSERT_TRUE(lease(runtime_of(p, p)));
    EXPECT_EQ(registered_count(), 3u);

    // The fourth server exceeds the cap of three by one, so one idle server goes. Of "a", "b" and
    // "c", the unstamped "a" ranks first.
    auto fourth = lease(runtime_of("d", "d"));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(registered_count(), 3u);
    EXPECT_FALSE(entry({"a", "a"}).has_value());
    EXPECT_TRUE(unstamped->process_has_stopped());

    // Then the least recently used stamped one; the pair just leased is busy.
    auto fifth = lease(runtime_of("e", "e"));
    // "b", "c", "d" and "e" were registered at this point. "d" is still held and "e" has just been
    // leased, which leaves "b" and "c", and "b" was used earlier.
    ASSERT_TRUE(fifth);
    EXPECT_FALSE(entry({"b", "b"}).has_value());
    EXPECT_TRUE(entry({"c", "c"}).has_value());
    EXPECT_TRUE(entry({"d", "d"}).has_value());
    EXPECT_TRUE(entry({"e", "e"}).has_value());
}

TEST_F(CodexAppServerLeasing, BusyServersAreNeverEvicted) {
    // Holding the leases keeps all five busy, so the count goes past the cap of three. The cap
    // limits idle servers and does not stop a new one from starting.
    std::vector<LeasedCodexAppServer> held;
    for (const char* p : {"a", "b", "c", "d", "e"}) {
        auto leased = lease(runtime_of(p, p));
        ASSERT_TRUE(leased);
        held.push_back(std::move(*leased));
    }
    EXPECT_EQ(registered_count(), 5u);
    // Once one is idle, the next lease evicts it and only it.
    held[1].lease.reset();
    // Leasing a pair that already has a server also triggers the eviction. The count falls from 5
    // to 4 and not to 3, because "b" is the one idle server.
    ASSERT_TRUE(lease(runtime_of("a", "a")));
    EXPECT_EQ(registered_count(), 4u);
    EXPECT_FALSE(entry({"b", "b"}).has_value());
}

TEST_F(CodexAppServerLeasing, ACandidateLeasedBetweenTheTwoLooksIsLeftAlone) {
    // These three stay busy, so "a" is the sole candidate and the eviction has no other server to
    // turn to.
    std::vector<LeasedCodexAppServer> held;
    for (const char* p : {"b", "c", "d"}) {
        auto leased = lease(runtime_of(p, p));
        ASSERT_TRUE(leased);
        held.push_back(std::move(*leased));
    }
    auto unstamped = std::make_shared<ScriptedClient>(runtime_of("a", "a"), *rt_);
    ASSERT_TRUE(run(registry_->register_client_if_vacant(unstamped)));
    std::optional<LeasedCodexAppServer> between;
    // Runs when the next start lock is asked for, which falls between the choice of a candidate
    // and the second look at it. Leasing "a" at that moment makes the choice out of date.
    registry_->on_next_start_lock = [&](const CodexRuntimePair& pair) {
        // The eviction chose its candidate and now asks for its start lock.
        EXPECT_EQ(pair, (CodexRuntimePair{"a", "a"}));
        between = LeasedCodexAppServer{unstamped, CountedCodexAppServerLease::acquire(registry_, runtime_of("a", "a"))};
    };
    run(client_lifecycle::evict_servers_over_cap(registry_));
    // Shows that the hook ran. Without this the checks below could pass merely because the
    // eviction chose nothing. The server survives above the cap, neither fenced nor asked to stop.
    ASSERT_TRUE(between.has_value());
    EXPECT_EQ(registered_count(), 4u);
    EXPECT_FALSE(entry({"a", "a"})->retiring);
    EXPECT_EQ(unstamped->shutdowns_received(), 0);
}

TEST_F(CodexAppServerLeasing, AFailedEvictionIsLoggedAndLeavesTheEntryRetiring) {
    // Takes the shutdown command but keeps its process running, so the stop can end only by its
    // time limit.
    auto stuck = std::make_shared<ScriptedClient>(runtime_of("a", "a"), *rt_, On::Ignore);
    ASSERT_TRUE(run(registry_->register_client_if_vacant(stuck)));
    for (const char* p : {"b", "c"}) ASSERT_TRUE(lease(runtime_of(p, p)));
    platform::log::capture_start();
    // The eviction is part of this lease, which therefore cannot finish until the clock has been
    // moved 3 seconds. Its own server is already up, so the failed eviction is logged and the
    // lease still succeeds.
    auto leasing = tovalo::testing::start(*rt_, registry_->lease_codex_app_server_for_runtime(runtime_of("d", "d")));
    // The stop waits 3 s for a proof that never comes.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return stuck->shutdowns_received() == 1; }));
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 3s);
    ASSERT_TRUE(leasing.wait());
    EXPECT_TRUE(leasing.take());
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Failed to evict idle Codex app-server: External service error: Codex app-server timed out "
                        "while stopping"),
              std::string::npos)
        << logs;
    // The entry stays because the stop was not proven, and it stays retiring, so the server that
    // did not answer is not leased again.
    EXPECT_TRUE(entry({"a", "a"})->retiring);
    stuck->exit();
}

} // namespace
} // namespace tovalo::agents::codex::app_server::registry::lifecycle_testing
