// Browser sign-in of a Codex profile against the scripted fake app-server:
// the start, the opener, the waiting task's outcomes and their rows, the
// settlement event, status reads and cancels.
#include "agents/codex/auth/codex_profile_fixture.hpp"
#include "agents/codex/auth/login.hpp"
#include "agents/codex/auth/login_attempts.hpp"
#include "agents/codex/auth/service.hpp"

#include <mutex>

namespace tovalo::agents::codex::auth::login {
namespace {

using namespace profile_testing;
namespace attempts = login_attempts;

// Runs whole sign-ins: a start asks the fake app-server for a login id and a URL, opens the URL
// through the fake shell and leaves a task waiting for the completion notice. A test sets the
// fake's rules with scenario_for() before the start, then ends the wait by a cue, a cancel, an
// exit or the clock. The outcome is checked where it shows: the settled event, the status read and
// the profile's row. Attempts are kept apart by profile id, so many cases can share the login id
// "L1".
constexpr std::string_view kBusy =
    "Validation error: Cannot start Codex sign-in while this subscription is running an operation. Wait for it to "
    "finish, then try again.";
constexpr std::string_view kGoneAttempt = "Validation error: This sign-in attempt is no longer available. Try again.";

// Both values are taken as json rather than strings, so that a test can also reply with a wrong
// type, such as the number 7 for the login id.
json login_start_reply(json login_id, json auth_url) {
    return rule("account/login/start", {{{"reply", {{"loginId", std::move(login_id)}, {"authUrl", std::move(auth_url)}}}}});
}
// An action, not a rule: the notice goes out only when a rule that carries it runs, here by way of
// cue_rule().
json completed(json params) { return {{"notify", "account/login/completed"}, {"params", std::move(params)}}; }
json chatgpt_account() {
    return rule("account/read",
                {{{"reply", {{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}, {"planType", "plus"}}}}}}});
}
// Leaves account/read as the one source of account data, so a test can tell which columns a failed
// sessions list leaves alone.
json sessions_failing() {
    return rule("account/sessions/list", {{{"error", {{"code", -32000}, {"message", "no sessions"}}}}});
}
// Answers the cancel with an empty object. The tests then look for the request among the messages
// the fake received.
json cancel_recorded() { return rule("account/login/cancel", {{{"reply", json::object()}}}); }

// Collects the payload of each settled event. The waiting task runs on the global runtime while
// the test reads from its own thread, so the list is reached only under the mutex.
class CodexBrowserLogin : public CodexProfileFixture {
protected:
    void SetUp() override {
        CodexProfileFixture::SetUp();
        listener_ = shell_->listen(std::string(kCodexLoginSettledEvent), [this](std::string_view payload) {
            std::lock_guard lock(mutex_);
            settled_.emplace_back(payload);
        });
    }
    void TearDown() override {
        // The listener captures this fixture. It is taken off before the base teardown kills the
        // clients, so an attempt that ends because of that no longer writes into the list.
        shell_->unlisten(listener_);
        CodexProfileFixture::TearDown();
    }

