// The task history writes through the remote API's entry, with the session's
// history sequencer running over scripted task-history operations that can
// hold a write, and time moved by hand.
#include "session_fixture.hpp"

#include "db_utils/task_history_operations.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "services/history/history_sequencer.hpp"
#include "support/hang_guard.hpp"
#include "utils/sessions/task_history_checksum.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tovalo::remote_api::handlers::session::testing {
namespace {

using namespace std::chrono_literals;
using models::TaskHistoryState;

// Drives session history writes against an in-memory store whose writes can be blocked behind a
// gate, and checks the answers for success, timeout and a full queue. The fixture builds a
// sequencer over that store on a runtime with a hand-moved clock, and hands it to the app the
// requests run with. Tests needing the clock or the gate send requests with `start` and collect
// them with `finish`, while the plain test uses `ask`. They wait until a write is really held
// before queueing more, since the outcome depends on that order.
TaskHistoryState state_of(std::vector<std::string> values, std::int64_t version) {
    TaskHistoryState s;
    std::int64_t seq = 0;
    for (auto& v : values) s.entries.push_back(models::TaskHistoryEntry{std::move(v), 1000 + seq, "dev", "edit", seq++, version});
    // Points at the last entry: two entries give index 1, and an empty list gives 0, not -1.
    s.current_index = s.entries.empty() ? 0 : static_cast<std::int64_t>(s.entries.size()) - 1;
    s.version = version;
    // Computed last because it covers the entries, index and version set above.
    s.checksum = utils::sessions::compute_task_history_checksum(s.entries, s.current_index, s.version);
    return s;
}

// Keeps states in memory; a write can be held until the gate opens.
class ScriptedHistory final : public db_utils::TaskHistoryOperations {
public:
    Result<TaskHistoryState> get_task_history_state(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        auto found = stored_.find(std::string(id));
        if (found == stored_.end()) return Err(AppError::not_found_error("Session not found: " + std::string(id)));
        return found->second;
    }
    // Counts itself as held even when the gate is open, then waits, then compares versions. The
    // wait gives up the mutex, so reads, `release` and `wait_held` still get through while a write
    // is blocked.
    Result<TaskHistoryState> sync_task_history_state(std::string_view id, const TaskHistoryState& state,
                                                     std::int64_t expected) const override {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        // Bounded, so a test that forgets `release` stalls for the guard's length instead of
        // forever; the write then goes on.
        cv_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return open_; });
        --held_;
        auto& current = stored_[std::string(id)];
        if (current.version != expected) return Err(AppError::conflict("Version mismatch"));
        // Starts from an empty state, so the stored index is 0 whatever index came in; the
        // checksum below uses the same 0.
        current = state_of({}, 0);
        current.entries = state.entries;
        // A write expecting version 1 stores version 2, so a second one that also expects 1 ends
        // in the conflict above.
        current.version = expected + 1;
        current.checksum = utils::sessions::compute_task_history_checksum(current.entries, 0, current.version);
        return current;
    }
    // Appends the remote entries without removing duplicates and takes the higher version: [a, b]
    // at 2 with [c] at 1 gives three entries at 2.
    TaskHistoryState merge_task_history_states(const TaskHistoryState& local,
                                               const TaskHistoryState& remote) const override {
        TaskHistoryState merged = local;
        merged.entries.insert(merged.entries.end(), remote.entries.begin(), remote.entries.end());
        merged.version = std::max(local.version, remote.version);
        return merged;
    }
    void put(const std::string& id, TaskHistoryState state) {
        std::lock_guard lock(mutex_);
        stored_[id] = std::move(state);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns once at least `n` writes have arrived at the gate, or false when the guard runs out.
    // It shares `cv_` with the gate, which is why both sides notify all waiters.
    bool wait_held(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return held_ >= n; });
    }

private:
    // Mutable, like the members below it, because the overridden operations are const.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::map<std::string, TaskHistoryState> stored_;
    mutable int held_ = 0;
    bool open_ = true;
};

class SessionHistoryTest : public SessionNamespaceTest {
protected:
    void SetUp() override {
        SessionNamespaceTest::SetUp();
        // A fatal assertion in the base only leaves the base's function, so it has to be checked
        // here.
        if (HasFatalFailure()) return;
        add_session("s1", project_);
        history_->put("s1", state_of({"first"}, 1));
        sequencer_ = services::history::HistoryStateSequencer::create(
            app_, std::make_shared<db_utils::SessionRepository>(pool_), history_, &rt_);
        app_->manage<services::history::HistoryStateSequencer>(sequencer_);
    }
    void TearDown() override {
        // Must come first: a write still held by a test that ended early would keep its thread
        // blocked during the shutdown below.
        history_->release();
        // The sequencer's queues close while `rt_` can still end the workers
        // waiting on them: the handle's own clearing at the end of the test
        // would come after `rt_` is gone.
        app_->clear_state();
        sequencer_.reset();
        rt_.shutdown();
        SessionNamespaceTest::TearDown();
    }

