// Account snapshots (on the current app-server or an isolated one), browser
// sign-in on the scripted fake app-server, and the release of a thread from
// the app-servers of other profiles.
#include "agents/codex/app_server/registry/isolated_clients.hpp"
#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/app_server/registry/login.hpp"
#include "agents/codex/app_server/registry/registered_clients.hpp"
#include "platform/async/task_handle.hpp"

#include <csignal>
#include <thread>

namespace tovalo::agents::codex::app_server::registry::lifecycle_testing {
namespace {

using namespace std::chrono_literals;
using namespace ::tovalo::agents::codex::app_server::testing_support;
using client_lifecycle::CodexAccountSnapshot;

json account_rules(json sessions_actions, json limits_actions) {
    return json::array({rule("account/read", {{{"reply", {{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}}}}}),
                        rule("account/sessions/list", std::move(sessions_actions)),
                        rule("account/rateLimits/read", std::move(limits_actions))});
}
// The outer braces make a list with one action in it, the inner ones the action object, giving
// [{"reply": {"rateLimits": {"primary": {"usedPercent": 7}}}}]. With one pair of braces fewer it
// would be a bare object and not a list.
json limits_reply() { return {{{"reply", {{"rateLimits", {{"primary", {{"usedPercent", 7}}}}}}}}}; }

// The program's registry starting the fake app-server on the actor runtime.
class CodexIsolatedAppServer : public FakeClientTest {
protected:
    // The base runs first because the rest builds on its fixture. The shutdown mark is reset by a
    // free function that takes no registry, so it is state outside the fixture and is cleared both
    // here and in TearDown.
    void SetUp() override {
        FakeClientTest::SetUp();
        reset_codex_shutdown_mark_for_tests();
        registry_->start = LifecycleRegistry::Start::Fake;
    }
    // The order matters: collect the registered clients, kill their processes, shut the registry
    // down, wait until this fixture holds the last reference, and only then let the base tear
    // down. A task that still held the registry after that could outlive the runtime it works on.
    void TearDown() override {
        // The children are ended first, so that their stops need no clock.
        auto clients = on_actor_runtime(registered_clients(registry_));
        for (auto& c : clients) c->kill_process();
        // Sign-in clients may have left the registry already, so the list above can miss them.
        // They are killed through the references kept here.
        for (auto& c : lingering_) c->kill_process();
        (void)on_actor_runtime(shutdown::shutdown_registered_clients(registry_, shutdown::Selection{}));
        // Detached registry work ends before the runtimes do.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return registry_.use_count() == 1; }));
        FakeClientTest::TearDown();
        reset_codex_shutdown_mark_for_tests();
        // An empty probe replaces one that a test may have set. It is global like the mark and
        // would otherwise carry over into the next test.
        set_active_turns_probe({});
    }

    // A success becomes a fixed text, so comparing against an expected error fails with a readable
    // message and never calls error() on a result that holds a value.
    template <class T>
    static std::string error_text(const Result<T>& r) {
        return r ? std::string("(success)") : r.error().to_string();
    }
    // A stop of a fake app-server: its 2-second grace on the actor clock, then SIGKILL.
    void let_the_stop_end() { tovalo::testing::advance_when_asleep(*rt_, *clock_, 2, 2s); }
    // Counts the "start" records of the fake itself, so it also sees a child that the registry
    // started but never took in. The records are const, and operator[] on a const object needs the
    // key to exist, so each record must carry "kind".
    std::size_t fake_starts() {
        std::size_t n = 0;
        for (const json& r : records()) n += r["kind"] == "start" ? 1 : 0;
        return n;
    }
    bool registered(const CodexRuntimePair& pair) {
        // The entries are read under the servers' lock, inside a coroutine on the actor runtime.
        // Registry and pair go in as parameters, which are copied into the coroutine frame, and
        // not as captures, which would live only as long as the lambda object.
        return on_actor_runtime([](std::shared_ptr<LifecycleRegistry> registry, CodexRuntimePair p) -> platform::async::Task<bool> {
            auto guard = co_await registry->servers().lock.lock();
            co_return registry->servers().entries.contains(p);
        }(registry_, pair));
    }

    // This initializer dereferences rt_ while the fixture object is being constructed, before
    // SetUp runs, so the base must have made the runtime by then. Each test gets a fresh registry,
    // which is why the counters below start from 0.
    std::shared_ptr<LifecycleRegistry> registry_ = std::make_shared<LifecycleRegistry>(*rt_);
    // Keeps the client of each sign-in reachable after its lease has been moved away, both for
    // TearDown and for a test that wants to kill the process.
    std::vector<std::shared_ptr<CodexAppServerClient>> lingering_;
};

// ---- account snapshots ----

TEST_F(CodexIsolatedAppServer, AnAccountReadUsesTheCurrentLiveServerAndStartsNothing) {
    scenario(account_rules({{{"reply", {{"sessions", json::array()}}}}}, limits_reply()));
    auto leased = on_actor_runtime(registry_->lease_codex_app_server_for_runtime(layout_.runtime));
    ASSERT_TRUE(leased) << error_text(leased);
    // The lease is given up before the read, so the idle check at the end shows that the read also
    // returned whatever lease it took. The last-used time is sampled after this for the same
    // reason: a later value can then come only from the read.
    leased->lease.reset();
    const auto before = registry_->last_used(layout_.runtime.pair());

    auto snapshot = on_caller(client_lifecycle::read_account_snapshot_for_runtime(registry_, layout_.runtime));
    ASSERT_TRUE(snapshot) << error_text(snapshot);
    ASSERT_TRUE(snapshot->account.has_value());
    EXPECT_EQ(snapshot->account->email, "a@b.c");
    EXPECT_EQ(snapshot->rate_limits["rateLimits"]["primary"]["usedPercent"], 7);
    // The one start is the lease made by the test. A second one, in the registry's counter or in
    // the fake's records, would mean that the read had not used the live server.
    EXPECT_EQ(registry_->spawns.load(), 1);
    EXPECT_EQ(fake_starts(), 1u);
    EXPECT_GT(registry_->last_used(layout_.runtime.pair()), before);
    EXPECT_TRUE(registry_->runtime_server_is_idle(layout_.runtime.pair()));
}

TEST_F(CodexIsolatedAppServer, WithoutAServerAnIsolatedOneIsStartedUsedAndStoppedBeforeTheReadEnds) {
    // The sessions reply is an empty object without a "sessions" key, and the read must cope with
    // that too.
    scenario(account_rules({{{"reply", json::object()}}}, limits_reply()));
    // The read waits on the caller's clock; only the stop sleeps on the actor's.
    auto reading = tovalo::testing::start(*caller_, client_lifecycle::read_account_snapshot_for_runtime(registry_, layout_.runtime));
    // Once this request has arrived, the isolated server is known to be running. It cannot vanish
    // during the checks that follow, because its stop needs the actor clock, which moves only in
    // let_the_stop_end.
    ASSERT_TRUE(fake_read_method("account/rateLimits/read"));
    // Registered retiring while it lives: nobody else leases it.
    auto during = on_actor_runtime(client_lifecycle::available_client_for_runtime(registry_, layout_.runtime.pair()));
    // The entry is present but not offered: the lookup gives null while registered() is true for
    // the same pair.
    EXPECT_EQ(during, nullptr);
    EXPECT_TRUE(registered(layout_.runtime.pair()));
    let_the_stop_end();
    ASSERT_TRUE(reading.wait());
    auto snapshot = reading.take();
    ASSERT_TRUE(snapshot) << error_text(snapshot);
    EXPECT_EQ(snapshot->rate_limits["rateLimits"]["primary"]["usedPercent"], 7);
    // An isolated start is counted in login_spawns, unlike the ordinary lease in the test above,
    // which counts in spawns.
    EXPECT_EQ(registry_->login_spawns.load(), 1);
    EXPECT_FALSE(registered(layout_.runtime.pair()));
    EXPECT_TRUE(registry_->runtime_server_is_idle(layout_.runtime.pair()));
    EXPECT_FALSE(registry_->runtime_start_registered(layout_.runtime.pair()));
    EXPECT_TRUE(tovalo::testing::process_gone(fake_pid(), 5000ms));
}

TEST_F(CodexIsolatedAppServer, ASessionsListFailureStillGivesASnapshot) {
    scenario(account_rules({{{"error", {{"code", -32000}, {"message", "refused"}}}}}, limits_reply()));
    // The returned lease dies at the end of this statement, but the server stays registered. The
    // read then finds a live server and needs no isolated one, so no clock has to be moved here.
    ASSERT_TRUE(on_actor_runtime(registry_->lease_codex_app_server_for_runtime(layout_.runtime)));
    auto snapshot = on_caller(client_lifecycle::read_account_snapshot_for_runtime(registry_, layout_.runtime));
    ASSERT_TRUE(snapshot) << error_text(snapshot);
    ASSERT_TRUE(snapshot->account.has_value());
    EXPECT_EQ(snapshot->account->email, "a@b.c");
    EXPECT_EQ(snapshot->rate_limits["rateLimits"]["primary"]["usedPercent"], 7);
}

// The counterpart of the sessions failure: rate limits are a required part of the snapshot, so
// their error fails the whole read, and the server's own message stays in the error text.
TEST_F(CodexIsolatedAppServer, ARateLimitFailureFailsTheRead) {
    scenario(account_rules({{{"reply", json::object()}}}, {{{"error", {{"code", -32000}, {"message", "refused"}}}}}));
    ASSERT_TRUE(on_actor_runtime(registry_->lease_codex_app_server_for_runtime(layout_.runtime)));
    auto snapshot = on_caller(client_lifecycle::read_account_snapshot_for_runtime(registry_, layout_.runtime));
    ASSERT_FALSE(snapshot);
    EXPECT_NE(snapshot.error().to_string().find("refused"), std::string::npos) << snapshot.error().to_string();
}

TEST_F(CodexIsolatedAppServer, AStaleRegisteredServerMakesTheIsolatedReadFail) {
    scenario(account_rules({{{"reply", json::object()}}}, limits_reply()));
    auto stale = std::make_shared<ScriptedClient>(layout_.runtime, *rt_);
    ASSERT_TRUE(on_actor_runtime(registry_->register_client_if_vacant(stale)));
    // The rotation makes the registered client unfit for the read while it still occupies the slot
    // of its pair. The read therefore starts an isolated server and then finds that it cannot be
    // registered.
    registry_->request_rotation(layout_.runtime.execution_profile_id);

    auto reading = tovalo::testing::start(*caller_, client_lifecycle::read_account_snapshot_for_runtime(registry_, layout_.runtime));
    // The process is started before the conflict shows, so one fake start is expected even though
    // the read fails. The pid is awaited as well because the check for its end needs it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return fake_starts() == 1 && fake_pid() > 0; }));
    let_the_stop_end();  // the unregistered stop: grace and proof
    ASSERT_TRUE(reading.wait());
    EXPECT_EQ(error_text(reading.take()),
              "Internal error: A Codex app-server appeared while an isolated probe was starting");
    EXPECT_TRUE(tovalo::testing::process_gone(fake_pid(), 5000ms));
    // The client that held the slot is left alone: only the newly started child is stopped.
    EXPECT_EQ(stale->shutdowns_received(), 0);
    EXPECT_TRUE(registry_->runtime_server_is_idle(layout_.runtime.pair()));
}

TEST_F(CodexIsolatedAppServer, ACallerThatGivesUpStillGetsItsIsolatedServerStopped) {
    // "account/read" is never answered.
    scenario(json::array());
    auto reading = platform::async::spawn_with_handle(
        *rt_, [](std::shared_ptr<LifecycleRegistry> registry, auth::owned_runtime::AppOwnedCodexRuntime runtime)
                  -> platform::async::Task<void> {
            (void)co_await client_lifecycle::read_account_snapshot_for_runtime(registry, runtime);
        }(registry_, layout_.runtime));
    // Aborting only after the request has reached the fake ensures that a child exists and that
    // the caller is waiting for an answer that will not come.
    ASSERT_TRUE(fake_read_method("account/read"));
    reading.abort();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return reading.is_finished(); }));
    // The child ends; the lifecycle task, not the caller, proves it and cleans up.
    ASSERT_EQ(::kill(fake_pid(), SIGKILL), 0);
    // The caller is gone by now, so the removal of the entry, the idle state and the cleared start
    // mark can only come from work that runs independently of it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !registered(layout_.runtime.pair()); }));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return registry_->runtime_server_is_idle(layout_.runtime.pair()); }));
    EXPECT_FALSE(registry_->runtime_start_registered(layout_.runtime.pair()));
}

// ---- browser sign-in ----

json login_completed(std::string login_id, bool success) {
    // An action without a reply: placed behind one in an action list, it makes the fake send this
    // notification after answering the request.
    return {{"notify", "account/login/completed"}, {"params", {{"loginId", std::move(login_id)}, {"success", success}}}};
}

class CodexBrowserSignIn : public CodexIsolatedAppServer {
protected:
    // Takes the lease on the actor runtime and runs the login request on the caller's. A failed
    // lease is passed on as the error, so tests see either failure through the same result.
    Result<login::StartedChatgptLogin> start_sign_in() {
        auto leased = on_actor_runtime(login::lease_for_login(registry_, layout_.runtime));
        if (!leased) return Err(std::move(leased).error());
        // The client must be copied out here, because the next line moves the lease away.
        lingering_.push_back(leased->client);
        return on_caller(login::start_chatgpt_login_with_lease(std::move(*leased), *rt_));
    }
    // The profile's generation is 0 in a fresh registry. The tests use it to see that a sign-in
    // lease has ended, since it rises by one each time, whether the sign-in succeeded or not.
    std::uint64_t generation() { return registry_->auth_generation_for_profile(layout_.runtime.execution_profile_id); }
};

TEST_F(CodexBrowserSignIn, ABlankLoginIdOrBrowserUrlFailsWithItsText) {
    struct Case {
        json reply;
        std::string expected;
    };
    // A login ID of two spaces gives the same error as a missing one, so blank counts as absent.
    // The third case has a valid ID, which leaves the URL as the only thing to complain about.
    const std::vector<Case> cases{
        {{{"loginId", "  "}, {"authUrl", "https://auth"}},
         "External service error: codex app-server account/login/start returned no login ID"},
        {{{"authUrl", "https://auth"}}, "External service error: codex app-server account/login/start returned no login ID"},
        {{{"loginId", "L1"}, {"authUrl", " "}},
         "External service error: codex app-server account/login/start returned no browser URL"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        scenario(json::array({rule("account/login/start", {{{"reply", cases[i].reply}}})}));
        auto started = start_sign_in();
        EXPECT_EQ(error_text(started), cases[i].expected);
        // The sign-in lease ended with the failure: the profile's servers are stale.
        EXPECT_EQ(generation(), i + 1);
        EXPECT_FALSE(registry_->has_active_login_for_profile(layout_.runtime.execution_profile_id));
        // The stale sign-in server is stopped by the retirement before the next start.
        let_the_stop_end();
        // The next pass signs in with the same runtime pair, so the old entry has to be gone
        // before the loop goes on.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return !registered(layout_.runtime.pair()); }));
    }
}

TEST_F(CodexBrowserSignIn, CompletionsOfOtherLoginIdsAreIgnored) {
    // ID and URL arrive with spaces around them and are expected trimmed. The failed completion
    // for "other" comes first, so a wait that took any completion would end with success false.
    // Both notifications may arrive before the wait begins, and the wait must still see them.
    scenario(json::array({rule("account/login/start",
                               {{{"reply", {{"loginId", " L1 "}, {"authUrl", " https://auth "}}}},
                                login_completed("other", false), login_completed("L1", true)})}));
    auto started = start_sign_in();
    ASSERT_TRUE(started) << error_text(started);
    EXPECT_EQ(started->auth_url, "https://auth");
    EXPECT_EQ(started->attempt.login_id(), "L1");
    EXPECT_EQ(registry_->login_spawns.load(), 1);
    // The generation stays at 0 as long as the attempt is open and becomes 1 only when the wait
    // has finished.
    EXPECT_EQ(generation(), 0u);
    auto [cancel, token] = login::login_cancellation();
    // The attempt is moved into the wait, which owns it from here on, so its login ID has to be
    // checked before this call.
    auto completion = on_caller(login::CodexAppServerLoginAttempt::wait_for_completion(std::move(started->attempt), std::move(token)));
    ASSERT_TRUE(completion) << error_text(completion);
    EXPECT_EQ(completion->login_id, "L1");
    EXPECT_TRUE(completion->success);
    EXPECT_EQ(generation(), 1u);
}

TEST_F(CodexBrowserSignIn, ACancelSendsTheCancelAndEndsTheWait) {
    scenario(json::array({rule("account/login/start", {{{"reply", {{"loginId", "L1"}, {"authUrl", "https://auth"}}}}}),
                          rule("account/login/cancel", {{{"reply", json::object()}}})}));
    auto started = start_sign_in();
    ASSERT_TRUE(started);
    auto [cancel, token] = login::login_cancellation();
    auto waiting = tovalo::testing::start(
        *caller_, login::CodexAppServerLoginAttempt::wait_for_completion(std::move(started->attempt), std::move(token)));
    cancel.send(true);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(error_text(waiting.take()), "External service error: ChatGPT sign-in canceled. You can try again.");
    // Messages without a "method" give the default "" and are passed over. The last message
    // collected is then the cancel, which must name the login ID it ends.
    auto sent = received_until([](const json& m) { return m.value("method", "") == "account/login/cancel"; });
    EXPECT_EQ(sent.back()["params"], (json{{"loginId", "L1"}}));
    EXPECT_EQ(generation(), 1u);
}

TEST_F(CodexBrowserSignIn, AClosedActorEndsTheWait) {
    scenario(json::array({rule("account/login/start", {{{"reply", {{"loginId", "L1"}, {"authUrl", "https://auth"}}}}})}));
    auto started = start_sign_in();
    ASSERT_TRUE(started);
    // start_sign_in has just appended this client, so the last element belongs to the sign-in
    // under test.
    auto client = lingering_.back();
    auto [cancel, token] = login::login_cancellation();
    auto waiting = tovalo::testing::start(
        *caller_, login::CodexAppServerLoginAttempt::wait_for_completion(std::move(started->attempt), std::move(token)));
    // No completion is scripted, so the death of the process is the only thing that can end this
    // wait.
    client->kill_process();
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(error_text(waiting.take()), "External service error: Codex app-server stopped before browser login completed");
    EXPECT_EQ(generation(), 1u);
}

TEST_F(CodexBrowserSignIn, TheWaitEndsAfter630Seconds) {
    scenario(json::array({rule("account/login/start", {{{"reply", {{"loginId", "L1"}, {"authUrl", "https://auth"}}}}})}));
    auto started = start_sign_in();
    ASSERT_TRUE(started);
    auto [cancel, token] = login::login_cancellation();
    auto waiting = tovalo::testing::start(
        *caller_, login::CodexAppServerLoginAttempt::wait_for_completion(std::move(started->attempt), std::move(token)));
    // The limit is pinned from both sides: after 629 seconds the wait must still be asleep, and
    // one more second, 630 in all, must end it. This runs on the caller's clock, not on the
    // actor's, which times the stops.
    tovalo::testing::advance_when_asleep(*caller_, *caller_clock_, 1, 629s);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(*caller_, 1s));
    EXPECT_FALSE(waiting.done());
    caller_clock_->advance(1s);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(error_text(waiting.take()), "External service error: Timed out waiting for Codex browser login to complete");
    EXPECT_EQ(generation(), 1u);
}