    Result<CodexLoginStart> start(std::string profile_id) {
        return on_actor_runtime(start_codex_login_for_profile(shell_, std::move(profile_id)));
    }
    std::vector<std::string> settlements() {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    // The n-th "codex-login-settled" payload, once it came.
    std::string settlement(std::size_t n = 1) {
        // Counts from 1 over the whole test: n = 2 waits for two payloads and returns the second.
        // If it never comes, the check fails and an empty string is returned instead of reading
        // past the end.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return settlements().size() >= n; }));
        auto all = settlements();
        return all.size() >= n ? all[n - 1] : std::string();
    }
    std::string status_text(const std::string& profile_id, const std::string& login_id) {
        auto status = on_caller(attempts::read_codex_login_status(profile_id, login_id));
        if (!status) return status.error().to_string();
        return *status ? attempts::to_ordered_json(**status).dump() : "null";
    }
    std::string cancel_text(const std::string& profile_id, const std::string& login_id) {
        auto cancelled = on_caller(attempts::cancel_codex_login_for_profile(profile_id, login_id));
        return cancelled ? "null" : cancelled.error().to_string();
    }
    static std::string settled_json(const std::string& id, std::string_view login_id, bool ok, json error) {
        // A json null becomes an empty optional, which the serializer writes as
        // "errorMessage":null. Expected texts pass through the same serializer as the real ones,
        // so they can be compared as strings.
        return attempts::to_ordered_json(attempts::CodexLoginSettled{
                                             id, std::string(login_id), ok,
                                             error.is_null() ? std::nullopt : std::optional<std::string>(error)})
            .dump();
    }
    std::size_t cancels_received() {
        std::size_t n = 0;
        for (const json& r : records()) {
            // Replies carry no "method"; the default "" lets them be passed over instead of
            // throwing.
            if (r["kind"] == "received" && r["message"].value("method", "") == "account/login/cancel") ++n;
        }
        return n;
    }

    std::mutex mutex_;
    std::vector<std::string> settled_;
    // Holds requests that the exiting fake leaves unanswered, so that they outlive the loop pass
    // that started them. As a member of the derived class it is destroyed before the base's
    // runtimes.
    std::vector<tovalo::testing::Started<Result<json>>> exiting_cues_;
    platform::shell::AppHandle::ListenerId listener_ = 0;
};

TEST_F(CodexBrowserLogin, AStartAnswersTrimmedValuesOpensOnceAndSettlesSignedIn) {
    const std::string id = add_profile("signed_out");
    // Filled in beforehand so that the end of the test can show whether a sign-in that learns
    // nothing about these columns overwrites them.
    exec("UPDATE codex_profiles SET account_user_id = 'user-kept', workspace_name = 'Kept' WHERE profile_id = $1", {id});
    // Only the outer spaces go: " L 1 " becomes "L 1", and the completion below has to name
    // exactly that to end the wait.
    scenario_for(id, json::array({login_start_reply(" L 1 ", "  https://auth.example/start?x=1 "),
                                  cue_rule("this", {completed({{"loginId", "L 1"}, {"success", true}})}),
                                  chatgpt_account(), sessions_failing()}));

    auto started = start("  " + id + " ");
    ASSERT_TRUE(started) << error_text(started);
    EXPECT_EQ(to_ordered_json(*started).dump(), R"({"authUrl":"https://auth.example/start?x=1","loginId":"L 1"})");
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"https://auth.example/start?x=1"});
    // "null" means recorded and still waiting; an attempt that was not recorded would give the
    // kGoneAttempt text.
    EXPECT_EQ(status_text(id, "L 1"), "null");
    // Recorded under the trimmed id only.
    EXPECT_EQ(status_text("  " + id + " ", "L 1"), kGoneAttempt);
    EXPECT_EQ(cancel_text("  " + id + " ", "L 1"), kGoneAttempt);
    EXPECT_EQ(status_text(id, "L 2"), kGoneAttempt);

    // One sign-in per profile while the first waits.
    EXPECT_EQ(error_text(start(id)), kBusy);
    // The refused start must stop before the opener, or the user would get a second browser page.
    EXPECT_EQ(shell_->opened_urls().size(), 1u);

    cue(id, "this");
    const std::string expected = settled_json(id, "L 1", true, nullptr);
    EXPECT_EQ(settlement(), expected);
    EXPECT_EQ(status_text(id, "L 1"), expected);
    // Read twice on purpose: a status read does not use the outcome up.
    EXPECT_EQ(status_text(id, "L 1"), expected);
    auto stored = row(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "authenticated");
    EXPECT_EQ(stored->account_email, "a@b.c");
    EXPECT_EQ(stored->account_plan_type, "plus");
    // The failed sessions list gave nothing more; stored columns stay.
    EXPECT_EQ(stored->account_user_id, "user-kept");
    EXPECT_EQ(stored->workspace_name, "Kept");
    // Cancels after the settlement answer at once; the outcome stays.
    EXPECT_EQ(cancel_text(id, "L 1"), "null");
    EXPECT_EQ(cancel_text(id, "L 1"), "null");
    EXPECT_EQ(status_text(id, "L 1"), expected);
    // The login was over before the cancels came, so nothing was sent to the app-server for them.
    EXPECT_EQ(cancels_received(), 0u);
    EXPECT_EQ(settlements().size(), 1u);
}

// Each case starts from a row that says "authenticated", so finding "signed_out" at the end proves
// that the failed sign-in wrote it. The cases share one registry and one list of events, and
// differ by profile id.
TEST_F(CodexBrowserLogin, EveryFailedOutcomeSettlesSignedOutWithItsText) {
    struct Case {
        std::string name;
        json rules;
        std::vector<std::string> cues;
        std::vector<std::string> expected; // any one of them
    };
    // A completion without a login id, then one for another login. Both report success, so taking
    // either for L1 would settle the case wrongly.
    const json none_then_other = json::array(
        {completed({{"success", true}}), completed({{"loginId", "other"}, {"success", true}})});
    // The first two cases mark the border for error texts: "   " counts as no text and gives the
    // general message, while " denied " is passed on with its spaces.
    const std::vector<Case> cases{
        {"blank error",
         json::array({cue_rule("go", {completed({{"loginId", "L1"}, {"success", false}, {"error", "   "}})})}),
         {"go"},
         {"External service error: Codex browser login did not complete"}},
        {"error text",
         json::array({cue_rule("go", {completed({{"loginId", "L1"}, {"success", false}, {"error", " denied "}})})}),
         {"go"},
         {"External service error:  denied "}},
        {"other login ids first",
         json::array({cue_rule("others", none_then_other),
                      cue_rule("go", {completed({{"loginId", "L1"}, {"success", false}})})}),
         {"others", "go"},
         {"External service error: Codex browser login did not complete"}},
        {"api key account",
         json::array({cue_rule("go", {completed({{"loginId", "L1"}, {"success", true}})}),
                      rule("account/read", {{{"reply", {{"account", {{"type", "apiKey"}}}}}}}),
                      rule("account/sessions/list", {{{"reply", {{"sessions", json::array()}}}}})}),
         {"go"},
         {"External service error: Codex browser login completed without a ChatGPT account."}},
        {"no account",
         json::array({cue_rule("go", {completed({{"loginId", "L1"}, {"success", true}})}),
                      rule("account/read", {{{"reply", {{"account", nullptr}}}}}), sessions_failing()}),
         {"go"},
         {"External service error: Codex browser login completed without a ChatGPT account."}},
        {"app-server exits",
         json::array({rule("fake/cue", {{{"exit", 3}}})}),
         {"go"},
         {"External service error: Codex app-server closed before browser login completed",
          "External service error: Codex app-server stopped before browser login completed"}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_profile("authenticated");
        // The login reply is common to all cases; each adds its own cue and account rules after
        // it.
        json rules = json::array({login_start_reply("L1", "https://auth")});
        for (const auto& r : c.rules) rules.push_back(r);
        scenario_for(id, rules);
        auto started = start(id);
        ASSERT_TRUE(started) << error_text(started);
        for (const auto& which : c.cues) {
            if (c.name == "app-server exits") {
                // The fake exits before it answers: nobody waits for the answer.
                auto client = live_client(id);
                ASSERT_TRUE(client);
                exiting_cues_.push_back(
                    tovalo::testing::start(*caller_, client->request("fake/cue", json{{"which", which}})));
                continue;
            }
            cue(id, which);
            if (which == "others") {
                // Neither completion ends the wait.
                EXPECT_EQ(status_text(id, "L1"), "null");
            }
        }
        // Events of earlier cases stay in the list, so the n-th case waits for the n-th payload:
        // the third case needs three and reads the last of them.
        const std::string payload = settlement(++n);
        const json settled = json::parse(payload);
        EXPECT_EQ(settled["isAuthenticated"], false);
        EXPECT_EQ(settled["profileId"], id);
        EXPECT_EQ(settled["loginId"], "L1");
        EXPECT_TRUE(std::find(c.expected.begin(), c.expected.end(), settled["errorMessage"].get<std::string>()) !=
                    c.expected.end())
            << payload;
        EXPECT_EQ(status_text(id, "L1"), payload);
        EXPECT_EQ(row(id)->status, "signed_out");
    }
}

// The two cancels race on one attempt. Whichever comes first, the app-server gets a single cancel
// request, there is one settlement, and both callers succeed with it.
TEST_F(CodexBrowserLogin, ACancelSendsTheCancelAndBothCancelsAnswerAfterTheOneSettlement) {
    const std::string id = add_profile("signed_out");
    scenario_for(id, json::array({login_start_reply("L1", "http://127.0.0.1:1455/auth"), cancel_recorded()}));
    auto started = start(id);
    ASSERT_TRUE(started) << error_text(started);
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"http://127.0.0.1:1455/auth"});
    auto first = tovalo::testing::start(*caller_, attempts::cancel_codex_login_for_profile(id, "L1"));
    auto second = tovalo::testing::start(*caller_, attempts::cancel_codex_login_for_profile(id, "L1"));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.take());
    EXPECT_TRUE(second.take());
    const std::string expected =
        settled_json(id, "L1", false, "External service error: ChatGPT sign-in canceled. You can try again.");
    // The settlement was published before the cancels answered.
    EXPECT_EQ(status_text(id, "L1"), expected);
    EXPECT_EQ(settlement(), expected);
    EXPECT_EQ(cancels_received(), 1u);
    auto sent = received_until([](const json& m) { return m.value("method", "") == "account/login/cancel"; });
    // The app-server is told which login to drop by the id it gave out itself.
    EXPECT_EQ(sent.back()["params"], (json{{"loginId", "L1"}}));
    EXPECT_EQ(row(id)->status, "signed_out");
    EXPECT_EQ(settlements().size(), 1u);
}

