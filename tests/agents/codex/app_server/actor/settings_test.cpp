// Which news of a thread's settings is authoritative, and what the client
// reads of its turns.
#include "agents/codex/app_server/actor/settings.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/notifications/parse_notification.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::actor::settings {
namespace {

using json = nlohmann::json;
using pending::PendingAppServerRequest;
using pending::PendingAppServerRequests;
using runtime::ChatAccessMode;

// The defaults describe a thread that asks for approval and may write to its workspace. No effort
// is set, so settings parsed from this have none.
json thread_settings(const char* model, const char* policy = "on-request", const char* profile = ":workspace") {
    return {{"model", model}, {"approvalPolicy", policy}, {"activePermissionProfile", {{"id", profile}}}};
}

// A thread response holds the settings at the top of its result, beside the thread, and names the
// effort "reasoningEffort"; a notification nests them under "threadSettings".
json response(const char* thread_id, const char* model, const char* policy = "on-request",
              const char* profile = ":workspace") {
    json result = thread_settings(model, policy, profile);
    result["thread"] = {{"id", thread_id}};
    result["reasoningEffort"] = "high";
    return {{"id", 1}, {"result", result}};
}

json settings_notification(json params) {
    return {{"method", "thread/settings/updated"}, {"params", std::move(params)}};
}

// A pending thread request filed at `epoch`, with a reply nobody awaits.
void file(PendingAppServerRequests& pending, std::uint64_t id, const char* method, std::uint64_t epoch) {
    // The receiving end is dropped when this function returns. That does no harm, as the method
    // and the epoch are what pruning the clock needs from an entry.
    auto [reply, answer] = platform::async::oneshot<Result<json>>();
    pending.emplace(id, PendingAppServerRequest{method, std::nullopt, pending::ValueReply{std::move(reply)}, {}, epoch});
}

// Holds the state the functions under test share: the clock that orders events and requests, the
// settings known by thread and by turn, and the table of pending requests. The functions take them
// as arguments, so a test can put them in any order.
class SettingsAuthorityTest : public ::testing::Test {
protected:
    ThreadSettingsAuthorityClock clock_;
    EffectiveThreadSettings threads_;
    EffectiveTurnSettings turns_;
    PendingAppServerRequests pending_;

    // Stands for the moment a request is sent: it moves the clock on if the method affects
    // settings, drops what the request makes uncertain, and returns the epoch the response must
    // later be judged by.
    PreparedSettingsAuthority prepare(const char* method, json params = json::object()) {
        return prepare_value_request_settings_authority(method, params, clock_, threads_, turns_);
    }
};

// The start is filed at epoch 1 and the notification comes after it. The response describes the
// thread as it was before that news, so it is refused although it arrives last.
TEST_F(SettingsAuthorityTest, ANotificationNewerThanAnOutstandingStartWins) {
    auto filed = prepare("thread/start");
    // A start does not know its thread yet, so no id is stored; the response will bring it.
    EXPECT_EQ(filed, (PreparedSettingsAuthority{1, std::nullopt}));
    file(pending_, 1, "thread/start", filed.epoch);
    ASSERT_TRUE(apply_thread_settings_notification(
        threads_, turns_, clock_, settings_notification({{"threadId", "T"}, {"threadSettings", thread_settings("newer")}})));
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, filed.epoch, std::nullopt, "thread/start", response("T", "older")),
              std::nullopt);
    EXPECT_EQ(threads_.get("T")->model, "newer");
}

// The responses arrive in the reverse order of their requests. The epoch and not the arrival
// decides, so the late answer to the older resume must not overwrite the newer one.
TEST_F(SettingsAuthorityTest, TheOlderOfTwoResumesIsRefused) {
    auto older = prepare("thread/resume", {{"threadId", " T "}});
    auto newer = prepare("thread/resume", {{"threadId", "T"}});
    // The id was sent as " T ". Unless it is trimmed, the two resumes would count as requests for
    // different threads and never be compared.
    EXPECT_EQ(older.thread_id, "T");
    EXPECT_LT(older.epoch, newer.epoch);
    auto applied = apply_thread_settings_response(threads_, clock_, newer.epoch, newer.thread_id, "thread/resume",
                                                  response("T", "new"));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->settings->model, "new");
    // The effort comes from the response's "reasoningEffort", which shows that the other key name
    // is used on this path.
    EXPECT_EQ(applied->settings->effort, "high");
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, older.epoch, older.thread_id, "thread/resume",
                                             response("T", "old")),
              std::nullopt);
    EXPECT_EQ(threads_.get("T")->model, "new");
}