// ---- releasing a thread from other profiles' app-servers ----

// A registered client whose requests the test answers: "thread/unload"
// fails for the thread named in `refuse`.
class UnloadingClient final : public CodexAppServerClient {
public:
    UnloadingClient(auth::owned_runtime::AppOwnedCodexRuntime runtime, std::shared_ptr<CodexAppServerRegistry> registry,
                    std::string refuse = "")
        : CodexAppServerClient(std::move(runtime)), registry_(std::move(registry)), refuse_(std::move(refuse)) {}
    // Records the request and whether a lease on this client's own runtime is active at that
    // moment, which the caller could not tell afterwards. The block releases the mutex before the
    // coroutine returns.
    platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) override {
        {
            std::lock_guard lock(mutex);
            seen.push_back(method + ":" + params.value("threadId", ""));
            leases_while_asked.push_back(registry_->server_leases().is_active_for_runtime(runtime().pair()));
        }
        // The text in refuse_ is the error message. If it is not empty, every request to this
        // client fails with it, whatever the method or thread; otherwise each one is answered with
        // an empty object.
        if (!refuse_.empty()) co_return Err(AppError::external_service_error(refuse_));
        co_return nlohmann::json::object();
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<bool> leases_while_asked;

private:
    // An owning reference: a client that stays alive keeps the registry's use count above the 1
    // that TearDown waits for.
    std::shared_ptr<CodexAppServerRegistry> registry_;
    std::string refuse_;
};