TEST_F(CodexBrowserLogin, TheWaitEndsAfter630SecondsWithoutACancel) {
    const std::string id = add_profile("signed_out");
    scenario_for(id, json::array({login_start_reply("L1", "https://auth"), cancel_recorded()}));
    auto& global = platform::async::Runtime::global();
    // Other sleepers may already be on the global runtime. The count before the start lets the
    // test wait for one more, the login's own timer, before it moves the clock; moving it earlier
    // would shift the deadline.
    const std::size_t asleep_before = global.manual_sleepers();
    ASSERT_TRUE(start(id));
    tovalo::testing::advance_when_asleep(global, *global_clock_, asleep_before + 1, 629s);
    // At 629 of 630 seconds the timer must still be pending with no more than a second to go. This
    // pins the limit from below, and the last second then pins it from above.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return tovalo::testing::still_asleep_within(global, 1s); }));
    EXPECT_EQ(status_text(id, "L1"), "null");
    global_clock_->advance(1s);
    const std::string expected =
        settled_json(id, "L1", false, "External service error: Timed out waiting for Codex browser login to complete");
    EXPECT_EQ(settlement(), expected);
    EXPECT_EQ(status_text(id, "L1"), expected);
    // Running out of time, unlike a cancel by the user, sends nothing to the app-server.
    EXPECT_EQ(cancels_received(), 0u);
    EXPECT_EQ(row(id)->status, "signed_out");
}

// The app-server reports full success here, account included, so only the missing row can make the
// sign-in fail. Saving the account with an insert-or-update would bring the deleted profile back.
TEST_F(CodexBrowserLogin, AProfileDeletedDuringTheWaitIsNotWrittenAgain) {
    const std::string id = add_profile("signed_out");
    scenario_for(id, json::array({login_start_reply("L1", "https://auth"),
                                  cue_rule("this", {completed({{"loginId", "L1"}, {"success", true}})}),
                                  chatgpt_account(), sessions_failing()}));
    ASSERT_TRUE(start(id));
    exec("DELETE FROM codex_profiles WHERE profile_id = $1", {id});
    cue(id, "this");
    EXPECT_EQ(settlement(), settled_json(id, "L1", false, "The sign-in profile is no longer available. Try again."));
    EXPECT_FALSE(row(id).has_value());
}

