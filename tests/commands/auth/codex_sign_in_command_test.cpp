// The Codex sign-in and subscription commands as the page calls them: through
// the program's dispatcher, against the scripted fake app-server started in
// each profile's home, with the waits on the injected clocks.
#include "agents/codex/auth/codex_profile_fixture.hpp"
#include "agents/codex/auth/login_attempts.hpp"
#include "agents/codex/auth/subscription_details.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/rw_lock.hpp"

#include <future>
#include <thread>

namespace tovalo::commands::auth::codex_sign_in_testing {
namespace {

using namespace agents::codex::auth::profile_testing;
namespace attempts = agents::codex::auth::login_attempts;
namespace details = agents::codex::auth::subscription_details;

// Keeps the "Validation error: " prefix because text() in this fixture does not strip it.
constexpr std::string_view kGone = "Validation error: This sign-in attempt is no longer available. Try again.";

// Scripts the app-server's answer to a sign-in start. The login id chosen here is the one the page
// must later send to read or cancel the attempt.
json sign_in_start_reply(std::string login_id, std::string auth_url) {
    return rule("account/login/start", {{{"reply", {{"loginId", std::move(login_id)}, {"authUrl", std::move(auth_url)}}}}});
}

// Runs commands against per-profile scripts for the fake app-server. A test writes the script
// before the first command that reaches the profile, then moves things along with cues, clocks or
// a hand-made attempt.
class CodexSignInCommandTest : public CodexProfileFixture {
protected:
    void SetUp() override {
        CodexProfileFixture::SetUp();
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
    }

    // The 15000 ms limit is longer than the 10000 ms that the tests poll for, so a call held open
    // on purpose does not run out of time before the condition it is held for.
    platform::shell::IpcAnswer call(std::string command, json args = json::object()) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::milliseconds(15000));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // call() blocks its thread, so a command that must stay pending runs on another one. The
    // future comes from std::async and joins in its destructor, so a test that ends early still
    // waits for the call.
    std::future<platform::shell::IpcAnswer> call_async(std::string command, json args = json::object()) {
        return std::async(std::launch::async,
                          [this, command = std::move(command), args = std::move(args)] { return call(command, args); });
    }
    // The answer's JSON text, or the error's code and message.
    static std::string text(const platform::shell::IpcAnswer& answer) {
        if (answer.ok) return answer.json;
        const json error = json::parse(answer.json);
        // Code and message are joined so that one comparison checks both; a missing message is
        // replaced by the whole error text.
        return error.value("code", "") + " " + error.value("message", answer.json);
    }
    std::string status(const std::string& id, const std::string& login_id) {
        return text(call("read_codex_login_status_command", json{{"profileId", id}, {"loginId", login_id}}));
    }
    std::string cancel(const std::string& id, const std::string& login_id) {
        return text(call("cancel_codex_login_for_profile_command", json{{"profileId", id}, {"loginId", login_id}}));
    }
    // Builds the expected text with the program's own serializer. The tests therefore check the
    // values of a settlement and not the spelling of its keys.
    static std::string settled(const std::string& id, std::string_view login_id, bool ok,
                               std::optional<std::string> error) {
        return attempts::to_ordered_json(attempts::CodexLoginSettled{id, std::string(login_id), ok, std::move(error)})
            .dump();
    }
    // An attempt recorded as a later start records it; the test plays its waiting task.
    attempts::SettlementSender track(const std::string& id, std::string login_id) {
        // The sending end of the cancel flag goes to the tracked attempt, as does the receiving
        // end of the settlement. The test keeps the opposite ends: the token shows whether a
        // cancel was asked for, and the returned sender decides how the attempt ends.
        auto [cancel_sender, token] = platform::async::watch_channel<bool>(false);
        auto [settle, receiver] = attempts::settlement_channel();
        on_caller(attempts::track_login(id, attempts::TrackedLogin(std::move(login_id), std::move(cancel_sender),
                                                                   std::move(receiver))));
        tokens_.push_back(std::move(token));
        // The move must be written out: settle is a structured binding, and returning one does not
        // move it implicitly.
        return std::move(settle);
    }
    // Counts the account reads that reached the fake app-server, which tells a fresh read from a
    // cached answer when the texts are equal.
    std::size_t account_reads() {
        std::size_t n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == "account/read") ++n;
        }
        return n;
    }

    std::vector<platform::async::WatchReceiver<bool>> tokens_;
};

TEST_F(CodexSignInCommandTest, AStartedSignInIsReadUntilItSettlesAndItsIdsStayAddressableUntilReplaced) {
    const std::string id = add_profile("signed_out");
    // The completion notice waits for the cue "done", so the attempt stays pending until the test
    // releases it. The two replies after it serve the account reading once sign-in has succeeded.
    scenario_for(id, json::array({sign_in_start_reply("L1", "https://auth.example/start"),
                                  cue_rule("done", {{{"notify", "account/login/completed"},
                                                     {"params", {{"loginId", "L1"}, {"success", true}}}}}),
                                  rule("account/read", {{{"reply", {{"account", {{"type", "chatgpt"},
                                                                                 {"email", "a@b.c"}}}}}}}),
                                  rule("account/sessions/list", {{{"reply", {{"sessions", json::array()}}}}})}));

    EXPECT_EQ(text(call("start_codex_login_for_profile_command", json{{"profileId", id}})),
              R"({"authUrl":"https://auth.example/start","loginId":"L1"})");
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"https://auth.example/start"});
    // "null" means the attempt is known and still pending, while an id that was never issued is
    // refused with an error.
    EXPECT_EQ(status(id, "L1"), "null");
    EXPECT_EQ(status(id, "L2"), "VALIDATION_ERROR " + std::string(kGone));

    cue(id, "done");
    const std::string expected = settled(id, "L1", true, std::nullopt);
    // The settlement arrives in the background after the cue, so the status is polled instead of
    // read once.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return status(id, "L1") != "null"; }, 10000ms));
    // Reading the result does not use it up; the same settlement is returned again, also after the
    // late cancel below.
    EXPECT_EQ(status(id, "L1"), expected);
    EXPECT_EQ(row(id)->status, "authenticated");
    // Cancelling what has ended answers at once and changes nothing.
    EXPECT_EQ(cancel(id, "L1"), "null");
    EXPECT_EQ(status(id, "L1"), expected);

    // A later sign-in of the profile replaces the entry: the older id is refused.
    auto second = track(id, "L2");
    // A profile has one tracked attempt at a time. Recording L2 drops L1 together with its settled
    // result.
    EXPECT_EQ(status(id, "L1"), "VALIDATION_ERROR " + std::string(kGone));
    EXPECT_EQ(cancel(id, "L1"), "VALIDATION_ERROR " + std::string(kGone));
    EXPECT_EQ(status(id, "L2"), "null");
    // Its waiting task ends without settling: the cancel says so.
    auto waiting = call_async("cancel_codex_login_for_profile_command", json{{"profileId", id}, {"loginId", "L2"}});
    // Waits until the cancel command has raised the flag. Dropping the sender before that would
    // not show that a cancel already waiting is woken.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return tokens_.back().borrow(); }, 10000ms));
    // The flag alone is not an answer: the command stays open until the attempt settles or its
    // sender goes away.
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    { attempts::SettlementSender dropped = std::move(second); }
    // Destroying the sender without a settlement ends the wait with an error instead of leaving
    // the page hanging.
    EXPECT_EQ(text(waiting.get()), "EXTERNAL_SERVICE_ERROR External service error: The sign-in operation stopped "
                                   "unexpectedly. Try again.");
    // No result was ever recorded, so the attempt still reads as pending even though its sender is
    // gone.
    EXPECT_EQ(status(id, "L2"), "null");

    // Arguments are checked before anything runs.
    EXPECT_FALSE(call("read_codex_login_status_command", json{{"profileId", id}}).ok);
    EXPECT_FALSE(call("start_codex_login_for_profile_command").ok);
}

