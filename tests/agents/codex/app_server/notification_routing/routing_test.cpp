// Turn routes keep order and never lose a terminal notification; the
// registration buffer holds, evicts, replays and prunes by its rules.
#include "agents/codex/app_server/notification_routing/routing.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tovalo::agents::codex::app_server::notification_routing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace types::notifications;
using actor::pending::PendingAppServerRequests;
using actor::pending::completion::register_turn_route;
using platform::async::Receiver;
using testing::eventually;

// The counter travels as the delta text, so records with different n compare unequal and a test
// can tell which one was dropped, kept or reordered.
CodexAppServerNotification activity(const char* thread, const char* turn, int n = 0) {
    return {AgentMessageDelta{thread, turn, "i", std::to_string(n)}};
}
// Status and error stay empty: a TurnCompleted is terminal by its type alone.
CodexAppServerNotification completed(const char* thread, const char* turn) {
    return {TurnCompleted{thread, turn, std::nullopt, std::nullopt}};
}
// The item's type member is what makes this record count as an agent communication.
CodexAppServerNotification communication(const char* thread, const char* turn) {
    return {ItemCompleted{std::nullopt, thread, turn, json{{"type", "interAgentCommunication"}}}};
}

// Takes what is ready now without waiting. Notifications still in a route's overflow queue arrive
// later, so callers poll this inside eventually and gather the results over several rounds.
std::vector<CodexAppServerNotification> drain(Receiver<CodexAppServerNotification>& receiver) {
    std::vector<CodexAppServerNotification> out;
    while (auto next = receiver.try_recv()) out.push_back(std::move(*next));
    return out;
}

class RoutingTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the routes registered on this runtime are gone before
    // it is.
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime();
    RouteTable routes_;
    PendingRegistrationBuffer buffer_;
    PendingAppServerRequests pending_;
    ClientBroadcasts broadcasts_;

    // Sends one notification through the real routing. A registered route takes it first, a key
    // claimed by a pending request is buffered, and the rest goes to the broadcasts.
    void route(CodexAppServerNotification notification) {
        route_notification(routes_, buffer_, pending_, broadcasts_, std::move(notification));
    }
};

TEST_F(RoutingTest, ATerminalNotificationWaitsInOrderBehindAStalledReader) {
    // The counts below need this capacity to be exactly 4096: a larger one would let activity 4096
    // in, a smaller one would drop earlier ones.
    auto channel = platform::async::channel<CodexAppServerNotification>(delivery::kTurnNotificationCapacity);
    auto& receiver = channel.second;
    ASSERT_TRUE(register_turn_route(routes_, {"t", "u"}, channel.first, *rt_));
    for (int i = 0; i < 4096; ++i) route(activity("t", "u", i));
    // Capturing starts after the fill, so the log covers only what happens past the limit.
    platform::log::capture_start();
    route(activity("t", "u", 4096));
    route(completed("t", "u"));
    // Must not slip in behind the turn's end: the 4097 received below leave no place for it.
    route(activity("t", "u", 4097));
    auto logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Dropping codex app-server notification for closed or full turn route 't:u'"), std::string::npos);
    // Only the turn's end is queued; the two refused activities are dropped and do not count.
    EXPECT_EQ(routes_.at({"t", "u"}).overflow_count(), 1u);

    // The reader reads again: everything it gets is in routing order, and the
    // turn's end arrives after the 4096 it held.
    std::vector<CodexAppServerNotification> seen;
    // The last of the 4097 reaches the channel only after reading has made room and the drain has
    // moved it across, hence the polling.
    ASSERT_TRUE(eventually([&] {
        for (auto& n : drain(receiver)) seen.push_back(std::move(n));
        return seen.size() == 4097;
    }, 5000ms));
    // ASSERT stops at the first mismatch, so one gap does not also report the thousands of
    // positions after it.
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], activity("t", "u", i));
    EXPECT_EQ(seen.back(), completed("t", "u"));
    ASSERT_TRUE(eventually([&] { return routes_.at({"t", "u"}).overflow_count() == 0; }));
}

