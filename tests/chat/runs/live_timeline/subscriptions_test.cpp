/*
 * Drives the replacement of a window's live timeline subscription and then asks which
 * subscriptions a stream payload would reach. Each window label holds at most one subscription,
 * and a new request replaces it. A request for a child thread first asks the scripted child-thread
 * source whether the session has such threads, and only then acquires a claim from the scripted
 * watcher. The fixture hands both scripts to the shell and keeps pointers to them, so a test can
 * change answers, hold a request halfway or count the live claims. The stream revision and the
 * delivery counters are read to check what a snapshot reports and what an ended subscription
 * leaves behind.
 */
#include "chat/runs/live_stream_fixture.hpp"

#include "agents/dispatch/runs.hpp"
#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace tovalo::chat::runs::live_timeline::subscriptions {
namespace {

using namespace std::chrono_literals;
using agents::codex::turns::watched_threads::WatchedThreadClaim;
using agents::codex::turns::watched_threads::WatchedThreads;
using platform::async::Task;
using testing::LiveStreamTest;

// Child threads as a Codex or a Claude session has them, or a failing session load.
class ScriptedChildThreads final : public agents::dispatch::runs::SessionChildThreads {
public:
    // A test swaps this function to make the session one without child threads (false) or one
    // whose load fails (an error).
    std::function<Result<bool>(const std::string&)> answer = [](const std::string&) { return Result<bool>(true); };
    Task<Result<bool>> session_has_child_threads(std::string session) override { co_return answer(session); }
};

// Only acquiring and the registration check follow a script. The remaining queries refuse or
// return nothing, whatever they are asked.
class ScriptedWatchedThreads final : public WatchedThreads {
public:
    // The constructor counts a claim up and the destructor counts it down, so the counter equals
    // the number of claims somebody still owns. That is how the tests see a release, which has no
    // call of its own.
    struct Claim final : WatchedThreadClaim {
        // The parameter has the same name as the member and has already been moved from in the
        // body, so the increment must go through this-> to reach the member.
        explicit Claim(std::shared_ptr<std::atomic<int>> live) : live(std::move(live)) { ++*this->live; }
        ~Claim() override { --*live; }
        // The counter is shared, so a claim that outlives the script object can still count itself
        // down.
        std::shared_ptr<std::atomic<int>> live;
    };

    Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire(std::string, std::string thread) override {
        // The thread is recorded before the hook and the hold, so a test that sees the entry knows
        // that the request has got this far and has not yet received its claim.
        acquired.push_back(thread);
        // The hook runs in the middle of the replacement, before the claim exists, which lets a
        // test change the window's state while the request is pending.
        if (on_acquire) on_acquire(thread);
        // Held until the test lets the request go on.
        for (int i = 0; i < 2000 && hold.load(); ++i) co_await platform::async::sleep(1ms);
        co_return std::unique_ptr<WatchedThreadClaim>(std::make_unique<Claim>(live_claims));
    }
    bool timeline_is_registered(std::string_view session, std::string_view target, std::string_view,
                                std::string_view) override {
        // One thread of one session counts as registered. The two unnamed arguments play no part.
        return session == "s1" && target == registered_thread;
    }
    bool timeline_is_authorized(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    std::optional<std::int64_t> active_started_at(std::string_view, std::string_view, std::string_view) override {
        return std::nullopt;
    }
    Result<bool> child_timeline_write_is_authorized(std::string_view, std::string_view, std::string_view,
                                                    std::string_view) override {
        return false;
    }

    std::vector<std::string> acquired;
    std::function<void(const std::string&)> on_acquire;
    // Atomic because the test clears it while the request polls it on the runtime.
    std::atomic<bool> hold{false};
    std::shared_ptr<std::atomic<int>> live_claims = std::make_shared<std::atomic<int>>(0);
    std::string registered_thread = "watched";
};

class SubscriptionsTest : public LiveStreamTest {
protected:
    void SetUp() override {
        LiveStreamTest::SetUp();
        children_ = std::make_shared<ScriptedChildThreads>();
        shell_->manage<agents::dispatch::runs::SessionChildThreads>(children_);
        watched_ = std::make_shared<ScriptedWatchedThreads>();
        shell_->manage<WatchedThreads>(watched_);
    }