TEST_F(CodexSignInCommandTest, ACancelAnswersOnceTheSignInSettledAsCancelled) {
    const std::string id = add_profile("signed_out");
    scenario_for(id, json::array({sign_in_start_reply("L1", "https://auth.example/start"),
                                  rule("account/login/cancel", {{{"reply", json::object()}}})}));
    ASSERT_EQ(text(call("start_codex_login_for_profile_command", json{{"profileId", id}})),
              R"({"authUrl":"https://auth.example/start","loginId":"L1"})");
    EXPECT_EQ(cancel(id, "L1"), "null");
    // Read once, without polling: by the time the cancel has answered, the settlement is already
    // recorded. The attempt ends as a failure whose message says that it was cancelled.
    EXPECT_EQ(status(id, "L1"),
              settled(id, "L1", false, "External service error: ChatGPT sign-in canceled. You can try again."));
    // The cancelled attempt leaves the profile signed out and ready for another start.
    EXPECT_EQ(row(id)->status, "signed_out");
    // A start for a profile that is not there is the service's own refusal.
    EXPECT_EQ(text(call("start_codex_login_for_profile_command", json{{"profileId", "not-a-profile"}})),
              "VALIDATION_ERROR Validation error: Codex profile id must be a canonical UUID.");
}

TEST_F(CodexSignInCommandTest, DetailsAreCachedForAMinuteUnlessRefreshedAndOnlyForSignedInProfiles) {
    EXPECT_EQ(text(call("read_codex_subscription_details_command")), "[]");
    // Only this profile may appear in the answer; the signed-out and unavailable ones are added to
    // show that they are left out.
    const std::string id = add_profile("authenticated", 1);
    add_profile("signed_out", 2);
    add_profile("unavailable", 3);
    scenario_for(id, json::array({rule("account/read", {{{"reply", {{"account", {{"type", "chatgpt"},
                                                                                 {"email", "new@b.c"},
                                                                                 {"planType", "pro"}}}}}}}),
                                  rule("account/sessions/list", {{{"reply", {{"sessions", json::array()}}}}}),
                                  rule("account/rateLimits/read",
                                       {{{"reply", {{"rateLimits", {{"primary", {{"usedPercent", 7}}}}}}}}})}));
    // Starts this profile's app-server before the details are read, and the lease is then given
    // back so the test does not hold it during the commands. The first step's count of 1 shows
    // that leasing does no account read itself.
    auto leased = on_actor_runtime(registry_->lease_codex_app_server_for_runtime(runtime_of(id)));
    ASSERT_TRUE(leased) << error_text(leased);
    leased->lease.reset();

    // The script gives only a used percentage, so the window length and reset time come out as 0,
    // and the whole number 7 is written as 7.0.
    const std::string expected =
        R"([{"profileId":")" + id +
        R"(","email":"new@b.c","displayName":null,"planType":"pro","workspaceName":null,"workspaceKind":null,)"
        R"("usage":{"primary":{"usedPercent":7.0,"windowMinutes":0,"resetsAt":0}},"errorMessage":null}])";
    struct Step {
        std::chrono::seconds advance;
        json args;
        std::size_t reads_after;
    };
    // The first read happens at 0 s. At 59 s the cached answer is used, and a null refresh counts
    // as not asking for one. One more second makes 60 s and causes read 2. The last step forces
    // read 3 although the entry is brand new.
    const std::vector<Step> steps{
        {0s, json::object(), 1},
        {59s, json{{"refresh", false}}, 1},
        {0s, json{{"refresh", nullptr}}, 1},
        {1s, json::object(), 2},
        {0s, json{{"refresh", true}}, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.dump() + " after " + std::to_string(step.advance.count()) + " s");
        global_clock_->advance(step.advance);
        EXPECT_EQ(text(call("read_codex_subscription_details_command", step.args)), expected);
        // The answer text is identical in every step, so only this count shows whether the cache
        // was used.
        EXPECT_EQ(account_reads(), step.reads_after);
    }
    // A refresh that is neither a boolean nor null is refused and not read as true.
    EXPECT_FALSE(call("read_codex_subscription_details_command", json{{"refresh", "yes"}}).ok);
}

TEST_F(CodexSignInCommandTest, AReadPastFortyFiveSecondsIsAnsweredAsTimedOutAndNotCached) {
    const std::string waiting = add_profile("authenticated", 1);
    // The read waits on the registry's configuration lock until its limit passes.
    auto held = on_caller(registry_->configuration_lock()->lock_exclusive());
    auto& global = platform::async::Runtime::global();
    // Counted before the command starts, so that the helper below can wait for exactly one more
    // sleeper. Moving the clock before the command has set its limit would not count towards the
    // 45 seconds.
    const std::size_t asleep_before = global.manual_sleepers();
    auto answer = call_async("read_codex_subscription_details_command");
    tovalo::testing::advance_when_asleep(global, *global_clock_, asleep_before + 1, 44s);
    // At 44 s the command is still waiting on the held lock.
    EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
    // This second reaches the limit: 44 + 1 = 45.
    global_clock_->advance(1s);
    // The command as a whole succeeds; the timeout is reported in the profile's own entry with its
    // other details null.
    EXPECT_EQ(text(answer.get()),
              R"([{"profileId":")" + waiting +
                  R"(","email":null,"displayName":null,"planType":null,"workspaceName":null,"workspaceKind":null,)"
                  R"("usage":null,"errorMessage":"Timed out reading this subscription."}])");
    held.reset();
    // A timed-out entry is not stored, so the next call tries again instead of repeating the error
    // for a minute.
    EXPECT_EQ(details::cached_details(waiting), std::nullopt);
}

} // namespace
} // namespace tovalo::commands::auth::codex_sign_in_testing
