// The approval router against a scripted response writer: intake, delivery,
// claims, resolutions, declines and the claim deadline on a manual clock.
#include "agents/codex/app_server/actor/approvals/router.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace tovalo::agents::codex::app_server::actor::approvals {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using app_server::approvals::pending::PendingApprovalClaim;
using platform::async::Task;
using types::notifications::ApprovalRequested;
using types::notifications::ApprovalResolved;
using types::notifications::CodexAppServerNotification;
using D = ChatApprovalDecision;

// Records what it is asked to write; fails or stalls on request.
class ScriptedWriter final : public ApprovalResponseWriter {
public:
    // Notes the message in attempts_ before anything can go wrong and in written_ only on success,
    // so a test can tell a write that failed from one never tried.
    Task<Result<void>> write_message(json message) override {
        int failing = 0;
        bool stall = false;
        {
            // The lock ends with this block, before the co_await: held across the sleep, it would
            // block written() and attempts() for as long as the writer stalls.
            std::lock_guard lock(mutex_);
            attempts_.push_back(message);
            // Takes the old value and then counts down: after fail_next(1) this write sees 1 and
            // fails, the next sees 0 and succeeds.
            if (failures_ > 0) failing = failures_--;
            stall = stall_;
        }
        if (stall) {
            // Far longer than the router's own 5 s write limit, so that limit is what ends the
            // write.
            co_await platform::async::sleep(1h);
        }
        if (failing) co_return Err(AppError::external_service_error("pipe closed"));
        std::lock_guard lock(mutex_);
        written_.push_back(std::move(message));
        co_return Result<void>{};
    }
    std::vector<json> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::size_t attempts() {
        std::lock_guard lock(mutex_);
        return attempts_.size();
    }
    // Sets the count, it does not add to what is left of an earlier call.
    void fail_next(int count) {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }
    void stall() {
        std::lock_guard lock(mutex_);
        stall_ = true;
    }

private:
    std::mutex mutex_;
    std::vector<json> attempts_;
    std::vector<json> written_;
    int failures_ = 0;
    bool stall_ = false;
};

// Two calls with the same arguments give equal requests. The tests rely on this to build expected
// events and to claim or replay a request, so each field must stay fixed.
ChatApprovalRequest approval_request(std::int64_t id, const char* turn = "u") {
    ChatApprovalRequest r;
    r.request_id = ChatApprovalRequestId::integer(id);
    r.kind = chat::presentation::ChatTimelineApprovalKind::CommandExecution;
    r.thread_id = "t";
    r.turn_id = turn;
    r.item_id = "i";
    r.started_at_ms = 5;
    r.available_decisions = {D::Accept, D::Decline};
    r.params = json{{"threadId", "t"}};
    return r;
}

json decline(std::int64_t id) { return json{{"id", id}, {"result", {{"decision", "decline"}}}}; }

// The runtime and the router share one manual clock, so sleeps and claim deadlines move only when
// a test advances it.
class RouterTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime(clock_);
    notification_routing::RouteTable routes_;
    platform::async::BroadcastSender<ChatApprovalEvent> events_{kApprovalEventCapacity};
    AppServerApprovalRouter router_{routes_, events_, clock_};
    ScriptedWriter writer_;

    template <class T>
    T run(Task<T> task) {
        return testing::run(*rt_, std::move(task));
    }
    Result<void> intake(ChatApprovalRequest r) { return run(router_.handle_request(std::move(r), writer_)); }

    // Registers a route for the turn on thread "t", the thread approval_request uses, and returns
    // the end where its notifications arrive. The channel has room for 16, more than a test here
    // sends without reading.
    platform::async::Receiver<CodexAppServerNotification> live_route(const char* turn = "u") {
        auto [sender, receiver] = platform::async::channel<CodexAppServerNotification>(16);
        EXPECT_TRUE(actor::pending::completion::register_turn_route(routes_, {"t", turn}, sender, *rt_));
        // The move is needed: a structured binding is not moved implicitly on return.
        return std::move(receiver);
    }
};

// A live route wins over a subscribed observer: the turn alone is told and holds the claim.
TEST_F(RouterTest, ALiveRouteGetsTheRequestAndObserversDoNot) {
    auto receiver = live_route();
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(approval_request(1)));
    EXPECT_EQ(receiver.try_recv(), (CodexAppServerNotification{ApprovalRequested{approval_request(1)}}));
    EXPECT_FALSE(observer.try_recv());
    const auto* entry = router_.pending().get(ChatApprovalRequestId::integer(1));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->claim, PendingApprovalClaim::HeldByTurn);
    // A request held by its turn has no claim deadline, so there is nothing to expire.
    EXPECT_EQ(router_.next_claim_deadline(), std::nullopt);
    // An observer cannot claim what the turn holds.
    EXPECT_EQ(router_.claim_request(approval_request(1)), false);
    EXPECT_TRUE(writer_.written().empty());
}

TEST_F(RouterTest, ReplaysAndConflicts) {
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(approval_request(1)));
    // An exact replay is announced to the observers again, but neither stored twice nor answered.
    // That is why two events follow for one pending entry.
    ASSERT_TRUE(intake(approval_request(1)));
    EXPECT_EQ(router_.pending().size(), 1u);
    EXPECT_TRUE(writer_.written().empty());
    ASSERT_TRUE(observer.try_recv());
    ASSERT_TRUE(observer.try_recv());

    // A replay a moment later: a request without "startedAtMs" is given its
    // time of arrival. It is the same request, and keeps its first time.
    auto later = approval_request(1);
    later.started_at_ms = 6;
    ASSERT_TRUE(intake(later));
    EXPECT_TRUE(writer_.written().empty());
    ASSERT_EQ(router_.pending().size(), 1u);
    const auto* kept = router_.pending().get(ChatApprovalRequestId::integer(1));
    ASSERT_NE(kept, nullptr);
    // approval_request(1) carries the time 5, so equality shows that the replay's 6 was not taken
    // over.
    EXPECT_EQ(kept->request, approval_request(1));
    ASSERT_TRUE(observer.try_recv());
    EXPECT_EQ(router_.claim_request(approval_request(1)), true) << "the request the page saw still names it";

    // The same id asking something else: the stored one is declined, the new one dropped.
    ASSERT_TRUE(intake(approval_request(7)));
    // Takes the announcement of request 7 out of the way, so that the next event read below is its
    // resolution.
    ASSERT_TRUE(observer.try_recv());
    auto changed = approval_request(7);
    changed.reason = "another command";
    platform::log::capture_start();
    ASSERT_TRUE(intake(changed));
    EXPECT_NE(platform::log::capture_take().find("Declining conflicting approval request id '7'"), std::string::npos);
    // One decline for two requests with id 7: the id can be answered only once.
    EXPECT_EQ(writer_.written(), std::vector<json>{decline(7)});
    ASSERT_EQ(router_.pending().size(), 1u) << "the claimed request stays";
    auto resolved = observer.try_recv();
    ASSERT_TRUE(resolved && *resolved);
    // The event names the stored request, without the changed reason.
    EXPECT_EQ(**resolved, (ChatApprovalEvent{ChatApprovalEvent::Resolved{approval_request(7), D::Decline}}));
}

TEST_F(RouterTest, NobodyToAskOrNothingToOfferDeclinesAtOnce) {
    ASSERT_TRUE(intake(approval_request(1)));
    auto empty = approval_request(2);
    empty.available_decisions.clear();
    // Subscribed only now, because request 1 must find nobody to ask. Request 2 has an observer
    // but offers no decisions, so it is declined without being announced.
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(empty));
    EXPECT_EQ(writer_.written(), (std::vector<json>{decline(1), decline(2)}));
    EXPECT_TRUE(router_.pending().empty());
    EXPECT_FALSE(observer.try_recv());
}

// A claim has three outcomes: true when it is taken, false when the request is already claimed or
// its id is unknown, and an error when the id is pending but the copy differs from the stored
// request.
TEST_F(RouterTest, ClaimsAndStaleCopies) {
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(approval_request(3)));
    // The 30 s run from the arrival of the request, and a claim clears the deadline again.
    EXPECT_EQ(router_.next_claim_deadline(), clock_->monotonic_now() + 30s);
    auto stale = approval_request(3);
    stale.reason = "older";
    auto refused = router_.claim_request(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(refused.error().detail(), "approval request id '3' no longer identifies the observed request");
    EXPECT_EQ(router_.claim_request(approval_request(3)), true);
    EXPECT_EQ(router_.claim_request(approval_request(3)), false);
    EXPECT_EQ(router_.next_claim_deadline(), std::nullopt);
    EXPECT_EQ(router_.claim_request(approval_request(4)), false);
}

TEST_F(RouterTest, ServerResolutions) {
    auto receiver = live_route();
    ASSERT_TRUE(intake(approval_request(1)));
    // Takes out the request notification, so the next one read is the resolution.
    ASSERT_TRUE(receiver.try_recv());
    platform::log::capture_start();
    // A resolution must match the thread as well as the id; a mismatch is logged and leaves the
    // approval pending.
    router_.handle_server_resolution("other", ChatApprovalRequestId::integer(1));
    EXPECT_NE(platform::log::capture_take().find(
                  "Ignoring mismatched server request resolution: serverRequest/resolved threadId 'other' does not "
                  "match pending approval threadId 't'"),
              std::string::npos);
    EXPECT_EQ(router_.pending().size(), 1u);
    // The text "1" and the integer 1 are different ids, so this matches nothing.
    router_.handle_server_resolution("t", ChatApprovalRequestId::text("1"));
    EXPECT_EQ(router_.pending().size(), 1u);
    router_.handle_server_resolution("t", ChatApprovalRequestId::integer(1));
    EXPECT_TRUE(router_.pending().empty());
    // There is no decision to report, since the server settled the request itself. For the same
    // reason no answer is written back.
    EXPECT_EQ(receiver.try_recv(), (CodexAppServerNotification{ApprovalResolved{approval_request(1), std::nullopt}}));
    EXPECT_TRUE(writer_.written().empty());
}