TEST_F(RoutingTest, ReliableSendsNeverOvertakeTheOverflowQueue) {
    auto channel = platform::async::channel<CodexAppServerNotification>(2);
    auto& receiver = channel.second;
    auto route_copy = *register_turn_route(routes_, {"t", "u"}, channel.first, *rt_);
    ASSERT_TRUE(route_copy.try_send(activity("t", "u", 1)));
    ASSERT_TRUE(route_copy.try_send(activity("t", "u", 2)));
    // Succeeds although both places are taken: the turn's end goes to the overflow queue, which
    // then counts one.
    ASSERT_TRUE(route_copy.send_reliably(completed("t", "u")));
    EXPECT_EQ(route_copy.overflow_count(), 1u);
    auto refused = route_copy.try_send(activity("t", "u", 3));
    ASSERT_FALSE(refused);
    // The reader is slow, not gone. Replay also treats a full route and a closed one differently.
    EXPECT_EQ(refused.error().reason, delivery::RouteSendFailure::Full);
    // Reading makes room; the drain forwards the terminal one, in order.
    std::vector<CodexAppServerNotification> seen;
    ASSERT_TRUE(eventually([&] {
        for (auto& n : drain(receiver)) seen.push_back(std::move(n));
        return seen.size() == 3;
    }));
    // Activity 3 was refused, so the three received are 1, 2 and the turn's end.
    EXPECT_EQ(seen[0], activity("t", "u", 1));
    EXPECT_EQ(seen[2], completed("t", "u"));
    ASSERT_TRUE(eventually([&] { return route_copy.overflow_count() == 0; }));
    // A stall is not permanent: with the overflow queue empty, best-effort sends are accepted
    // again.
    EXPECT_TRUE(route_copy.try_send(activity("t", "u", 4)));
}

// A key has one live route at a time. After its receiver is gone the entry stays in the table and
// only produces warnings, until a new registration takes its place.
TEST_F(RoutingTest, AClosedRouteWarnsAndARegistrationReplacesIt) {
    auto [sender, receiver] = platform::async::channel<CodexAppServerNotification>(8);
    ASSERT_TRUE(register_turn_route(routes_, {"t", "u"}, sender, *rt_));
    auto second = register_turn_route(routes_, {"t", "u"}, sender, *rt_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "External service error: codex app-server turn route 't:u' is already registered");

    { auto gone = std::move(receiver); }
    platform::log::capture_start();
    // A lost turn end and a lost activity are logged with different messages, so the log shows
    // whether something critical went missing.
    route(completed("t", "u"));
    route(activity("t", "u"));
    auto logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Could not deliver critical codex app-server notification because turn route 't:u' closed"),
              std::string::npos);
    EXPECT_NE(logs.find("Dropping codex app-server notification for closed or full turn route 't:u'"), std::string::npos);

    auto [fresh, fresh_receiver] = platform::async::channel<CodexAppServerNotification>(8);
    ASSERT_TRUE(register_turn_route(routes_, {"t", "u"}, fresh, *rt_));
    route(activity("t", "u", 9));
    // Read at once, without eventually: a send into a channel with room does not depend on the
    // drain.
    EXPECT_EQ(fresh_receiver.try_recv(), activity("t", "u", 9));
}

// With no route and no pending request, all three are published in routing order. The turn's end
// is also logged, and the agent communication goes out on a second broadcast as well.
TEST_F(RoutingTest, UnroutedNotificationsGoToTheBroadcasts) {
    auto notifications = broadcasts_.notifications.subscribe();
    auto communications = broadcasts_.communications.subscribe();
    platform::log::capture_start();
    route(activity("t", "u"));
    route(communication("t", "u"));
    route(completed("t", "u"));
    auto logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Dropping terminal codex app-server notification for unregistered turn 't:u'"), std::string::npos);
    EXPECT_EQ(**notifications.try_recv(), activity("t", "u"));
    EXPECT_EQ(**notifications.try_recv(), communication("t", "u"));
    EXPECT_EQ(**notifications.try_recv(), completed("t", "u"));
    auto sent = communications.try_recv();
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->thread_id, "t");
    EXPECT_FALSE(communications.try_recv());
}

// Files an unanswered start. It names no turn, so it claims its thread whatever the turn id. Both
// receiving ends die on return, which is enough for claim checks but not for delivering an answer.
void file_start(PendingAppServerRequests& pending, std::uint64_t id, const char* thread) {
    auto [sender, receiver] = platform::async::channel<CodexAppServerNotification>(1);
    auto [reply, answer] = platform::async::oneshot<Result<actor::pending::CodexAppServerTurnStart>>();
    pending.emplace(id, actor::pending::PendingAppServerRequest{
                            "turn/start", std::nullopt, actor::pending::TurnStartReply{thread, sender, std::move(reply)}, {}, 0});
}

// An expected turn narrows the claim to that turn; nullopt leaves it open to whichever turn the
// thread reports.
void file_resume(PendingAppServerRequests& pending, std::uint64_t id, const char* thread,
                 std::optional<std::string> expected) {
    auto [sender, receiver] = platform::async::channel<CodexAppServerNotification>(1);
    auto [reply, answer] = platform::async::oneshot<Result<std::optional<json>>>();
    pending.emplace(id, actor::pending::PendingAppServerRequest{
                            "thread/resume", std::nullopt,
                            actor::pending::ResumeReply{thread, std::move(expected), sender, std::move(reply)}, {}, 0});
}

TEST_F(RoutingTest, PendingStartsAndResumesClaimTheirKeys) {
    file_start(pending_, 1, "T");
    file_resume(pending_, 2, "R", "U");
    file_resume(pending_, 3, "S", std::nullopt);
    struct Case {
        TurnRouteKey key;
        bool claimed;
    };
    for (const auto& c : std::vector<Case>{{{"T", "any"}, true},
                                           {{"R", "U"}, true},
                                           {{"R", "V"}, false},
                                           {{"S", "W"}, true},
                                           {{"X", "U"}, false}}) {
        EXPECT_EQ(pending_registration_claims_route(pending_, c.key), c.claimed) << c.key.thread_id << ":" << c.key.turn_id;
    }
    // A claimed key is buffered, not published.
    auto notifications = broadcasts_.notifications.subscribe();
    // R:U matches request 2 and is held back. R:V is published although its thread has a pending
    // resume, because that resume expects U.
    route(activity("R", "U"));
    route(activity("R", "V"));
    EXPECT_EQ(buffer_.total(), 1u);
    EXPECT_EQ(**notifications.try_recv(), activity("R", "V"));
}

// At the limit of 4096, best-effort notifications are evicted first and agent communications next.
// A communication that loses its place is handed back through the return value, so it is not lost
// silently.
TEST(PendingRegistrationBuffer, EvictionKeepsTerminalsAndCommunications) {
    PendingRegistrationBuffer buffer;
    ASSERT_FALSE(buffer_pending_start_notification(buffer, communication("a", "1")));
    ASSERT_FALSE(buffer_pending_start_notification(buffer, activity("a", "1", 0)));
    // One communication, one activity, 4093 activities from this loop and the turn end below make
    // exactly 4096.
    for (int i = 1; i < 4094; ++i) ASSERT_FALSE(buffer_pending_start_notification(buffer, activity("b", "2", i)));
    ASSERT_FALSE(buffer_pending_start_notification(buffer, completed("c", "3")));
    ASSERT_EQ(buffer.total(), 4096u);
    // The frontmost evictable notification of the first key goes.
    ASSERT_FALSE(buffer_pending_start_notification(buffer, activity("d", "4", 1)));
    EXPECT_EQ(buffer.total(), 4096u);
    // The activity went although the communication stood before it: the search passes over entries
    // it should keep.
    ASSERT_EQ(buffer.queue({"a", "1"})->size(), 1u);
    EXPECT_EQ(buffer.queue({"a", "1"})->front(), communication("a", "1"));
    EXPECT_EQ(buffer.queue({"b", "2"})->front(), activity("b", "2", 1));
    // Eventually only messages between agents and turn ends are left.
    for (int i = 0; i < 4094; ++i) ASSERT_FALSE(buffer_pending_start_notification(buffer, communication("e", "5")));
    // The loop pushed out 4094 activities, 4093 of b:2 and one of d:4. Left are 1 + 4094
    // communications and one turn end.
    EXPECT_EQ(buffer.total(), 4096u);
    // A queue that loses its last entry is removed, so its key gives null and not an empty queue.
    EXPECT_EQ(buffer.queue({"b", "2"}), nullptr);
    EXPECT_EQ(buffer.queue({"d", "4"}), nullptr);
    // A best-effort newcomer is not stored; its own communication comes back.
    EXPECT_FALSE(buffer_pending_start_notification(buffer, activity("f", "6")));
    // A new communication does not push out an older one; it is returned itself.
    auto returned = buffer_pending_start_notification(buffer, communication("f", "6"));
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->thread_id, "f");
    EXPECT_EQ(buffer.total(), 4096u);
    // A terminal newcomer pushes out the first communication and returns it.
    auto pushed = buffer_pending_start_notification(buffer, completed("g", "7"));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->thread_id, "a");
    EXPECT_EQ(buffer.total(), 4096u);
}