// If the news does not say which thread it concerns, any stored settings may be out of date, so
// those of threads and turns are all forgotten.
TEST_F(SettingsAuthorityTest, ASettingsNotificationWithoutThreadClearsEverything) {
    threads_.put("A", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    turns_.put({"A", "u"}, *threads_.get("A"));
    auto filed = prepare("thread/start");
    ASSERT_TRUE(apply_thread_settings_notification(threads_, turns_, clock_, settings_notification({{"threadSettings", thread_settings("x")}})));
    EXPECT_EQ(threads_.size(), 0u);
    EXPECT_EQ(turns_.size(), 0u);
    // The floor is raised to the present epoch. It refuses older responses even for a thread such
    // as B, which has no event of its own to be compared with.
    EXPECT_EQ(clock_.floor(), clock_.epoch());
    // Every thread response filed before it is refused.
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, filed.epoch, std::nullopt, "thread/start", response("B", "m")),
              std::nullopt);
    EXPECT_FALSE(threads_.get("B"));
}

TEST_F(SettingsAuthorityTest, ResponsesThatSpeakForNoOrAnotherThread) {
    auto fork = prepare("thread/fork");
    json no_thread = response("", "m");
    // Neither the fork request nor its response now names a thread, so there is nothing to file
    // the settings under and no response is recorded in the clock.
    no_thread["result"].erase("thread");
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, fork.epoch, std::nullopt, "thread/fork", no_thread), std::nullopt);
    EXPECT_EQ(threads_.size(), 0u);
    EXPECT_TRUE(clock_.responses().empty());

    threads_.put("T", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    auto resume = prepare("thread/resume", {{"threadId", "T"}});
    // The settings are put back after the resume was prepared, so that their absence below can
    // only come from the response.
    threads_.put("T", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    // A resume of T that is answered for U speaks for neither: T's settings become unknown and U's
    // are not taken over. The result names T without settings, so the caller can tell this from a
    // refused response, which gives nullopt.
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, resume.epoch, resume.thread_id, "thread/resume",
                                             response("U", "m")),
              (AppliedThreadSettings{"T", std::nullopt}));
    EXPECT_FALSE(threads_.get("T"));
    EXPECT_FALSE(threads_.get("U"));

    // Errors and results that cannot be read.
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, resume.epoch, std::nullopt, "thread/resume", {{"error", 1}}),
              std::nullopt);
    // The response is well formed, but thread/read is not a method whose answer may set a thread's
    // settings.
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, resume.epoch, std::nullopt, "thread/read", response("T", "m")),
              std::nullopt);
    // The empty model makes the settings unreadable while the thread is still named. The answer
    // therefore counts for V, with the settings unknown, and is not ignored.
    json malformed = response("V", "");
    EXPECT_EQ(apply_thread_settings_response(threads_, clock_, clock_.epoch(), std::nullopt, "thread/start", malformed),
              (AppliedThreadSettings{"V", std::nullopt}));
}