TEST_F(CodexIsolatedAppServer, ReleasingAThreadUnloadsItOnEveryOtherLiveServerOneLeaseAtATime) {
    auto own = std::make_shared<UnloadingClient>(runtime_of("a", "a"), registry_);
    auto other = std::make_shared<UnloadingClient>(runtime_of("b", "b"), registry_);
    // This pair shares its second part with the previous client but is a server of its own, so it
    // must be asked as well.
    auto third = std::make_shared<UnloadingClient>(runtime_of("c", "b"), registry_);
    for (auto& c : {own, other, third}) ASSERT_TRUE(on_actor_runtime(registry_->register_client_if_vacant(c)));
    auto released = on_actor_runtime(client_lifecycle::release_thread_from_other_profile_servers(registry_, own, "t1"));
    ASSERT_TRUE(released) << error_text(released);
    EXPECT_TRUE(own->seen.empty());
    EXPECT_EQ(other->seen, (std::vector<std::string>{"thread/unload:t1"}));
    EXPECT_EQ(third->seen, (std::vector<std::string>{"thread/unload:t1"}));
    // The lease is active while the request runs, and the two checks below show that it is gone
    // once the release has returned.
    EXPECT_EQ(other->leases_while_asked, (std::vector<bool>{true}));
    EXPECT_FALSE(registry_->server_leases().is_active_for_runtime({"b", "b"}));
    EXPECT_FALSE(registry_->server_leases().is_active_for_runtime({"c", "b"}));
    // Nothing to stop: these clients run no process.
    on_actor_runtime([](std::shared_ptr<LifecycleRegistry> registry) -> platform::async::Task<bool> {
        // The entries are changed under the same lock that registered() takes to read them. With
        // them cleared, TearDown finds none of these clients to shut down.
        auto guard = co_await registry->servers().lock.lock();
        registry->servers().entries.clear();
        co_return true;
    }(registry_));
}