    std::vector<SubscriptionMatch> matches(nlohmann::json payload) const {
        return matching_desktop_live_subscriptions(*shell_, payload);
    }
    // Without a thread the threadId key is left out altogether, which makes the payload a row of
    // the session's own timeline.
    static nlohmann::json rows_of(std::string session, std::optional<std::string> thread = std::nullopt) {
        nlohmann::json payload = {{"event", "blocks"}, {"appSessionId", std::move(session)}};
        if (thread) payload["threadId"] = *thread;
        return payload;
    }

    std::shared_ptr<ScriptedChildThreads> children_;
    std::shared_ptr<ScriptedWatchedThreads> watched_;
};

// Folds success and failure into one string, so a table can hold the expected outcome as text:
// \"<ok>\", or the code and the detail joined by a colon.
std::string error_of(const Result<ChatLiveTimelineSubscriptionSnapshot>& r) {
    return r ? std::string("<ok>") : std::string(r.error().code()) + ": " + r.error().detail();
}

TEST_F(SubscriptionsTest, TextsAreTrimmedAndBounded) {
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> session;
        std::optional<std::string> thread;
        std::string expected;
    };
    // The limits count bytes after trimming: a space, 256 letters and a tab make 258 bytes but
    // pass as 256. The blank id contains U+3000, so trimming covers more than ASCII blanks. The
    // last row shows that the id is checked even when no session is given.
    const std::vector<Case> cases = {
        {"256-byte id", std::string(256, 'a'), "s1", std::nullopt, "<ok>"},
        {"257-byte id", std::string(257, 'a'), "s1", std::nullopt,
         "INVALID_ARGUMENT_ERROR: subscriptionId exceeds the 256-byte limit"},
        {"id padded to 258 bytes", " " + std::string(256, 'a') + "\t", "s1", std::nullopt, "<ok>"},
        {"blank id", " \u3000", "s1", std::nullopt, "INVALID_ARGUMENT_ERROR: subscriptionId must not be empty"},
        {"blank session", "sub", "  ", std::nullopt, "INVALID_ARGUMENT_ERROR: appSessionId must not be empty"},
        {"1025-byte session", "sub", std::string(1025, 's'), std::nullopt,
         "INVALID_ARGUMENT_ERROR: appSessionId exceeds the 1024-byte limit"},
        {"blank thread", "sub", "s1", "", "INVALID_ARGUMENT_ERROR: threadId must not be empty"},
        {"1025-byte thread", "sub", "s1", std::string(1025, 't'),
         "INVALID_ARGUMENT_ERROR: threadId exceeds the 1024-byte limit"},
        {"blank id without session", "", std::nullopt, std::nullopt,
         "INVALID_ARGUMENT_ERROR: subscriptionId must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(subscribe("main", c.id, c.session, c.thread)), c.expected);
    }
    // A refused request leaves the earlier subscription as it was.
    EXPECT_EQ(matches(rows_of("s1")), (std::vector<SubscriptionMatch>{{"main", std::string(256, 'a')}}));
}

TEST_F(SubscriptionsTest, ASnapshotCarriesTheStoredOverlayAndTheRevisionReadBeforeIt) {
    insert_session_row("s1");
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository repository(pool_);
    // The session id doubles as the target id of the session's own timeline. The 0 is the revision
    // expected before anything has been stored.
    auto stored = repository.replace("s1", "s1", 0, {db_utils::live_timeline_overlay_repository::testing::user_block()});
    ASSERT_TRUE(stored) << stored.error().to_string();

    auto first = subscribe("main", " sub ", " s1 ", " s1 ");
    ASSERT_TRUE(first) << error_of(first);
    // The ordered form keeps the keys as they were inserted, so the comparison below fixes their
    // order as well as their names.
    auto written = to_ordered_json(*first);
    std::vector<std::string> keys;
    for (const auto& [name, value] : written.items()) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"subscriptionId", "appSessionId", "threadId", "streamRevision",
                                              "timestamp", "liveOverlay"}));
    EXPECT_EQ(written["subscriptionId"], "sub");
    EXPECT_EQ(written["appSessionId"], "s1");
    EXPECT_TRUE(written["threadId"].is_null()) << "a thread equal to the session is the session's own timeline";
    EXPECT_EQ(written["streamRevision"], 0);
    EXPECT_GT(written["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_EQ(written["liveOverlay"]["revision"], stored->revision);
    EXPECT_EQ(written["liveOverlay"]["blocks"], nlohmann::json::array({stored->blocks[0].wire}));
    // The request named the session itself as its thread, which is no child thread, so no claim
    // was sought.
    EXPECT_TRUE(watched_->acquired.empty());
    EXPECT_EQ(matches(rows_of("s1")), (std::vector<SubscriptionMatch>{{"main", "sub"}}));

    // Moves the stream revision from 0 to 1. The next snapshot must report 1, while the first one
    // was taken at 0.
    EXPECT_EQ(next_desktop_stream_revision(), 1u);
    auto later = subscribe("session-1", "other", "s1", "child");
    ASSERT_TRUE(later) << error_of(later);
    EXPECT_EQ(later->stream_revision, 1u);
    EXPECT_EQ(later->thread_id, std::optional<std::string>("child"));
    EXPECT_EQ(later->live_overlay.blocks.size(), 0u) << "the thread's own overlay is empty";
}

TEST_F(SubscriptionsTest, TheLaterOfTwoOverlappingReplacementsWins) {
    watched_->hold = true;
    auto earlier = testing::start(*rt_, replace_chat_live_timeline_subscription(shell_, "main", "early", "s1", "child"));
    // Waits until the earlier request is parked inside acquire. Without this the later one might
    // run first, and the two would not overlap in the intended order.
    ASSERT_TRUE(testing::eventually([&] { return watched_->acquired.size() == 1; }));
    // This request names no thread, so it never calls acquire and is not caught by the hold.
    auto later = subscribe("main", "late", "s1");
    ASSERT_TRUE(later) << error_of(later);
    watched_->hold = false;
    ASSERT_TRUE(earlier.wait());
    auto superseded = earlier.take();
    // Being overtaken is not an error: the request succeeds with its own id, but without session,
    // thread or blocks, which tells the caller that it is not in force.
    ASSERT_TRUE(superseded) << error_of(superseded);
    EXPECT_EQ(superseded->subscription_id, "early");
    EXPECT_EQ(superseded->app_session_id, std::nullopt);
    EXPECT_EQ(superseded->thread_id, std::nullopt);
    EXPECT_TRUE(superseded->live_overlay.blocks.empty());
    EXPECT_EQ(matches(rows_of("s1")), (std::vector<SubscriptionMatch>{{"main", "late"}}));
    EXPECT_TRUE(matches(rows_of("s1", "child")).empty());
    EXPECT_EQ(watched_->live_claims->load(), 0) << "the superseded request's claim is dropped";
}

TEST_F(SubscriptionsTest, AChildThreadIsWatchedWhileSubscribedAndOnlyWhereTheAgentHasChildThreads) {
    ASSERT_TRUE(subscribe("main", "sub", "s1", "child"));
    EXPECT_EQ(watched_->live_claims->load(), 1);
    EXPECT_EQ(matches(rows_of("s1", "child")), (std::vector<SubscriptionMatch>{{"main", "sub"}}));
    EXPECT_TRUE(matches(rows_of("s1")).empty());

    ASSERT_TRUE(subscribe("main", "sub-2", "s1"));
    EXPECT_EQ(watched_->live_claims->load(), 0) << "replacing the subscription releases the claim";

    children_->answer = [](const std::string&) { return Result<bool>(false); };  // a Claude session
    ASSERT_TRUE(subscribe("main", "sub-3", "s1", "child"));
    // The count is still the 1 from the first subscription: with the answer false, acquire was not
    // called at all. The subscription is made nevertheless, and the last check shows that it
    // matches rows of the child thread.
    EXPECT_EQ(watched_->acquired.size(), 1u);
    EXPECT_EQ(watched_->live_claims->load(), 0);

    children_->answer = [](const std::string&) {
        return Result<bool>(Err(AppError::not_found_error("The chat session does not exist.")));
    };
    // The failing session load ends the request before anything is replaced, so sub-3 keeps its
    // place.
    auto failed = subscribe("main", "sub-4", "s1", "other");
    EXPECT_EQ(error_of(failed), "NOT_FOUND_ERROR: The chat session does not exist.");
    EXPECT_EQ(matches(rows_of("s1", "child")), (std::vector<SubscriptionMatch>{{"main", "sub-3"}}))
        << "the committed subscription stays";
}

TEST_F(SubscriptionsTest, RowsOfARegisteredWatchedThreadReachEverySubscriptionOfTheSession) {
    ASSERT_TRUE(subscribe("main", "a", "s1"));
    ASSERT_TRUE(subscribe("session-1", "b", "s1", "elsewhere"));
    ASSERT_TRUE(subscribe("session-2", "c", "s2"));
    // Neither subscription names the watched thread; registration alone carries its rows to both.
    // The third stays out because it belongs to s2. For a thread that is not registered only an
    // equal thread matches, as the trimmed \"elsewhere\" below does for b.
    EXPECT_EQ(matches(rows_of("s1", "watched")),
              (std::vector<SubscriptionMatch>{{"main", "a"}, {"session-1", "b"}}));
    EXPECT_TRUE(matches(rows_of("s1", "unwatched")).empty());
    EXPECT_TRUE(matches(rows_of("s1 ", "elsewhere ")).size() == 1) << "payload ids are trimmed";
    EXPECT_TRUE(matches(rows_of("S1")).empty()) << "sessions compare exactly";
}

TEST_F(SubscriptionsTest, WithoutASessionOnlyTheCurrentIdIsCleared) {
    ASSERT_TRUE(subscribe("main", "sub", "s1"));
    // A request without a session is a request to clear. It succeeds for an id that is not
    // current, but then leaves the subscription in place.
    auto other = subscribe("main", "not-current", std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->app_session_id, std::nullopt);
    EXPECT_EQ(matches(rows_of("s1")).size(), 1u);

    next_desktop_stream_revision();
    auto cleared = subscribe("main", " sub ", std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->subscription_id, "sub");
    EXPECT_EQ(cleared->stream_revision, 1u) << "the current revision, not a new one";
    EXPECT_EQ(current_desktop_stream_revision(), 1u);
    EXPECT_TRUE(matches(rows_of("s1")).empty());
}

TEST_F(SubscriptionsTest, AWindowDestroyedMeanwhileOrLaterKeepsNoSubscriptionAndItsDeliveriesAreAbandoned) {
    // The window ends while the replacement waits for its claim, so the request must notice this
    // after acquire returns, commit nothing and let the claim go.
    watched_->on_acquire = [this](const std::string&) { shell_->fire_window_destroyed("main"); };
    auto during = subscribe("main", "sub", "s1", "child");
    ASSERT_TRUE(during) << error_of(during);
    EXPECT_EQ(during->app_session_id, std::nullopt) << "the window's end voided the pending replacement";
    EXPECT_TRUE(matches(rows_of("s1", "child")).empty());
    EXPECT_EQ(watched_->live_claims->load(), 0);
    watched_->on_acquire = nullptr;

    // A new window under the same label subscribes afresh and is cleaned up again.
    shell_->add_window("main");
    ASSERT_TRUE(subscribe("main", "sub", "s1"));
    ASSERT_TRUE(subscribe("session-1", "sub", "s1"));
    stream_events::emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 3));
    stream_events::emit_chat_stream_event(*shell_, {{"event", "runtime"}, {"appSessionId", "s1"}});
    // The two deliveries belong to the blocks event, one for each subscribed window; the runtime
    // event adds none. The steps below take them apart: the end of main abandons one, clearing
    // session-1 the other.
    ASSERT_EQ(stream_events::live_delivery_observability_snapshot().outstanding_count, 2u);
    shell_->fire_window_destroyed("main");
    EXPECT_EQ(matches(rows_of("s1")), (std::vector<SubscriptionMatch>{{"session-1", "sub"}}));
    // The cleanup registration goes with the window, so a later window of the same label has to
    // register its own.
    EXPECT_FALSE(has_desktop_live_timeline_window_cleanup("main"));
    auto s = stream_events::live_delivery_observability_snapshot();
    EXPECT_EQ(s.abandoned_count, 1u);
    EXPECT_EQ(s.outstanding_count, 1u);
    // The delivery named here was abandoned with its window, so this late receipt is counted as
    // stale.
    stream_events::record_live_delivery_listener_seen("main", "sub", 1, 0, 0);
    EXPECT_EQ(stream_events::live_delivery_observability_snapshot().stale_receipt_count, 1u);

    // Clearing by id abandons that subscription's deliveries only.
    ASSERT_TRUE(subscribe("session-1", "sub", std::nullopt));
    EXPECT_EQ(stream_events::live_delivery_observability_snapshot().abandoned_count, 2u);
}

} // namespace
} // namespace tovalo::chat::runs::live_timeline::subscriptions