// The epoch is the trace to follow: 1, 2, 3 and 4 for the four requests that affect settings, and
// still 4 after thread/read.
TEST_F(SettingsAuthorityTest, ValueRequestsThatAffectSettings) {
    threads_.put("T", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    turns_.put({"T", "u"}, *threads_.get("T"));
    // Thread S is the control: it shows whether a request for T reaches further than T.
    turns_.put({"S", "u"}, *threads_.get("T"));
    // An update drops the thread's settings but keeps its turns'.
    EXPECT_EQ(prepare("thread/settings/update", {{"threadId", "T"}}), (PreparedSettingsAuthority{1, "T"}));
    EXPECT_FALSE(threads_.get("T"));
    EXPECT_TRUE(turns_.get({"T", "u"}));
    // Unloading ends the thread's turns as well, so T's turn settings go and those of S stay.
    EXPECT_EQ(prepare("thread/unload", {{"threadId", "T"}}), (PreparedSettingsAuthority{2, "T"}));
    EXPECT_FALSE(turns_.get({"T", "u"}));
    EXPECT_TRUE(turns_.get({"S", "u"}));
    // An update without a thread still moves the clock on, but as with a named thread the turns
    // keep their settings.
    EXPECT_EQ(prepare("thread/settings/update"), (PreparedSettingsAuthority{3, std::nullopt}));
    EXPECT_TRUE(turns_.get({"S", "u"}));
    // An id of blanks counts as no id. An unsubscribe that names no thread may concern any of
    // them, so the turns of S are dropped too.
    EXPECT_EQ(prepare("thread/unsubscribe", {{"threadId", "  "}}), (PreparedSettingsAuthority{4, std::nullopt}));
    EXPECT_EQ(turns_.size(), 0u);
    // The thread id is in the parameters but is not returned, because a read changes nothing that
    // would have to be ordered.
    EXPECT_EQ(prepare("thread/read", {{"threadId", "T"}}), (PreparedSettingsAuthority{4, std::nullopt}));
}

// A turn takes a copy of its thread's settings at the start, so the order matters: started before
// the thread is known, as first here, it gets none.
TEST_F(SettingsAuthorityTest, TurnSettingsFollowTurnStartsResumesAndLifecycles) {
    auto message = json{{"method", "turn/started"}, {"params", {{"threadId", "T"}, {"turn", {{"id", "u"}}}}}};
    record_effective_turn_settings(threads_, turns_, message, notifications::parse_notification(message));
    EXPECT_EQ(turns_.size(), 0u);
    threads_.put("T", *notifications::settings::parse_effective_thread_settings(
                          thread_settings("m", "never", ":danger-full-access"), "effort"));
    record_effective_turn_settings(threads_, turns_, message, notifications::parse_notification(message));
    // Approvals are accepted automatically under the policy "never" with full access. The unknown
    // turn v gets false, so missing settings do not grant anything.
    EXPECT_TRUE(client::session::settings::turn_auto_accepts_approvals(turns_, "T", "u"));
    EXPECT_FALSE(client::session::settings::turn_auto_accepts_approvals(turns_, "T", "v"));
    EXPECT_EQ(client::session::settings::turn_model(turns_, "T", "u"),
              (client::session::settings::TurnModel{"m", std::nullopt}));

    // The second argument pair is what the resume response yielded. With settings, the rejoined
    // turn takes them; without, it loses what it had.
    reconcile_resumed_turn_settings(threads_, turns_, {"T", "r"}, {"T", *threads_.get("T")});
    EXPECT_TRUE(turns_.get({"T", "r"}));
    reconcile_resumed_turn_settings(threads_, turns_, {"T", "r"}, {"T", std::nullopt});
    EXPECT_FALSE(turns_.get({"T", "r"}));
    // The response was applied to X while the turn belongs to T. The two do not fit, so both the
    // turn's and the thread's settings are dropped.
    reconcile_resumed_turn_settings(threads_, turns_, {"T", "u"}, {"X", std::nullopt});
    EXPECT_FALSE(turns_.get({"T", "u"}));
    EXPECT_FALSE(threads_.get("T"));

    threads_.put("T", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    turns_.put({"T", "u"}, *threads_.get("T"));
    // thread/started is left to others: false tells the caller that this was not a lifecycle end,
    // and nothing is dropped.
    EXPECT_FALSE(apply_thread_lifecycle_notification(threads_, turns_, clock_, {{"method", "thread/started"}}));
    EXPECT_TRUE(apply_thread_lifecycle_notification(threads_, turns_, clock_,
                                                    {{"method", "thread/closed"}, {"params", {{"threadId", " T "}}}}));
    EXPECT_FALSE(threads_.get("T"));
    EXPECT_EQ(turns_.size(), 0u);

    // A malformed notification for a thread forgets it; the method alone makes it a settings notification.
    threads_.put("T", *notifications::settings::parse_effective_thread_settings(thread_settings("m"), "effort"));
    EXPECT_TRUE(apply_thread_settings_notification(threads_, turns_, clock_, settings_notification({{"threadId", "T"}})));
    EXPECT_FALSE(threads_.get("T"));
    // One letter sets the request "thread/settings/update" apart from the notification
    // "thread/settings/updated", so the method must be matched whole.
    EXPECT_FALSE(apply_thread_settings_notification(threads_, turns_, clock_, {{"method", "thread/settings/update"}}));
}

// The clock keeps an event only while an older request is pending that it could still refuse.
// Pruning therefore depends on the oldest pending thread request.
TEST_F(SettingsAuthorityTest, PruningAfterTheLastThreadRequestEmptiesTheClock) {
    auto first = prepare("thread/resume", {{"threadId", "T"}});
    file(pending_, 1, "thread/resume", first.epoch);
    auto second = prepare("thread/start");
    file(pending_, 2, "thread/start", second.epoch);
    clock_.global_event();
    // The response is recorded at the start's epoch, later than the resume. It survives the first
    // pruning, while the resume is pending, and goes in the second, when the start itself is the
    // oldest.
    clock_.record_thread_response("T", second.epoch);
    clock_.prune_resolved_events(pending_);
    // The oldest pending thread request was filed after T's event: that event goes.
    EXPECT_FALSE(clock_.events().contains("T"));
    EXPECT_TRUE(clock_.responses().contains("T"));
    EXPECT_NE(clock_.floor(), 0u);
    pending_.erase(1);
    clock_.prune_resolved_events(pending_);
    // The global event is newer than the start still pending: it still refuses it.
    EXPECT_EQ(clock_.floor(), 4u);
    // V has no event of its own, so it is the floor of 4 that refuses the start's response.
    EXPECT_FALSE(clock_.response_may_seed("V", second.epoch));
    EXPECT_TRUE(clock_.responses().empty());
    pending_.clear();
    clock_.thread_event("U");
    clock_.prune_resolved_events(pending_);
    // With nothing pending no response can arrive that would have to be refused, so even the event
    // just recorded for U goes and the floor returns to 0.
    EXPECT_EQ(clock_.floor(), 0u);
    EXPECT_TRUE(clock_.events().empty());
    EXPECT_TRUE(clock_.responses().empty());
}

// Inheriting fills a gap and does not overwrite: the target first takes the source's settings,
// then keeps its own model "kept" when asked again.
TEST(ClientTurnSettings, InheritedAndApplied) {
    EffectiveTurnSettings source;
    EffectiveTurnSettings target;
    auto settings = *notifications::settings::parse_effective_thread_settings(
        {{"model", "m"}, {"approvalPolicy", "never"}, {"activePermissionProfile", {{"id", ":read-only"}}}}, "effort");
    source.put({"T", "u"}, settings);
    client::session::settings::inherit_effective_turn_settings(target, source, "T", "u");
    EXPECT_EQ(target.get({"T", "u"}), settings);
    auto other = settings;
    other.model = "kept";
    target.put({"T", "u"}, other);
    client::session::settings::inherit_effective_turn_settings(target, source, "T", "u");
    EXPECT_EQ(target.get({"T", "u"})->model, "kept");

    options::CodexAppServerRequestOptions request;
    request.model = "asked";
    request.effort = "low";
    request.access_mode = ChatAccessMode::Unrestricted;
    auto applied = client::session::settings::turn_request_with_applied_turn_settings(source, "T", "u", request);
    EXPECT_EQ(applied.model, "m");
    // The applied settings replace the request's as a whole. They have no effort, so the requested
    // "low" is cleared and not left beside a model it was not chosen for.
    EXPECT_EQ(applied.effort, std::nullopt);
    EXPECT_EQ(applied.access_mode, ChatAccessMode::ReadOnly);
    // Turn x has no recorded settings, so the request goes through as it was asked.
    auto untouched = client::session::settings::turn_request_with_applied_turn_settings(source, "T", "x", request);
    EXPECT_EQ(untouched.model, "asked");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::actor::settings