// By the time the URL is known, the app-server has already begun the login. A start that cannot
// show the page therefore has to cancel it there and leave the profile free for another try.
TEST_F(CodexBrowserLogin, AFailingOpenerOrARefusedUrlCancelsTheLoginAndRecordsNothing) {
    struct Case {
        std::string url;
        std::optional<AppError> opener_failure;
        std::string expected;
    };
    // Only the first URL has an allowed scheme and reaches the opener, which then fails. The other
    // three are refused before it, and http counts as refused because its host is not loopback.
    const std::vector<Case> cases{
        {"https://auth", AppError::shell_error("no browser"),
         "External service error: Could not open Codex sign-in in the browser: no browser."},
        {"file:///etc/passwd", std::nullopt,
         "External service error: Could not open Codex sign-in in the browser: the URL's scheme is not allowed."},
        {"http://auth.example/login", std::nullopt,
         "External service error: Could not open Codex sign-in in the browser: the URL's scheme is not allowed."},
        {"javascript:alert(1)", std::nullopt,
         "External service error: Could not open Codex sign-in in the browser: the URL's scheme is not allowed."},
    };
    // A wait for a sign-in's end holds the application until the login's
    // limit, on a clock that stands still here.
    const auto holders = shell_.use_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string id = add_profile("signed_out");
        // Also points the record reader at this profile's home, so the cancel found below cannot
        // be one left by an earlier case.
        scenario_for(id, json::array({login_start_reply("L1", c.url), cancel_recorded()}));
        shell_->fail_opening_urls(c.opener_failure);
        const auto opened_before = shell_->opened_urls().size();
        EXPECT_EQ(error_text(start(id)), c.expected);
        // The fake shell lists a URL even when opening it fails, so the count grows by one in the
        // first case and stays the same in the others.
        EXPECT_EQ(shell_->opened_urls().size(), opened_before + (c.opener_failure ? 1 : 0));
        auto sent = received_until([](const json& m) { return m.value("method", "") == "account/login/cancel"; });
        EXPECT_EQ(sent.back()["params"], (json{{"loginId", "L1"}}));
        EXPECT_EQ(status_text(id, "L1"), kGoneAttempt);
        // A login still marked active would make the next start for this profile fail with the
        // busy error.
        EXPECT_FALSE(registry_->has_active_login_for_profile(id));
        EXPECT_EQ(row(id)->status, "signed_out");
    }
    shell_->fail_opening_urls(std::nullopt);
    // None was left waiting: the holders are those before the first start.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return shell_.use_count() == holders; }));
    // These failures are told to the caller of the start alone; with no attempt recorded there is
    // nothing to settle and no event.
    EXPECT_TRUE(settlements().empty());
}

TEST_F(CodexBrowserLogin, UnusableLoginIdsFailBeforeTheUrlIsLookedAt) {
    // The second case has both a blank id and a URL that would be refused. Getting the login id
    // message shows which check comes first.
    const std::vector<std::pair<json, std::string>> cases{
        {json::array({login_start_reply(7, "https://auth")}),
         "External service error: codex app-server account/login/start returned no login ID"},
        {json::array({login_start_reply("  ", "file:///x")}),
         "External service error: codex app-server account/login/start returned no login ID"},
        {json::array({login_start_reply("L1", "   ")}),
         "External service error: codex app-server account/login/start returned no browser URL"},
    };
    for (const auto& [rules, expected] : cases) {
        const std::string id = add_profile("signed_out");
        scenario_for(id, rules);
        EXPECT_EQ(error_text(start(id)), expected);
        EXPECT_TRUE(shell_->opened_urls().empty());
    }
    // Two refusals that need no app-server: text that is not a UUID fails on its form, and a
    // well-formed id without a row fails on the lookup.
    EXPECT_EQ(error_text(start("not-a-profile")), "Validation error: Codex profile id must be a canonical UUID.");
    EXPECT_EQ(error_text(start(utils::ids::new_v4_uuid())),
              "Validation error: Codex profile does not exist or is unavailable.");
}

// ---- choosing a profile to sign in ----

TEST_F(CodexBrowserLogin, APendingProfileIsTheOldestSignedOutInactiveOneOrANewOne) {
    // No rows: one is created, with its folders.
    auto created = on_caller(ensure_pending_codex_auth_profile(shell_));
    ASSERT_TRUE(created) << error_text(created);
    EXPECT_EQ(row(*created)->status, "signed_out");
    EXPECT_TRUE(std::filesystem::is_directory(home_of(*created)));
    EXPECT_TRUE(ProfileId::parse(*created));

    // Only the active profile is signed out: another is created.
    ASSERT_TRUE(settings_->set_setting(kActiveCodexProfileSettingKey, *created));
    auto second = on_caller(ensure_pending_codex_auth_profile(shell_));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *created);

    // Two signed-out inactive profiles (and a signed-in older one): the older one.
    exec("DELETE FROM codex_profiles WHERE profile_id = $1", {*second});
    // With a creation time of -10 this row is the oldest, so a choice that ignored the status
    // would pick it. Of the signed-out ones, 10 has to win over 20 although it is inserted later,
    // so insertion order cannot give the right answer.
    add_profile("authenticated", -10);
    const std::string newer = add_profile("signed_out", 20);
    const std::string older = add_profile("signed_out", 10);
    auto picked = on_caller(ensure_pending_codex_auth_profile(shell_));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, older);
    (void)newer;
}

} // namespace
} // namespace tovalo::agents::codex::auth::login