    // Starts a request in the namespace's dispatcher on the hand-driven
    // runtime; its answer arrives later. The remote entry runs a mutation on
    // the program's shared runtime, whose clock a test cannot move.
    std::future<json> start(std::string method, json params) {
        auto promise = std::make_shared<std::promise<json>>();
        auto future = promise->get_future();
        // The lambda captures nothing and takes its state as parameters, which are kept in the
        // coroutine's frame; captures would die with the temporary closure while the coroutine
        // still runs.
        platform::async::spawn(
            rt_, [](std::shared_ptr<tovalo::testing::RecordingAppHandle> app, RpcRequest request,
                    std::shared_ptr<std::promise<json>> done) -> platform::async::Task<void> {
                auto result = co_await dispatch(std::move(request), std::move(app));
                // Flattens an error to code and message, the shape the tests compare with
                // `refusal`.
                done->set_value(result ? *result : json{{"code", result.error().code}, {"message", result.error().message}});
            }(app_, RpcRequest{std::move(method), "c", std::nullopt, std::move(params)}, promise));
        return future;
    }
    json finish(std::future<json> answer) {
        if (answer.wait_for(tovalo::testing::kHangGuard) != std::future_status::ready) throw std::runtime_error("no answer");
        return answer.get();
    }
    // Polls in real time, as `clock_` stands still until a test advances it.
    bool eventually(const std::function<bool()>& ready) {
        const auto end = std::chrono::steady_clock::now() + tovalo::testing::kHangGuard;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static json sync_params(TaskHistoryState state, std::int64_t expected) {
        return {{"sessionId", " s1 "}, {"state", models::to_json_value(state)}, {"expectedVersion", expected}};
    }

    // Declared before `rt_`, whose initializer reads it; members are initialized in declaration
    // order.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt_{platform::async::Runtime::Options{2, 4, clock_}};
    std::shared_ptr<ScriptedHistory> history_ = std::make_shared<ScriptedHistory>();
    std::shared_ptr<services::history::HistoryStateSequencer> sequencer_;
};

TEST_F(SessionHistoryTest, WritesAnswerTheStoredState) {
    const auto synced = ask("session.syncHistoryState", sync_params(state_of({"a", "b"}, 1), 1));
    ASSERT_TRUE(synced.contains("version")) << synced.dump();
    EXPECT_EQ(synced.at("version"), 2);
    EXPECT_EQ(synced.at("entries").size(), 2u);
    const auto merged =
        ask("session.mergeHistoryState", {{"sessionId", "s1"}, {"remoteState", models::to_json_value(state_of({"c"}, 1))}});
    ASSERT_TRUE(merged.contains("entries")) << merged.dump();
    EXPECT_EQ(merged.at("entries").size(), 3u);
    // An explicit null for the expected version is refused as invalid params, not taken as "any
    // version".
    EXPECT_EQ(ask("session.syncHistoryState",
                  {{"sessionId", "s1"}, {"state", models::to_json_value(state_of({}, 1))}, {"expectedVersion", nullptr}})
                  .at("code"),
              -32602);
}

TEST_F(SessionHistoryTest, AWriteThatGetsNoAnswerInSixtySecondsTimesOut) {
    history_->hold();
    auto first = start("session.syncHistoryState", sync_params(state_of({"one"}, 1), 1));
    // The first write must be at the gate before the other two are sent, so that they line up
    // behind it.
    ASSERT_TRUE(history_->wait_held(1));
    auto second = start("session.syncHistoryState", sync_params(state_of({"two"}, 1), 1));
    auto third = start("session.mergeHistoryState",
                       {{"sessionId", "s1"}, {"remoteState", models::to_json_value(state_of({"three"}, 1))}});
    // All three timeouts must be running before the clock moves; one started after the advance
    // would fall due later than the test expects.
    ASSERT_TRUE(eventually([&] { return rt_.manual_sleepers_due_within(60s) >= 3; }));
    clock_->advance(59s);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    clock_->advance(1s);
    EXPECT_EQ(finish(std::move(second)), refusal(-32603, "History sync timeout"));
    EXPECT_EQ(finish(std::move(third)), refusal(-32603, "History merge timeout"));
    // The first request times out too, though its write is still held: the answer does not wait
    // for the write to end.
    EXPECT_EQ(finish(std::move(first)), refusal(-32603, "History sync timeout"));
}

TEST_F(SessionHistoryTest, AFullQueueRefusesAtOnce) {
    history_->hold();
    auto first = start("session.syncHistoryState", sync_params(state_of({"one"}, 1), 1));
    // With the first write taken up and held, the queue is empty and takes exactly its capacity in
    // the loop below.
    ASSERT_TRUE(history_->wait_held(1));
    std::vector<platform::async::OneshotReceiver<services::history::HistoryReply>> waiting;
    for (std::size_t i = 0; i < services::history::kHistoryQueueCapacity; ++i) {
        auto [reply, receiver] = platform::async::oneshot<services::history::HistoryReply>();
        services::history::SyncTask op{"s1", state_of({"x"}, 1), sequencer_->deadline_from_now(), 1, std::move(reply)};
        auto queued = platform::async::block_on(rt_, sequencer_->enqueue_op("s1", std::move(op)), tovalo::testing::kHangGuard);
        ASSERT_TRUE(queued && *queued) << i;
        waiting.push_back(std::move(receiver));
    }
    // The clock is never advanced here, so this refusal cannot be the sixty-second timeout.
    EXPECT_EQ(finish(start("session.syncHistoryState", sync_params(state_of({"late"}, 1), 1))),
              refusal(-32603, "History operation queue is full; retry shortly"));
    history_->release();
    EXPECT_TRUE(finish(std::move(first)).contains("version"));
}

} // namespace
} // namespace tovalo::remote_api::handlers::session::testing
