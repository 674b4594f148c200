// The agent communication observer against the real client and the scripted
// fake app-server (and a client whose actor the test plays, to hold a root
// lookup open): which communications of the turn's thread tree it shows, once
// each, and how it ends.
#include "agents/codex/turns/observations/observed_agent_communications.hpp"

#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/turns/observations/observations_fixture.hpp"

#include <atomic>
#include <thread>

#include <regex>

namespace tovalo::agents::codex::turns::observations::observed_agent_communications {
namespace {

using app_server::types::notifications::CodexAppServerUnroutedAgentCommunication;
using testing_support::communication;
using testing_support::emit_rule;
using testing_support::ParkedClient;
using namespace std::chrono_literals;
using nlohmann::json;

// Starts observers with fixed ids, so that the tests can check which id ends up in which field of
// a shown row.
class CommunicationObserverTest : public testing_support::ObservationTest {
protected:
    ObservedAgentCommunications observe(const std::shared_ptr<app_server::CodexAppServerClient>& client) {
        return ObservedAgentCommunications::start(client, nullptr, "s-1", "run-1", std::string("canon-root"), "root");
    }
    // Passes on n rows or more, because rows may arrive faster than the test looks. An exact count
    // therefore has to be asserted separately, after the observer has stopped.
    bool shown_reach(std::size_t n) {
        return tovalo::testing::eventually([&] { return rows_.communications().size() >= n; });
    }
};

// Five communications lead to two rows. The one on the root itself and the one under another root
// are left out, and the grandchild's "m2" counts once although it is sent at 123 and again at 124.
// The key for duplicates is thread and item id together, so the child's "m2" is new.
TEST_F(CommunicationObserverTest, OnlyDescendantThreadsAreShownAndEachCommunicationOnce) {
    observation_scenario(json::array(
        {emit_rule("own", {communication("root", "m0", 100)}),
         emit_rule("other", {communication("other", "m1", 101)}),
         emit_rule("grandchild", {communication("grandchild", "m2", 123), communication("grandchild", "m2", 124)}),
         emit_rule("child", {communication("child", "m2", 125)})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "own");
    emit(*client, "other");
    emit(*client, "grandchild");
    // Waiting here fixes the order of the rows: the grandchild's is in place before the child's is
    // sent, and the checks below index them by position.
    ASSERT_TRUE(shown_reach(1));
    // The same item id on another thread is another communication.
    emit(*client, "child");
    ASSERT_TRUE(shown_reach(2));
    on_caller(observer.stop());

    // Read after the stop, so that a row too many, which shown_reach would let pass, still fails
    // the count.
    const auto shown = rows_.communications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].thread_id, "grandchild");
    EXPECT_EQ(shown[0].canonical_thread_id, "canon-root");
    EXPECT_EQ(shown[0].session_id, "s-1");
    EXPECT_EQ(shown[0].run_id, "run-1");
    ASSERT_EQ(shown[0].entries.size(), 1u);
    // The scripted projection copies the time it is given into the entry, so 123 shows that the
    // first of the two copies was used and that its completedAtMs reached the projection.
    EXPECT_EQ(shown[0].entries[0].timestamp, 123) << "the communication's own time";
    EXPECT_EQ(shown[1].thread_id, "child");
    const auto calls = projection_->calls();
    // Two calls for five communications: what is filtered out or repeated does not even reach the
    // projection.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].turn_id, "u9");
    EXPECT_TRUE(calls[0].completed);
    EXPECT_EQ(calls[0].item["id"], "m2");
    EXPECT_EQ(calls[0].item["type"], "interAgentCommunication");
}

TEST_F(CommunicationObserverTest, ACommunicationWithoutTimeGetsTheCurrentTime) {
    observation_scenario(json::array({emit_rule("child", {communication("child", "m1", std::nullopt)})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // The wall clock is set before the observer starts and is not moved again, so the expected
    // time is exact. The odd 123 milliseconds at the end would be lost if the time were cut to
    // whole seconds.
    observer_clock_->set_wall(decltype(observer_clock_->wall_now()){std::chrono::milliseconds{1'800'000'000'123}});
    auto observer = observe(client);
    emit(*client, "child");
    ASSERT_TRUE(shown_reach(1));
    on_caller(observer.stop());
    EXPECT_EQ(rows_.communications()[0].entries.at(0).timestamp, 1'800'000'000'123);
}

// Two kinds of lookup failure come first and a good communication last. The row for "child" thus
// shows both that the observer survived the failures and that it has got past them when the
// warnings are counted.
TEST_F(CommunicationObserverTest, AnUnresolvableRootWarnsOncePerCommunicationAndTheObserverKeepsRunning) {
    auto broken = json{{"method", "thread/read"},
                       {"params", {{"threadId", "broken"}}},
                       {"actions", {{{"error", {{"code", -32600}, {"message", "no such thread"}}}}}}};
    observation_scenario(json::array({broken,
                                      emit_rule("cycle", {communication("cyc-a", "m1", 1), communication("cyc-a", "m2", 2)}),
                                      emit_rule("broken", {communication("broken", "m3", 3)}),
                                      emit_rule("child", {communication("child", "m4", 4)})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "cycle");
    emit(*client, "broken");
    emit(*client, "child");
    ASSERT_TRUE(shown_reach(1));
    on_caller(observer.stop());
    // "m1" and "m2" are both on "cyc-a". Two warnings mean that the second one walked the ancestry
    // again; a remembered failure would have left the count at 1.
    EXPECT_EQ(log_count("Failed to resolve root ancestry for Codex agent communication on thread 'cyc-a': Validation "
                        "error: Codex thread ancestry contains a cycle at 'cyc-a'"),
              2u)
        << "nothing is cached after a failure";
    EXPECT_EQ(log_count("Failed to resolve root ancestry for Codex agent communication on thread 'broken': "), 1u);
    ASSERT_EQ(rows_.communications().size(), 1u);
    EXPECT_EQ(rows_.communications()[0].thread_id, "child");
}

TEST_F(CommunicationObserverTest, StoppingTwiceDoesNothingTheSecondTime) {
    observation_scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    on_caller(observer.stop());
    on_caller(observer.stop());
    EXPECT_TRUE(rows_.communications().empty());
}

// The stop has to win against a channel that keeps filling. An observer that first emptied its
// queue might not finish, and the test would hang in the stop.
TEST_F(CommunicationObserverTest, StopReturnsWhileCommunicationsKeepComing) {
    observation_scenario(json::array({emit_rule("other", {communication("other", "m0", 1)})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto observer = observe(client);
    emit(*client, "other");
    // Once the fake has been asked for the thread, the observer is known to be running and
    // handling communications before the flood begins.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return thread_reads("other") == 1; }));
    std::atomic<bool> flooding{true};
    // Sends straight into the client's broadcast, which is faster than going through the fake.
    // Each item id is new, "f1", "f2" and so on, so none is dropped as a repeat.
    std::thread flood([&] {
        std::int64_t n = 0;
        while (flooding) {
            client->shared().publishers.broadcasts.communications.send(CodexAppServerUnroutedAgentCommunication{
                1, "other", "u9", json{{"type", "interAgentCommunication"}, {"id", "f" + std::to_string(++n)}}});
        }
    });
    on_caller(observer.stop());
    // Cleared only after the stop has returned, so the flood lasts through the whole stop. The
    // join must follow before the locals captured by reference go away.
    flooding = false;
    flood.join();
    EXPECT_TRUE(rows_.communications().empty());
}

// ---- a root lookup the test holds open ----

class ParkedCommunicationObserverTest : public ::testing::Test {
protected:
    // The clock and the projection are global to the process and have to be in place before a test
    // starts its observer.
    void SetUp() override {
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        history::timeline::items::live::install_live_item_projection(projection_);
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        history::timeline::items::live::install_live_item_projection(nullptr);
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }
    // Puts a communication directly on the broadcast, since there is no app-server here to send
    // one. It carries no completion time.
    void publish(std::string thread, std::string id) {
        client_->shared().publishers.broadcasts.communications.send(CodexAppServerUnroutedAgentCommunication{
            1, std::move(thread), "u9", json{{"type", "interAgentCommunication"}, {"id", std::move(id)}}});
    }
    // The lookup's "thread/read", not answered yet.
    app_server::client::Request thread_read() {
        // The wait is bounded, so a missing lookup fails instead of hanging. It throws because
        // gtest's ASSERT macros cannot be used in a function that returns a value.
        auto command = client_->next_command();
        if (!command || !std::holds_alternative<app_server::client::Request>(*command)) {
            throw std::runtime_error("no thread read came");
        }
        // Moving the request out hands its reply sender to the test, and the observer stays inside
        // the lookup until the test answers.
        return std::move(std::get<app_server::client::Request>(*command));
    }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> caller_ = tovalo::testing::make_runtime();
    std::shared_ptr<ParkedClient> client_ = std::make_shared<ParkedClient>();
    std::shared_ptr<testing_support::NamingLiveItemProjection> projection_ =
        std::make_shared<testing_support::NamingLiveItemProjection>();
    live_rows::ScopedObservationRowsForTests rows_;
};

// The optional lets the test destroy the handle at a chosen moment, here while the lookup is known
// to be open because its request has been taken.
TEST_F(ParkedCommunicationObserverTest, DroppingTheObserverDuringARootLookupEndsItWithoutEmitting) {
    std::optional<ObservedAgentCommunications> observer(
        ObservedAgentCommunications::start(client_, nullptr, "s-1", "run-1", std::nullopt, "root"));
    publish("child", "m1");
    auto read = thread_read();
    observer.reset();
    // Had the task lived on, this answer would show the communication.
    read.reply.send(json{{"thread", {{"id", "child"}, {"parentThreadId", "root"}}}});
    // That nothing happens can only be shown by waiting a while. The projection is checked too,
    // because it is called before a row would appear.
    EXPECT_FALSE(tovalo::testing::eventually([&] { return !projection_->calls().empty(); }, 300ms));
    EXPECT_TRUE(rows_.communications().empty());
}

// The observer is held in the lookup for "m0" while 4200 more communications arrive, more than the
// broadcast keeps for a slow receiver. Once answered, it finds the gap and logs its size.
TEST_F(ParkedCommunicationObserverTest, AReceiverThatFellBehindIsToldHowManyItMissed) {
    auto observer = ObservedAgentCommunications::start(client_, nullptr, "s-1", "run-1", std::nullopt, "root");
    publish("elsewhere", "m0");
    auto read = thread_read();
    for (int i = 0; i < 4200; ++i) publish("elsewhere", "b" + std::to_string(i));
    // No parent in the answer makes "elsewhere" a root of its own, so whatever is still in the
    // queue is handled without a row.
    read.reply.send(json{{"thread", {{"id", "elsewhere"}}}});
    std::string log;
    // Accepts any count above zero, since the test depends on there being a gap and not on how
    // large it is.
    const std::regex skipped("Skipped [1-9][0-9]* unrouted Codex agent communication notifications");
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        // Each drain empties the capture, so the pieces are joined before the search; otherwise a
        // message taken in an earlier round would be lost.
        log += platform::log::capture_drain();
        return std::regex_search(log, skipped);
    }));
    tovalo::testing::run(*caller_, observer.stop());
    EXPECT_TRUE(rows_.communications().empty()) << "another root";
}

} // namespace
} // namespace tovalo::agents::codex::turns::observations::observed_agent_communications