TEST_F(CodexIsolatedAppServer, AFailedUnloadFailsTheRelease) {
    auto own = std::make_shared<UnloadingClient>(runtime_of("a", "a"), registry_);
    auto other = std::make_shared<UnloadingClient>(runtime_of("b", "b"), registry_, "thread busy");
    for (auto& c : {own, other}) ASSERT_TRUE(on_actor_runtime(registry_->register_client_if_vacant(c)));
    auto released = on_actor_runtime(client_lifecycle::release_thread_from_other_profile_servers(registry_, own, "t1"));
    // The inner error is embedded with its own prefix, so "External service error: " appears
    // twice: once for the release and once for the refused unload.
    EXPECT_EQ(error_text(released),
              "External service error: The previous subscription is still using Codex thread 't1': External service "
              "error: thread busy");
    // The lease must also be returned when the unload fails, or the server would count as in use
    // from then on.
    EXPECT_FALSE(registry_->server_leases().is_active_for_runtime({"b", "b"}));
    on_actor_runtime([](std::shared_ptr<LifecycleRegistry> registry) -> platform::async::Task<bool> {
        auto guard = co_await registry->servers().lock.lock();
        registry->servers().entries.clear();
        co_return true;
    }(registry_));
}

TEST_F(CodexIsolatedAppServer, ReleasingAThreadFromAllServersUnloadsItOnEveryLiveServerOrNamesTheFailure) {
    auto first = std::make_shared<UnloadingClient>(runtime_of("a", "a"), registry_);
    auto second = std::make_shared<UnloadingClient>(runtime_of("b", "b"), registry_);
    for (auto& c : {first, second}) ASSERT_TRUE(on_actor_runtime(registry_->register_client_if_vacant(c)));
    // This variant takes no client of its own to spare, so the server of "a", which the previous
    // tests left out, is unloaded too.
    auto released = on_actor_runtime(client_lifecycle::release_thread_from_all_profile_servers(registry_, "t1"));
    ASSERT_TRUE(released) << error_text(released);
    EXPECT_EQ(first->seen, (std::vector<std::string>{"thread/unload:t1"}));
    EXPECT_EQ(second->seen, (std::vector<std::string>{"thread/unload:t1"}));
    EXPECT_EQ(first->leases_while_asked, (std::vector<bool>{true}));
    EXPECT_FALSE(registry_->server_leases().is_active_for_runtime({"a", "a"}));

    // The two willing clients remain registered, so a single refusal among three servers is enough
    // to fail the release. Whether the others were asked about "t2" before that is left open,
    // since it depends on the order of the servers.
    auto refusing = std::make_shared<UnloadingClient>(runtime_of("c", "c"), registry_, "thread busy");
    ASSERT_TRUE(on_actor_runtime(registry_->register_client_if_vacant(refusing)));
    auto failed = on_actor_runtime(client_lifecycle::release_thread_from_all_profile_servers(registry_, "t2"));
    // The wording differs from the release that spares one client, so the text tells which of the
    // two failed. It again names the thread and embeds the inner error.
    EXPECT_EQ(error_text(failed),
              "External service error: Codex thread 't2' could not release its previous source: External service "
              "error: thread busy");
    EXPECT_FALSE(registry_->server_leases().is_active_for_runtime({"c", "c"}));
    on_actor_runtime([](std::shared_ptr<LifecycleRegistry> registry) -> platform::async::Task<bool> {
        auto guard = co_await registry->servers().lock.lock();
        registry->servers().entries.clear();
        co_return true;
    }(registry_));
}

} // namespace
} // namespace tovalo::agents::codex::app_server::registry::lifecycle_testing