// The limit gives way only to turn ends: with 4096 of them there is nothing to evict, so one more
// makes 4097, while an activity is dropped.
TEST(PendingRegistrationBuffer, AllTerminalStillTakesATerminal) {
    PendingRegistrationBuffer buffer;
    for (int i = 0; i < 4096; ++i) ASSERT_FALSE(buffer_pending_start_notification(buffer, completed("t", "u")));
    EXPECT_FALSE(buffer_pending_start_notification(buffer, completed("t", "v")));
    EXPECT_EQ(buffer.total(), 4097u);
    EXPECT_FALSE(buffer_pending_start_notification(buffer, activity("t", "w")));
    EXPECT_EQ(buffer.total(), 4097u);
    // Without a turn there is no key to buffer under, and nothing is handed back.
    EXPECT_FALSE(buffer_pending_start_notification(buffer, CodexAppServerNotification{ThreadGoalCleared{}}));
}

// Replay moves a buffered queue into a registered route. A full channel costs only the best-effort
// notification that does not fit; a closed one ends the replay for all that remain.
TEST_F(RoutingTest, ReplayDropsOneWhenFullAndTheRestWhenClosed) {
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(buffer_pending_start_notification(buffer_, activity("t", "u", i)));
    ASSERT_FALSE(buffer_pending_start_notification(buffer_, completed("t", "u")));
    auto channel = platform::async::channel<CodexAppServerNotification>(2);
    auto& receiver = channel.second;
    auto route_copy = *register_turn_route(routes_, {"t", "u"}, channel.first, *rt_);
    platform::log::capture_start();
    replay_pending_start_notifications(buffer_, {"t", "u"}, route_copy);
    EXPECT_NE(platform::log::capture_take().find("Dropping buffered codex app-server notification for full turn route 't:u'"),
              std::string::npos);
    // The whole queue leaves the buffer, including the dropped activity, so nothing can be
    // replayed twice.
    EXPECT_TRUE(buffer_.empty());
    std::vector<CodexAppServerNotification> seen;
    ASSERT_TRUE(eventually([&] {
        for (auto& n : drain(receiver)) seen.push_back(std::move(n));
        return seen.size() == 3;
    }));
    // Capacity 2 takes activities 0 and 1, activity 2 finds no room, and the turn's end still
    // arrives through the overflow queue.
    EXPECT_EQ(seen, (std::vector<CodexAppServerNotification>{activity("t", "u", 0), activity("t", "u", 1), completed("t", "u")}));

    for (int i = 0; i < 3; ++i) ASSERT_FALSE(buffer_pending_start_notification(buffer_, activity("t", "v", i)));
    auto [closed_sender, closed_receiver] = platform::async::channel<CodexAppServerNotification>(2);
    auto closed_route = *register_turn_route(routes_, {"t", "v"}, closed_sender, *rt_);
    // Closed only after registration, so it is the replay that meets the closed channel.
    closed_receiver.close();
    platform::log::capture_start();
    replay_pending_start_notifications(buffer_, {"t", "v"}, closed_route);
    auto logs = platform::log::capture_take();
    EXPECT_NE(logs.find("Dropping buffered codex app-server notifications for closed turn route 't:v'"), std::string::npos);
    EXPECT_EQ(logs.find("full turn route"), std::string::npos);
}

TEST_F(RoutingTest, PruningReturnsTheCommunicationsOfUnclaimedQueues) {
    file_resume(pending_, 1, "t", std::nullopt);
    route(activity("t", "u"));
    route(communication("t", "u"));
    route(completed("t", "u"));
    EXPECT_EQ(buffer_.total(), 3u);
    // The pending resume expects no particular turn, so it still claims t:u and all three
    // notifications stay.
    EXPECT_TRUE(prune_unclaimed_pending_registration_notifications(buffer_, pending_).empty());
    pending_.clear();
    auto pruned = prune_unclaimed_pending_registration_notifications(buffer_, pending_);
    // The activity and the turn's end are discarded with their queue; only the communication is
    // handed back.
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].turn_id, "u");
    EXPECT_TRUE(buffer_.empty());
}

} // namespace
} // namespace tovalo::agents::codex::app_server::notification_routing