TEST_F(RouterTest, ResolutionsWriteOnceAndOnlyOfferedDecisions) {
    auto receiver = live_route();
    ASSERT_TRUE(intake(approval_request(7)));
    // The request offers only accept and decline.
    const CodexAppServerApprovalResolution cancel{ChatApprovalRequestId::integer(7), "t", "u", "i", D::Cancel};
    auto refused = run(router_.resolve(cancel, writer_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(refused.error().detail(), "approval decision 'cancel' is not available for this request");
    // Counts attempts instead of written messages: the decision is refused before the writer is
    // even called.
    EXPECT_EQ(writer_.attempts(), 0u);

    // A failed write leaves the approval pending.
    const CodexAppServerApprovalResolution accept{ChatApprovalRequestId::integer(7), "t", "u", "i", D::Accept};
    writer_.fail_next(1);
    EXPECT_EQ(run(router_.resolve(accept, writer_)).error().detail(), "pipe closed");
    EXPECT_EQ(router_.pending().size(), 1u);

    // The same resolution succeeds on a second try, because the failed write kept the entry.
    ASSERT_TRUE(run(router_.resolve(accept, writer_)));
    EXPECT_EQ(writer_.written(), (std::vector<json>{{{"id", 7}, {"result", {{"decision", "accept"}}}}}));
    (void)receiver.try_recv();
    // The receiver holds the request and then this resolution, with nothing between them: the
    // failed write announced nothing.
    EXPECT_EQ(receiver.try_recv(), (CodexAppServerNotification{ApprovalResolved{approval_request(7), D::Accept}}));
    auto again = run(router_.resolve(accept, writer_));
    EXPECT_EQ(again.error().detail(), "approval request '7' is no longer pending");
    EXPECT_EQ(writer_.written().size(), 1u);
}

TEST_F(RouterTest, ACompletedTurnDeclinesEachOfItsApprovals) {
    auto receiver = live_route();
    // Turn "v" gets its own route, so request 3 is pending on the same thread when turn "u" ends.
    // It must survive the decline, which leaves one entry.
    auto other = live_route("v");
    ASSERT_TRUE(intake(approval_request(1)));
    ASSERT_TRUE(intake(approval_request(2)));
    ASSERT_TRUE(intake(approval_request(3, "v")));
    ASSERT_TRUE(run(router_.decline_turn("t", "u", writer_)));
    EXPECT_EQ(writer_.written(), (std::vector<json>{decline(1), decline(2)}));
    EXPECT_EQ(router_.pending().size(), 1u);
    std::vector<CodexAppServerNotification> seen;
    while (auto n = receiver.try_recv()) seen.push_back(std::move(*n));
    // Both requests come first, then both resolutions in the same order, because nothing is
    // declined before the turn ends.
    EXPECT_EQ(seen, (std::vector<CodexAppServerNotification>{
                        {ApprovalRequested{approval_request(1)}}, {ApprovalRequested{approval_request(2)}},
                        {ApprovalResolved{approval_request(1), D::Decline}}, {ApprovalResolved{approval_request(2), D::Decline}}}));
}

TEST_F(RouterTest, AFailedDeclineIsTriedAgainAfterThirtySeconds) {
    auto receiver = live_route();
    ASSERT_TRUE(intake(approval_request(1)));
    writer_.fail_next(1);
    platform::log::capture_start();
    auto failed = run(router_.decline_turn("t", "u", writer_));
    EXPECT_EQ(failed.error().detail(), "pipe closed");
    EXPECT_NE(platform::log::capture_take().find("Failed to decline approval '1': External service error: pipe closed"),
              std::string::npos);
    const auto* entry = router_.pending().get(ChatApprovalRequestId::integer(1));
    ASSERT_TRUE(entry);
    // The entry was HeldByTurn. After the failed decline it falls back to AwaitingClaim, which
    // gives it a deadline and so a second chance through expire_unclaimed_requests.
    EXPECT_EQ(entry->claim, PendingApprovalClaim::AwaitingClaim);
    EXPECT_EQ(router_.next_claim_deadline(), clock_->monotonic_now() + 30s);

    // At 29 s the deadline has not come and nothing is written; one more second reaches exactly 30
    // s, which already counts as expired.
    clock_->advance(29s);
    ASSERT_TRUE(run(router_.expire_unclaimed_requests(writer_)));
    EXPECT_TRUE(writer_.written().empty());
    clock_->advance(1s);
    ASSERT_TRUE(run(router_.expire_unclaimed_requests(writer_)));
    EXPECT_EQ(writer_.written(), std::vector<json>{decline(1)});
    EXPECT_TRUE(router_.pending().empty());
}

TEST_F(RouterTest, AnUnclaimedObserverRequestIsDeclinedAfterThirtySeconds) {
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(approval_request(5)));
    ASSERT_TRUE(intake(approval_request(6)));
    // The claim takes request 6 out of the expiry, so only 5 is declined although both arrived at
    // the same time.
    ASSERT_TRUE(router_.claim_request(approval_request(6)));
    clock_->advance(30s);
    platform::log::capture_start();
    ASSERT_TRUE(run(router_.expire_unclaimed_requests(writer_)));
    EXPECT_NE(platform::log::capture_take().find("Declining 1 unclaimed approval request(s)"), std::string::npos);
    EXPECT_EQ(writer_.written(), std::vector<json>{decline(5)});
    std::vector<ChatApprovalEvent> events;
    while (auto e = observer.try_recv()) events.push_back(**e);
    // Two announcements and one resolution: claiming request 6 sent no event of its own.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], (ChatApprovalEvent{ChatApprovalEvent::Resolved{approval_request(5), D::Decline}}));
    EXPECT_EQ(router_.pending().size(), 1u);
}

TEST_F(RouterTest, MalformedRequestsAndTheWriteLimit) {
    platform::log::capture_start();
    // Without an id there is nothing to address an answer to, so the request is only logged.
    ASSERT_TRUE(run(router_.reject_malformed_approval_request({{"method", "x"}}, "approval request is missing id", writer_)));
    EXPECT_NE(platform::log::capture_take().find("Ignoring malformed approval request without id: approval request is missing id"),
              std::string::npos);
    ASSERT_TRUE(run(router_.reject_malformed_approval_request({{"id", 2.5}}, "request id must be a signed 64-bit integer", writer_)));
    // The unusable id 2.5 is sent back as it came, with the JSON-RPC code for invalid params. The
    // single entry also shows that the request without an id wrote nothing.
    EXPECT_EQ(writer_.written(), (std::vector<json>{{{"id", 2.5},
                                                     {"error", {{"code", -32602}, {"message", "request id must be a signed 64-bit integer"}}}}}));

    // Nobody to ask: the decline is written, and a stalled write ends after 5 s.
    writer_.stall();
    // The clock has to be moved from another thread, since block_on holds this one. The 2 stands
    // for the two sleeps in play, the writer's hour and the router's limit; moving the clock 5 s
    // ends only the limit.
    std::thread pusher([&] { testing::advance_when_asleep(*rt_, *clock_, 2, 5s); });
    auto stalled = platform::async::block_on(*rt_, router_.handle_request(approval_request(9), writer_), tovalo::testing::kHangGuard);
    // Joined before the assertions: a failing ASSERT leaves the test at once, and destroying a
    // joinable thread ends the whole program.
    pusher.join();
    ASSERT_TRUE(stalled);
    ASSERT_FALSE(*stalled);
    EXPECT_EQ(stalled->error().to_string(),
              "External service error: Timed out writing codex app-server approval response after 5 seconds");
    // A request declined on arrival is not kept when its write fails, unlike one whose turn
    // decline failed.
    EXPECT_TRUE(router_.pending().empty());
}

TEST_F(RouterTest, ShutdownDeclinesEveryApprovalInOrder) {
    auto observer = events_.subscribe();
    ASSERT_TRUE(intake(approval_request(2)));
    ASSERT_TRUE(intake(approval_request(1)));
    // The failure hits request 2, which arrived first. That decline(1) is the one written shows
    // that the order is by arrival, not by id.
    writer_.fail_next(1);
    platform::log::capture_start();
    run(router_.decline_all(writer_));
    EXPECT_NE(platform::log::capture_take().find("Failed to decline approval during shutdown: External service error: pipe closed"),
              std::string::npos);
    // Two attempts: a failed decline does not stop the ones after it.
    EXPECT_EQ(writer_.attempts(), 2u);
    EXPECT_EQ(writer_.written(), std::vector<json>{decline(1)});
    // Request 2 is dropped too, though its decline was never written: shutdown does not keep it
    // for another try.
    EXPECT_TRUE(router_.pending().empty());
}

} // namespace
} // namespace tovalo::agents::codex::app_server::actor::approvals
