// Approval request observers against the real client and the scripted fake
// app-server (and, for failures the fake cannot cause, a client whose actor
// the test plays): which requests an observer takes, its claim, automatic
// acceptance, the rows it shows and what its end declines.
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"

#include "agents/codex/turns/observations/observations_fixture.hpp"

#include <atomic>
#include <thread>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests {
namespace {

using chat::approvals::models::ChatApprovalRequestId;
using testing_support::approval_request;
using testing_support::emit_rule;
using testing_support::ParkedClient;
using live_rows::ObservedApprovalRow;
using namespace std::chrono_literals;
using nlohmann::json;

// The rows kept by the fixture are a history, not a current state: a request adds one row when it
// is shown and another when it is resolved or expires. That is why the counts below are often
// twice the number of requests.
class ApprovalObserverTest : public testing_support::ObservationTest {
protected:
    // The defaults give a primary observer on "root" with the canonical id "canon-root". Passing
    // no canonical id is a case of its own, hence the optional.
    ObservedApprovalRequests observe(const std::shared_ptr<app_server::CodexAppServerClient>& client,
                                     std::string run = "run-1", std::string thread = "root",
                                     std::optional<std::string> canonical = std::string("canon-root")) {
        return ObservedApprovalRequests::start(client, nullptr, "s-1", std::move(run), std::move(thread),
                                               std::move(canonical));
    }
    void stop(ObservedApprovalRequests& observer) { on_caller(observer.stop()); }
    // True from n rows upwards, so a test that cares about extra rows asserts the exact size after
    // the stop.
    bool rows_reach(std::size_t n) {
        return tovalo::testing::eventually([&] { return rows_.approval_rows().size() >= n; });
    }
};

bool is_pending(const ObservedApprovalRow& row) {
    return std::holds_alternative<chat::approvals::models::ChatApprovalEvent::Requested>(row.event.value);
}
// Expired means resolved without a decision. A resolution reported by the app-server itself has
// the same form, so this check does not tell the two apart.
bool is_expired(const ObservedApprovalRow& row) {
    auto* resolved = std::get_if<chat::approvals::models::ChatApprovalEvent::Resolved>(&row.event.value);
    return resolved && !resolved->decision;
}
// For a stop the test must answer while it runs.
platform::async::Task<bool> stop_then_true(ObservedApprovalRequests& observer) {
    // The stop yields no value, so the true returned after it gives the waiting test something to
    // check. The observer is held by reference and must outlive this task.
    co_await observer.stop();
    co_return true;
}

// Works for both kinds of row, because a resolved event still carries its request. Any other kind
// of event would make std::get throw and fail the test.
ChatApprovalRequestId row_request_id(const ObservedApprovalRow& row) {
    if (auto* requested = std::get_if<chat::approvals::models::ChatApprovalEvent::Requested>(&row.event.value)) {
        return requested->request.request_id;
    }
    return std::get<chat::approvals::models::ChatApprovalEvent::Resolved>(row.event.value).request.request_id;
}

// One request is on the observer's own thread and one two levels below it. Their ids are a number
// and a string, so both forms have to survive the way to the row and back into the decline.
TEST_F(ApprovalObserverTest, APrimaryObserverShowsItsOwnAndItsChildThreadsRequestsAndDeclinesThemAtItsStop) {
    observation_scenario(json::array({emit_rule("own", {approval_request(7, "root")}),
                                      emit_rule("grandchild", {approval_request("req-a", "grandchild")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);

    emit(*client, "own");
    ASSERT_TRUE(rows_reach(1));
    emit(*client, "grandchild");
    ASSERT_TRUE(rows_reach(2));
    auto rows = rows_.approval_rows();
    EXPECT_TRUE(is_pending(rows[0]) && is_pending(rows[1]));
    // A row of the own thread carries the canonical id in place of "root", while a child's row
    // keeps the child's own thread id. own_thread tells the two cases apart.
    EXPECT_EQ(rows[0].thread_id, "canon-root");
    EXPECT_TRUE(rows[0].own_thread);
    EXPECT_EQ(rows[1].thread_id, "grandchild");
    EXPECT_FALSE(rows[1].own_thread);
    EXPECT_EQ(rows[1].run_id, "run-1");
    EXPECT_EQ(rows[1].session_id, "s-1");

    stop(observer);
    rows = rows_.approval_rows();
    // Two rows for the requests shown and two for their expiry at the stop.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(is_expired(rows[2]) && is_expired(rows[3])) << "what was shown turns expired";
    EXPECT_EQ(decision_sent_for(7), json("decline"));
    EXPECT_EQ(decision_sent_for("req-a"), json("decline"));
    // The stop also gives up the primary registration; if it stayed, non-primary observers of this
    // root would go on holding their events.
    EXPECT_EQ(primary_approval_observer_count("root"), 0u);
}

// Without a canonical id the row says that it has none and does not fall back to "root";
// own_thread is then what marks it as the observer's own.
TEST_F(ApprovalObserverTest, AnOwnThreadRowWithoutCanonicalThreadCarriesNone) {
    observation_scenario(json::array({emit_rule("own", {approval_request(7, "root")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client, "run-1", "root", std::nullopt);
    emit(*client, "own");
    ASSERT_TRUE(rows_reach(1));
    EXPECT_EQ(rows_.approval_rows()[0].thread_id, std::nullopt);
    EXPECT_TRUE(rows_.approval_rows()[0].own_thread);
    stop(observer);
}

// The request is closed by the app-server before the observer stops. The observer has to forget it
// at that point, or the stop would expire it a second time and send a decline for a request that
// is no longer open.
TEST_F(ApprovalObserverTest, TheAppServersOwnResolutionTurnsTheShownRowAndLeavesNothingToDecline) {
    observation_scenario(json::array(
        {emit_rule("child", {approval_request("req-r", "child")}),
         emit_rule("resolved", {{{"notify", "serverRequest/resolved"}, {"params", {{"threadId", "child"}, {"requestId", "req-r"}}}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "child");
    ASSERT_TRUE(rows_reach(1));
    emit(*client, "resolved");
    // Waits for the resolution to be handled; a stop before that could still find the request
    // pending.
    ASSERT_TRUE(rows_reach(2));
    stop(observer);
    const auto rows = rows_.approval_rows();
    ASSERT_EQ(rows.size(), 2u) << "nothing left to expire";
    EXPECT_TRUE(is_expired(rows[1])) << "resolved without a decision";
    EXPECT_EQ(rows[1].thread_id, "child");
    // Goes through what the fake received. A message without "method" is a reply, and a reply with
    // the id "req-r" would be the decline that must not be sent.
    for (const json& r : records()) {
        if (r["kind"] != "received") continue;
        const json& m = r["message"];
        if (m.is_object() && !m.contains("method")) {
            EXPECT_NE(m.value("id", json()), json("req-r")) << "declined after its own resolution";
        }
    }
}

// Two filters are checked in turn: first the root, with an observer that has no scope, and then
// the scope, with an observer limited to one thread below that root.
TEST_F(ApprovalObserverTest, RequestsOfAnotherRootOrOutsideTheScopeAreIgnored) {
    observation_scenario(json::array({emit_rule("other", {approval_request(1, "other")}),
                                      emit_rule("own", {approval_request(2, "root")}),
                                      emit_rule("child", {approval_request(3, "child")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    {
        auto observer = observe(client);
        // The foreign request goes first, so once the row for "own" is there, the foreign one has
        // already been passed over.
        emit(*client, "other");
        emit(*client, "own");
        ASSERT_TRUE(rows_reach(1));
        stop(observer);
        auto rows = rows_.approval_rows();
        ASSERT_EQ(rows.size(), 2u) << "only the own thread's request, shown and expired";
        EXPECT_EQ(row_request_id(rows[0]), ChatApprovalRequestId::integer(2));
    }
    {
        // Of the same root, but not the scoped thread.
        auto scoped = ObservedApprovalRequests::start_with_scope(
            client, client->shared().publishers.approval_events.subscribe(), nullptr, "s-1", "run-2", "root",
            std::nullopt, std::string("child"), true);
        // The same request on "root" that the first observer showed is now outside the scope, and
        // "child" follows it, so the third row has to be the child's.
        emit(*client, "own");
        emit(*client, "child");
        ASSERT_TRUE(rows_reach(3));
        on_caller(scoped.stop());
        auto rows = rows_.approval_rows();
        // Two rows remain from the first observer, and the scoped one adds a request and its
        // expiry.
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(row_request_id(rows[2]), ChatApprovalRequestId::integer(3));
        EXPECT_EQ(rows[2].run_id, "run-2");
    }
}

// Both observers are primary for the same root and both receive the event. The claim made through
// the client lets one of them win, and which one is a matter of timing, so the test reads the
// winner from the row.
TEST_F(ApprovalObserverTest, OfTwoObserversOnlyTheClaimWinnerShowsTheRequest) {
    observation_scenario(json::array({emit_rule("child", {approval_request(7, "child")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto first = observe(client, "run-a");
    auto second = observe(client, "run-b");
    emit(*client, "child");
    ASSERT_TRUE(rows_reach(1));
    // The winner first: a loser still holding its staged copy would
    // otherwise decline the shown request under the winner's eyes.
    const bool first_won = rows_.approval_rows()[0].run_id == "run-a";
    stop(first_won ? first : second);
    stop(first_won ? second : first);
    auto rows = rows_.approval_rows();
    ASSERT_EQ(rows.size(), 2u) << "one pending row and its expiry, from the winner only";
    EXPECT_TRUE(is_pending(rows[0]));
    EXPECT_TRUE(is_expired(rows[1]));
    // The same run on both rows shows that the observer that displayed the request also expired
    // it.
    EXPECT_EQ(rows[0].run_id, rows[1].run_id);
    EXPECT_EQ(decision_sent_for(7), json("decline"));
}

// Both copies have the id 7 and the same content. The marker with the id 8 comes behind them, so
// its row shows that the second copy has been dealt with.
TEST_F(ApprovalObserverTest, ARequestSentTwiceUnderOnePendingIdIsShownOnce) {
    observation_scenario(json::array({emit_rule("twice", {approval_request(7, "child"), approval_request(7, "child")}),
                                      emit_rule("marker", {approval_request(8, "child", nullptr, "i2")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "twice");
    emit(*client, "marker");
    ASSERT_TRUE(rows_reach(2));
    stop(observer);
    auto rows = rows_.approval_rows();
    // Two requests shown and two expired. Had the copy been shown as well, the second row would
    // carry 7 instead of 8.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(row_request_id(rows[0]), ChatApprovalRequestId::integer(7));
    EXPECT_EQ(row_request_id(rows[1]), ChatApprovalRequestId::integer(8));
}

// Three offers are tried: both ways to accept, only the plain one, and none. They give
// acceptForSession, accept and decline in that order.
TEST_F(ApprovalObserverTest, AnAutoAcceptingTurnPrefersAcceptForSessionAndDeclinesWhatCannotBeAccepted) {
    observation_scenario(json::array(
        {emit_rule("both", {approval_request(7, "child", json::array({"accept", "acceptForSession", "decline"}))}),
         emit_rule("only-accept", {approval_request(8, "child", json::array({"accept", "decline"}), "i2")}),
         emit_rule("none", {approval_request(9, "child", json::array({"decline", "cancel"}), "i3")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    app_server::notifications::settings::CodexAppServerEffectiveThreadSettings settings;
    settings.model = "m";
    settings.auto_accept = true;
    // Settings are looked up by thread and turn, and "u1" is the turn that approval_request writes
    // into its requests. They have to be stored before the first request, which would otherwise be
    // shown to the user.
    client->shared().publishers.turn_settings->put({"child", "u1"}, settings);
    auto observer = observe(client);

    emit(*client, "both");
    EXPECT_EQ(decision_sent_for(7), json("acceptForSession"));
    emit(*client, "only-accept");
    EXPECT_EQ(decision_sent_for(8), json("accept"));
    emit(*client, "none");
    EXPECT_EQ(decision_sent_for(9), json("decline"));
    stop(observer);
    // Neither the accepted requests nor the declined one leaves a row, so the stop has nothing to
    // expire either.
    EXPECT_TRUE(rows_.approval_rows().empty()) << "nothing automatic is shown";
    EXPECT_TRUE(log_has("Codex approval request '9' cannot be accepted automatically"));
}

// Leaving the inner scope destroys the handle with no stop before it. The destructor cannot wait
// for the app-server, so its work falls into two parts: what is finished on return and what goes
// on in the background.
TEST_F(ApprovalObserverTest, DroppingTheHandleWithoutStopStillExpiresAndDeclines) {
    observation_scenario(json::array({emit_rule("own", {approval_request("req-d", "root")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    {
        auto observer = observe(client);
        emit(*client, "own");
        ASSERT_TRUE(rows_reach(1));
        EXPECT_EQ(primary_approval_observer_count("root"), 1u);
    }
    // Read at once, with no waiting: the registration is gone and the expiry row is written by the
    // time the destructor returns. Only the decline may come later.
    EXPECT_EQ(primary_approval_observer_count("root"), 0u);
    ASSERT_EQ(rows_.approval_rows().size(), 2u);
    EXPECT_TRUE(is_expired(rows_.approval_rows()[1]));
    EXPECT_EQ(decision_sent_for("req-d"), json("decline")) << "declined in the background";
}

// The watcher has the child in its scope but must not act while a primary for the same root is
// registered. It keeps the event instead of dropping it, and handles it once the primary has gone.
TEST_F(ApprovalObserverTest, ANonPrimaryObserverHoldsAnEventUntilThePrimaryOfItsThreadIsReleased) {
    observation_scenario(json::array({emit_rule("child", {approval_request(7, "child")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // The primary is scoped to the root thread itself, so the child's request is left to the watcher.
    auto primary = ObservedApprovalRequests::start_with_scope(client, client->shared().publishers.approval_events.subscribe(),
                                                              nullptr, "s-1", "run-1", "root", std::nullopt,
                                                              std::string("root"), true);
    // The final false makes this observer non-primary, and its run id is "child", which shows
    // below whose row it is.
    auto watcher = ObservedApprovalRequests::start_with_scope(client, client->shared().publishers.approval_events.subscribe(),
                                                              nullptr, "s-1", "child", "root", std::nullopt,
                                                              std::string("child"), false);
    emit(*client, "child");
    EXPECT_FALSE(tovalo::testing::eventually([&] { return !rows_.approval_rows().empty(); }, 300ms))
        << "held while the primary is registered";
    // Giving up the registration wakes the watcher. Nothing is sent again, so the row that follows
    // must come from the event it was holding.
    stop(primary);
    ASSERT_TRUE(rows_reach(1));
    EXPECT_EQ(rows_.approval_rows()[0].run_id, "child");
    EXPECT_EQ(rows_.approval_rows()[0].thread_id, "child");
    stop(watcher);
    EXPECT_EQ(decision_sent_for(7), json("decline"));
}

// The stop has to reach an observer that is waiting for a primary to leave. Here that does not
// happen during the test, so a wait that ignored the stop would hang.
TEST_F(ApprovalObserverTest, ANonPrimaryObserverStoppedWhileHoldingEndsWithoutHandlingTheEvent) {
    observation_scenario(json::array({emit_rule("child", {approval_request(7, "child")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // A bare claim is enough to hold the watcher back; no second observer is needed. It lives to
    // the end of the test, past the stop.
    PrimaryApprovalObserverClaim registered("root");
    auto watcher = ObservedApprovalRequests::start_with_scope(client, client->shared().publishers.approval_events.subscribe(),
                                                              nullptr, "s-1", "child", "root", std::nullopt,
                                                              std::string("child"), false);
    emit(*client, "child");
    stop(watcher);
    EXPECT_TRUE(rows_.approval_rows().empty());
    // The hold comes before the root lookup, so a held event costs no request to the app-server.
    EXPECT_EQ(thread_reads("child"), 0) << "not even its root was looked up";
}

// Registrations are counted per thread and not kept as a flag, so the first release must not make
// the thread look free while the second primary is still there.
TEST(PrimaryApprovalObserverClaims, TwoPrimariesOfOneThreadKeepTheEntryUntilBothAreReleased) {
    const std::string thread = "twin-thread";
    auto changes = subscribe_primary_approval_observer_changes();
    // The optionals let each claim be destroyed at a chosen point. Building in place avoids a
    // move, which is checked separately further down.
    std::optional<PrimaryApprovalObserverClaim> first(std::in_place, thread);
    std::optional<PrimaryApprovalObserverClaim> second(std::in_place, thread);
    EXPECT_EQ(primary_approval_observer_count(thread), 2u);
    EXPECT_TRUE(changes.has_changed());
    // Marks the changes made by the two registrations as seen. Without this the next has_changed
    // would be true because of them and would say nothing about the release.
    changes.borrow_and_update();
    first.reset();
    EXPECT_EQ(primary_approval_observer_count(thread), 1u);
    EXPECT_TRUE(changes.has_changed()) << "every release wakes the waiters";
    // After the move the registration belongs to the new claim. Destroying the old one must leave
    // the count at 1; a second release would bring it to 0 with a primary still registered.
    PrimaryApprovalObserverClaim moved(std::move(*second));
    second.reset();
    EXPECT_EQ(primary_approval_observer_count(thread), 1u) << "a moved-from claim releases nothing";
}

// Covers the three ends of a root lookup: found and remembered, timed out, and failed on a cycle.
// After either failure the observer drops the event and goes on with the next.
TEST_F(ApprovalObserverTest, RootsAreCachedPerThreadAndALookupOverTenSecondsDropsTheEvent) {
    observation_scenario(json::array({emit_rule("child", {approval_request(1, "child")}),
                                      emit_rule("child-again", {approval_request(2, "child", nullptr, "i2")}),
                                      emit_rule("silent", {approval_request(3, "silent")}),
                                      emit_rule("silent-again", {approval_request(4, "silent", nullptr, "i4")}),
                                      emit_rule("cycle", {approval_request(5, "cyc-a")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "child");
    emit(*client, "child-again");
    ASSERT_TRUE(rows_reach(2));
    // Two requests on "child" cost one read of it and one of "root". The walk goes from the child
    // to its parent and ends there, as "root" has no parent, and the second request is answered
    // from the cache.
    EXPECT_EQ(thread_reads("child"), 1);
    EXPECT_EQ(thread_reads("root"), 1);

    // Each wait on the clock moves it on: the ten-second limit, armed
    // before the request's own longer one, is the first to pass.
    const std::string timed_out = "Timed out resolving root ancestry for Codex approval on thread 'silent' after 10 seconds";
    // The clock is moved again on each try, because the lookup may not have armed its limit yet
    // when the first ten seconds pass. The comparison is exact: a third warning would not count as
    // a second.
    auto time_out_lookup = [&](std::size_t times) {
        return tovalo::testing::eventually([&] {
            observer_clock_->advance(10s);
            return log_count(timed_out) == times;
        });
    };
    emit(*client, "silent");
    ASSERT_TRUE(time_out_lookup(1));
    EXPECT_TRUE(tovalo::testing::eventually([&] { return thread_reads("silent") == 1; }));
    emit(*client, "silent-again");
    ASSERT_TRUE(time_out_lookup(2));
    // The second request on the same thread has to ask again. A cached failure would leave the
    // number of reads at 1.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return thread_reads("silent") == 2; })) << "a failure is not cached";

    // Comes after the timeouts, so its message also shows that the observer is still taking
    // events.
    emit(*client, "cycle");
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            return log_has("Failed to resolve root ancestry for Codex approval on thread 'cyc-a': Validation error: "
                                "Codex thread ancestry contains a cycle at 'cyc-a'");
        },
        5000ms));
    stop(observer);
    // The two requests on "silent" and the one on "cyc-a" leave no rows, neither when they are
    // dropped nor at the stop.
    EXPECT_EQ(rows_.approval_rows().size(), 4u) << "the two child requests, shown and expired";
}

// Events are sent without a pause while the observer is told to stop. The stop must not depend on
// the queue running empty, or it might not return.
TEST_F(ApprovalObserverTest, StopReturnsWhileEventsKeepComing) {
    observation_scenario(json::array({emit_rule("other", {approval_request(1, "other")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "other");
    // By now the observer has taken an event and started the lookup for "other", so the stop below
    // meets a running observer.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return thread_reads("other") == 1; }));

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        chat::approvals::models::ChatApprovalRequest request;
        request.thread_id = "other";
        request.turn_id = "u1";
        request.item_id = "i";
        std::int64_t n = 100;
        while (flooding) {
            // The ids start at 101, clear of the id 1 used above, and do not repeat, so each event
            // is a new request.
            request.request_id = ChatApprovalRequestId::integer(++n);
            client->shared().publishers.approval_events.send({chat::approvals::models::ChatApprovalEvent::Requested{request}});
        }
    });
    stop(observer);
    // Lowered only after the stop, so the sender is active for as long as the stop takes. It uses
    // locals by reference and must be joined before they go.
    flooding = false;
    flood.join();
    EXPECT_TRUE(rows_.approval_rows().empty());
}

// ---- failures the fake cannot cause: the test plays the actor ----

class ParkedApprovalObserverTest : public ::testing::Test {
protected:
    // The clock has to be replaced before a test starts an observer. The test does not move it, so
    // limits measured on it do not pass by themselves.
    void SetUp() override {
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // Equal arguments give equal requests, which lets a test compare a decline with what it
    // published. Both ways to accept are on offer, so an automatic acceptance has a real choice to
    // make.
    static chat::approvals::models::ChatApprovalRequest request_on(std::string thread) {
        chat::approvals::models::ChatApprovalRequest request;
        request.request_id = ChatApprovalRequestId::integer(7);
        request.thread_id = std::move(thread);
        request.turn_id = "u1";
        request.item_id = "i1";
        request.available_decisions = {chat::approvals::models::ChatApprovalDecision::Accept,
                                       chat::approvals::models::ChatApprovalDecision::AcceptForSession,
                                       chat::approvals::models::ChatApprovalDecision::Decline};
        return request;
    }
    // Sends the event straight to the observers' channel. The client's actor is played by the
    // test, so the claim that follows comes to the test as a command.
    void publish(const chat::approvals::models::ChatApprovalRequest& request) {
        client_->shared().publishers.approval_events.send({chat::approvals::models::ChatApprovalEvent::Requested{request}});
    }
    // Answers the root lookup of a thread without parent.
    void answer_root_read() {
        auto command = client_->next_command();
        ASSERT_TRUE(command);
        auto* request = std::get_if<app_server::client::Request>(&*command);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "thread/read");
        // The answer repeats the thread id that was asked for and names no parent, which ends the
        // walk: the thread is its own root.
        request->reply.send(json{{"thread", {{"id", request->params["threadId"]}}}});
    }
    template <class Command>
    Command next() {
        // Commands have to come in the expected order, as another type fails the test here.
        // Throwing is needed because the function returns the command, whose reply sender then
        // belongs to the test.
        auto command = client_->next_command();
        if (!command || !std::holds_alternative<Command>(*command)) throw std::runtime_error("another command came");
        return std::move(std::get<Command>(*command));
    }
    bool log_has(std::string_view text) {
        // Keeps what was drained before, so a message can be asked for later or more than once.
        log_ += platform::log::capture_drain();
        return log_.find(text) != std::string::npos;
    }

    std::string log_;
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> caller_ = tovalo::testing::make_runtime();
    std::shared_ptr<ParkedClient> client_ = std::make_shared<ParkedClient>();
    live_rows::ScopedObservationRowsForTests rows_;
};

// The stop arrives while the claim is unanswered, so it is not known whether this observer owns
// the request. It is declined all the same, and as it was not shown yet there is no row to expire.
TEST_F(ParkedApprovalObserverTest, StopDuringTheClaimDeclinesTheRequestWithoutARow) {
    auto observer = ObservedApprovalRequests::start(client_, nullptr, "s-1", "run-1", "root", std::nullopt);
    publish(request_on("root"));
    answer_root_read();
    // The command is kept in a variable, and with it the reply sender, so the claim stays open
    // throughout the stop.
    auto claim = next<app_server::client::ClaimApproval>();
    // The stop waits for the answer to its decline, which this thread has to give. Running it here
    // and waiting for it would block both sides.
    auto stopping = tovalo::testing::start(*caller_, stop_then_true(observer));
    auto decline = next<app_server::client::DeclineApprovals>();
    ASSERT_EQ(decline.requests.size(), 1u);
    EXPECT_EQ(decline.requests[0], request_on("root"));
    decline.reply.send({});
    ASSERT_TRUE(stopping.wait());
    EXPECT_TRUE(rows_.approval_rows().empty());
}

// A failed claim is cleaned up at once and not left to the stop: the request is declined, the
// error is logged and the request is no longer pending.
TEST_F(ParkedApprovalObserverTest, AClaimErrorDeclinesAndUnstagesSoTheStopSendsNothing) {
    auto observer = ObservedApprovalRequests::start(client_, nullptr, "s-1", "run-1", "root", std::nullopt);
    publish(request_on("root"));
    answer_root_read();
    auto claim = next<app_server::client::ClaimApproval>();
    claim.reply.send(Err(AppError::validation_error("approval request id '7' no longer identifies the observed request")));
    auto decline = next<app_server::client::DeclineApprovals>();
    EXPECT_EQ(decline.requests, std::vector{request_on("root")});
    decline.reply.send({});
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        return log_has("Failed to claim observed Codex approval request '7': Validation error: approval request "
                       "id '7' no longer identifies the observed request");
    }));
    // Can be run directly, because no command is expected from it. The check after it looks
    // without waiting, which is enough once the stop has returned.
    tovalo::testing::run(*caller_, observer.stop());
    EXPECT_FALSE(client_->command_now()) << "nothing pending: no decline command";
    EXPECT_TRUE(rows_.approval_rows().empty());
}

// Follows one request through two failures: the claim is won, the acceptance fails, and so does
// the decline sent in its place. Each failure is logged, and neither keeps the observer from
// stopping.
TEST_F(ParkedApprovalObserverTest, AFailedAutomaticAcceptanceIsLoggedAndDeclinedAndAFailedDeclineIsLogged) {
    app_server::notifications::settings::CodexAppServerEffectiveThreadSettings settings;
    settings.auto_accept = true;
    // Stored under the thread and turn that request_on uses, "root" and "u1", so the request is
    // handled automatically.
    client_->shared().publishers.turn_settings->put({"root", "u1"}, settings);
    auto observer = ObservedApprovalRequests::start(client_, nullptr, "s-1", "run-1", "root", std::nullopt);
    publish(request_on("root"));
    answer_root_read();
    next<app_server::client::ClaimApproval>().reply.send(true);
    auto resolve = next<app_server::client::ResolveApproval>();
    EXPECT_EQ(resolve.resolution.decision, chat::approvals::models::ChatApprovalDecision::AcceptForSession);
    resolve.reply.send(Err(AppError::external_service_error("Timed out resolving codex app-server approval after 6 seconds")));
    next<app_server::client::DeclineApprovals>().reply.send(Err(AppError::external_service_error("Codex app-server actor is closed")));
    // Once the stop has returned the task has finished, so both messages are already in the log
    // and can be checked without waiting.
    tovalo::testing::run(*caller_, observer.stop());
    EXPECT_TRUE(log_has("Failed to accept Codex approval request '7' automatically: External service error: Timed out "
                        "resolving codex app-server approval after 6 seconds"));
    EXPECT_TRUE(log_has("Failed to decline 1 observed Codex approval request(s) during observer cleanup: External "
                        "service error: Codex app-server actor is closed"));
    // The failed decline is not sent a second time, neither by the task nor by the stop.
    EXPECT_FALSE(client_->command_now());
    EXPECT_TRUE(rows_.approval_rows().empty());
}

} // namespace
} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests
