// The per-session task history sequencer on a real session table, with the
// repository's task-history operations scripted so that conflicts, failures
// and slow writes can be forced, and time moved by hand.
#include "services/history/history_sequencer.hpp"

#include "db_utils/session_repository.hpp"
#include "db_utils/task_history_operations.hpp"
#include "platform/async/clock.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/sessions/task_history_checksum.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace tovalo::services::history {
namespace {

using namespace std::chrono_literals;
using models::TaskHistoryEntry;
using models::TaskHistoryState;

// Builds a history with one entry per value, numbered from 0, and points current_index at the last
// one; an empty list gives index 0. state_of({"a", "b"}, 3) has entries 0 and 1, current_index 1
// and version 3. The checksum is left unset, so a state that needs one must go through seal.
TaskHistoryState state_of(std::vector<std::string> values, std::int64_t version) {
    TaskHistoryState s;
    std::int64_t seq = 0;
    for (auto& v : values) {
        s.entries.push_back(TaskHistoryEntry{std::move(v), 1000 + seq, "dev", "edit", seq, version});
        ++seq;
    }
    s.current_index = s.entries.empty() ? 0 : static_cast<std::int64_t>(s.entries.size()) - 1;
    s.version = version;
    return s;
}

// The checksum covers entries, current_index and version, so this has to run after the last change
// to any of them.
void seal(TaskHistoryState& s) {
    s.checksum = utils::sessions::compute_task_history_checksum(s.entries, s.current_index, s.version);
}

// Stores states in memory with the repository's version rule; sync calls can
// be held at a gate.
class ScriptedHistory final : public db_utils::TaskHistoryOperations {
public:
    // The call is recorded before a scripted error is returned, so calls() also lists reads that
    // failed.
    Result<TaskHistoryState> get_task_history_state(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("get " + std::string(id));
        if (get_error_) return Err(*get_error_);
        auto it = stored_.find(std::string(id));
        if (it == stored_.end()) return Err(AppError::not_found_error("Session not found: " + std::string(id)));
        return it->second;
    }

    // Records the call, counts itself as waiting and wakes wait_for_blocked, then stays at the
    // gate. The wait gives up the mutex, so other calls and the test's own setters can run
    // meanwhile. The scripted error is looked at after the gate, so one set while a call is held
    // still applies to it.
    Result<TaskHistoryState> sync_task_history_state(std::string_view id, const TaskHistoryState& state,
                                                     std::int64_t expected) const override {
        std::unique_lock lock(mutex_);
        calls_.push_back(fmt::format("sync {} {}", id, expected));
        ++waiting_;
        cv_.notify_all();
        // The result of the wait is ignored: once kHangGuard has passed, the call goes on even
        // with the gate closed, so a forgotten gate delays a test but cannot hang it.
        cv_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return gate_open_; });
        --waiting_;
        if (sync_error_) return Err(*sync_error_);
        // An id without a state gets a default-constructed one here, and that state's version is
        // compared like any other.
        auto& current = stored_[std::string(id)];
        // With version 3 stored and 1 expected, the caller gets a conflict and the stored state
        // stays as it was.
        if (current.version != expected) {
            return Err(AppError::conflict(fmt::format("Version mismatch: expected {}, got {}", expected, current.version)));
        }
        TaskHistoryState next = state;
        // The new version is counted from the stored state; the one carried by the argument is
        // ignored. Sealing comes afterwards because the version is part of the checksum.
        next.version = current.version + 1;
        seal(next);
        current = next;
        return next;
    }

    // Puts the remote entries behind the local ones without removing duplicates. Local {a, b} at
    // version 3 and remote {c} at version 1 give {a, b, c}, index 2 and version 4, which is also
    // the version a following sync against 3 stores. No lock is taken, as only the arguments are
    // read.
    TaskHistoryState merge_task_history_states(const TaskHistoryState& local,
                                               const TaskHistoryState& remote) const override {
        TaskHistoryState merged;
        merged.entries = local.entries;
        merged.entries.insert(merged.entries.end(), remote.entries.begin(), remote.entries.end());
        merged.current_index = merged.entries.empty() ? 0 : static_cast<std::int64_t>(merged.entries.size()) - 1;
        merged.version = std::max(local.version, remote.version) + 1;
        seal(merged);
        return merged;
    }

    // Replaces the state without a version check and leaves no trace in calls(), so tests can
    // prepare a history and still compare the whole call list.
    void put(const std::string& id, TaskHistoryState s) {
        std::lock_guard lock(mutex_);
        seal(s);
        stored_[id] = std::move(s);
    }
    // Throws std::out_of_range for an id that has no state, instead of creating one.
    TaskHistoryState stored(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return stored_.at(id);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        cv_.notify_all();
    }
    // Returns true once at least n sync calls are held at the gate, and false if that does not
    // happen within kHangGuard. Tests use it to know that the worker is inside the repository
    // before they queue more work.
    bool wait_for_blocked(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return waiting_ >= n; });
    }
    // The error stays set for all later sync calls of the test and takes precedence over the
    // version comparison.
    void fail_sync(AppError e) {
        std::lock_guard lock(mutex_);
        sync_error_ = std::move(e);
    }
    void fail_get(AppError e) {
        std::lock_guard lock(mutex_);
        get_error_ = std::move(e);
    }

private:
    // The overridden repository methods are const but record calls, store states and wait, hence
    // the mutable members.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::map<std::string, TaskHistoryState> stored_;
    mutable std::vector<std::string> calls_;
    // Raised and lowered under the mutex. With the gate open, a call does not release the mutex in
    // between, so other threads see a count above zero only for calls that were held.
    mutable int waiting_ = 0;
    bool gate_open_ = true;
    std::optional<AppError> sync_error_;
    std::optional<AppError> get_error_;
};

// The shared bound: two seconds were not enough for a loaded machine.
using tovalo::testing::eventually;

class HistorySequencerTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The row goes into the real session table, while the history of "s1" lives in
        // ScriptedHistory. Without the row, the session event would be left out.
        insert_session_row("s1");
        history->put("s1", state_of({"first"}, 1));
        sequencer = HistoryStateSequencer::create(app, std::make_shared<db_utils::SessionRepository>(pool_), history, &rt);
        // Where the program keeps it: the application's shared state. The
        // sequencer holds the handle, and its queues hold the workers parked
        // on them, until the handle lets go of its state.
        app->manage<HistoryStateSequencer>(sequencer);
    }
    void TearDown() override {
        // A sync call held at the gate blocks the thread it runs on. It has to be let go first, or
        // the steps below could have to wait until its hang guard runs out.
        history->open_gate();
        // The queues close while `rt` can still end the workers waiting on
        // them; the handle's own clearing at the end of the test would come
        // after `rt` is gone.
        app->clear_state();
        // Clearing the handle drops its share of the sequencer and this drops the fixture's, both
        // before the runtime stops.
        sequencer.reset();
        rt.shutdown();
    }

    // Drives a task to its end from the test thread. A task that outlasts kHangGuard becomes an
    // exception, which GoogleTest reports as a failure of the test, so callers need no check of
    // their own.
    template <class T>
    T run(platform::async::Task<T> task) {
        auto r = platform::async::block_on(rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("task did not finish");
        return std::move(*r);
    }

    // Starts a request whose answer arrives later.
    std::future<HistoryReply> start_sync(TaskHistoryState s, std::int64_t expected) {
        auto promise = std::make_shared<std::promise<HistoryReply>>();
        auto future = promise->get_future();
        // The lambda captures nothing and takes everything as parameters. Parameters are moved
        // into the coroutine's frame, whereas captures would live in the temporary closure, which
        // is gone at the end of this statement while the coroutine may still be suspended.
        platform::async::spawn(rt, [](std::shared_ptr<HistoryStateSequencer> seq, TaskHistoryState s, std::int64_t expected,
                                      std::shared_ptr<std::promise<HistoryReply>> p) -> platform::async::Task<void> {
            p->set_value(co_await seq->enqueue_sync_task("s1", std::move(s), expected));
        }(sequencer, std::move(s), expected, promise));
        return future;
    }
    // Takes no expected version, unlike start_sync: a merge works against the version it reads
    // from the repository when its turn comes.
    std::future<HistoryReply> start_merge(TaskHistoryState s) {
        auto promise = std::make_shared<std::promise<HistoryReply>>();
        auto future = promise->get_future();
        platform::async::spawn(rt, [](std::shared_ptr<HistoryStateSequencer> seq, TaskHistoryState s,
                                      std::shared_ptr<std::promise<HistoryReply>> p) -> platform::async::Task<void> {
            p->set_value(co_await seq->enqueue_merge_task("s1", std::move(s)));
        }(sequencer, std::move(s), promise));
        return future;
    }

    // Builds an operation for enqueue_op directly and hands its receiver to the test. No requester
    // with a bound of its own waits on it, so it adds no sleeper and its reply can be read at any
    // later point.
    std::pair<SyncTask, platform::async::OneshotReceiver<HistoryReply>> sync_op(std::int64_t expected) {
        auto [tx, rx] = platform::async::oneshot<HistoryReply>();
        SyncTask op{"s1", state_of({"x"}, expected), sequencer->deadline_from_now(), expected, std::move(tx)};
        return {std::move(op), std::move(rx)};
    }

    // Has to stay above rt: members are initialised in the order of declaration, and the runtime's
    // options take a copy of this pointer.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt{platform::async::Runtime::Options{2, 4, clock}};
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ScriptedHistory> history = std::make_shared<ScriptedHistory>();
    std::shared_ptr<HistoryStateSequencer> sequencer;
};

TEST_F(HistorySequencerTest, SyncStoresTheStateAndEmitsBothEventsBeforeReplying) {
    auto reply = run(sequencer->enqueue_sync_task("s1", state_of({"first", "second"}, 1), 1));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->version, 2);
    EXPECT_EQ(reply->entries.size(), 2u);
    // Compares the whole state, so the reply has to carry the new version and checksum from the
    // repository, not those of the request.
    EXPECT_EQ(history->stored("s1"), *reply);

    // Emitted before the reply came back: nothing is awaited here.
    const auto names = app->event_names();
    // The iterators point into the same vector, so comparing them compares positions. Both are
    // checked against end() first, since an absent "history-state-changed" would otherwise count
    // as coming later.
    const auto updated = std::find(names.begin(), names.end(), "session-updated");
    const auto changed = std::find(names.begin(), names.end(), "history-state-changed");
    ASSERT_NE(updated, names.end());
    ASSERT_NE(changed, names.end());
    EXPECT_LT(updated, changed);
    // std::find stops at the first match, so the counts are what rules out a repeated event. They
    // also make sure that the loop below has a payload to check.
    EXPECT_EQ(std::count(names.begin(), names.end(), "session-updated"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "history-state-changed"), 1);
    for (const auto& e : app->emitted()) {
        if (e.event != "history-state-changed") continue;
        auto payload = nlohmann::json::parse(e.payload_json);
        EXPECT_EQ(payload["sessionId"], "s1");
        EXPECT_EQ(payload["version"], 2);
        EXPECT_EQ(payload["checksum"], reply->checksum);
    }
}

TEST_F(HistorySequencerTest, AStaleVersionIsAnsweredWithTheMergedState) {
    // Version 3 is stored while the request expects 1, so its first write must end in a conflict.
    history->put("s1", state_of({"a", "b"}, 3));
    auto reply = run(sequencer->enqueue_sync_task("s1", state_of({"c"}, 1), 1));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->version, 4); // the stored version plus 1
    ASSERT_EQ(reply->entries.size(), 3u);
    EXPECT_EQ(reply->entries[2].value, "c");
    // The conflict leads to a read and a second write that expects 3, the version just read,
    // instead of the requester's 1.
    EXPECT_EQ(history->calls(), (std::vector<std::string>{"sync s1 1", "get s1", "sync s1 3"}));
    const auto names = app->event_names();
    // One event of each kind: the refused first write must not announce anything.
    EXPECT_EQ(std::count(names.begin(), names.end(), "session-updated"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "history-state-changed"), 1);
}

TEST_F(HistorySequencerTest, MergeOfAVanishedSessionStillEmitsTheHistoryEvent) {
    // Only the scripted history knows "gone"; the session table has no row for it.
    history->put("gone", state_of({"a"}, 1));
    auto reply = run(sequencer->enqueue_merge_task("gone", state_of({"b"}, 1)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->version, 2);
    // No session row: the session event is left out, the history event is not.
    EXPECT_EQ(app->event_names(), (std::vector<std::string>{"history-state-changed", "device-link-event"}));
}

TEST_F(HistorySequencerTest, OperationsOfOneSessionRunOneAfterTheOther) {
    history->close_gate();
    auto first = start_sync(state_of({"one"}, 1), 1);
    // The first operation must be inside the repository before the second is queued, otherwise
    // their order would be left to chance.
    ASSERT_TRUE(history->wait_for_blocked(1));
    auto second = start_merge(state_of({"two"}, 1));
    // The second waits on its bound in the queue while the first is being
    // stored; the versions below show it read what the first had stored.
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() == 2; }));
    EXPECT_EQ(history->calls(), std::vector<std::string>{"sync s1 1"});
    history->open_gate();
    ASSERT_EQ(first.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    ASSERT_EQ(second.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->version, 2);
    EXPECT_EQ(two->version, 3);
    // The merge reads after the first write and then expects 2, the version that write produced.
    // Had they overlapped, it would have read 1.
    EXPECT_EQ(history->calls(), (std::vector<std::string>{"sync s1 1", "get s1", "sync s1 2"}));
}

TEST_F(HistorySequencerTest, AFullQueueRefusesAtOnce) {
    history->close_gate();
    auto first = start_sync(state_of({"one"}, 1), 1);
    // The worker has now taken the first operation out of the queue, so it holds no place there
    // and exactly kHistoryQueueCapacity more must fit.
    ASSERT_TRUE(history->wait_for_blocked(1));
    std::vector<platform::async::OneshotReceiver<HistoryReply>> waiting;
    for (std::size_t i = 0; i < kHistoryQueueCapacity; ++i) {
        auto [op, rx] = sync_op(1);
        // enqueue_op finishes as soon as the operation is queued; the reply arrives separately
        // through rx.
        auto queued = run(sequencer->enqueue_op("s1", std::move(op)));
        ASSERT_TRUE(queued) << i << ": " << queued.error();
        waiting.push_back(std::move(rx));
    }
    auto [op, rx] = sync_op(1);
    auto refused = run(sequencer->enqueue_op("s1", std::move(op)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "History operation queue is full; retry shortly");
    // The refused operation was dropped, which closes its reply.
    auto answer = rx.try_receive();
    // The outer value says that the channel is settled, the inner one whether a reply came.
    // Settled without a reply means the sender was destroyed.
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    // Every queued operation is answered before the runtime stops, instead of
    // being left parked in it.
    history->open_gate();
    EXPECT_EQ(first.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    // Only the arrival of a reply is checked. The first write raises the version to 2, so these
    // operations, which expect 1, meet a conflict and go on to the merge.
    for (auto& reply : waiting) EXPECT_TRUE(run(reply.receive()));
}

TEST_F(HistorySequencerTest, RequestersThatGaveUpAreSkippedAndGetTheTimeoutText) {
    history->close_gate();
    auto first = start_sync(state_of({"one"}, 1), 1);
    ASSERT_TRUE(history->wait_for_blocked(1));
    auto second = start_sync(state_of({"two"}, 1), 1);
    auto third = start_merge(state_of({"three"}, 1));
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() == 3; }));
    // The bound is 60 seconds: at 59 the requesters still sleep, and one more second wakes all
    // three.
    clock->advance(59s);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(rt, 1s));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    clock->advance(1s);
    ASSERT_EQ(first.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    ASSERT_EQ(second.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    ASSERT_EQ(third.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    // The first requester gets its timeout although its write is still held at the gate, so the
    // bound covers the work in the repository as well as the time in the queue.
    EXPECT_EQ(first.get().error(), "History sync timeout");
    EXPECT_EQ(second.get().error(), "History sync timeout");
    EXPECT_EQ(third.get().error(), "History merge timeout");

    history->open_gate();
    // The queued operations never reach the repository: the worker has gone
    // through them once it waits idle.
    ASSERT_TRUE(eventually([&] { return run(sequencer->has_queue("s1")); }));
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() == 1; }));
    // The one call is the write that had already started; neither the second sync nor the merge's
    // read shows up.
    EXPECT_EQ(history->calls(), std::vector<std::string>{"sync s1 1"});
}

TEST_F(HistorySequencerTest, AnExpiredOperationIsDroppedUnanswered) {
    auto [tx, rx] = platform::async::oneshot<HistoryReply>();
    // The deadline lies one second before the manual clock's present, so the operation has expired
    // before the worker can see it.
    SyncTask op{"s1", state_of({"late"}, 1), clock->monotonic_now() - 1s, 1, std::move(tx)};
    // Queueing still succeeds, because the deadline is not what decides about acceptance. The drop
    // shows up only as a reply channel that closes empty.
    ASSERT_TRUE(run(sequencer->enqueue_op("s1", std::move(op))));
    auto answer = run(rx.receive());
    EXPECT_FALSE(answer); // the requester sees "Channel closed"
    EXPECT_TRUE(history->calls().empty());
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(HistorySequencerTest, AnIdleWorkerEndsAfter120SecondsAndANewOneStartsLater) {
    ASSERT_TRUE(run(sequencer->enqueue_sync_task("s1", state_of({"one"}, 1), 1)));
    EXPECT_TRUE(run(sequencer->has_queue("s1")));
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() == 1; })); // the worker's idle wait
    // Advancing is only meaningful once the worker sleeps. If it began its wait after this step,
    // its 120 seconds would count from the later time and the checks below would be off.
    clock->advance(119s);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(rt, 1s));
    EXPECT_TRUE(run(sequencer->has_queue("s1")));
    clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return !run(sequencer->has_queue("s1")); }));

    // Expects 2 because the first request raised the version from 1. Its success shows that a
    // session whose queue has ended gets a new one on demand.
    auto again = run(sequencer->enqueue_sync_task("s1", state_of({"two"}, 2), 2));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->version, 3);
    EXPECT_TRUE(run(sequencer->has_queue("s1")));
}

TEST_F(HistorySequencerTest, CarriedChecksumIsCheckedButNeverBlocksTheWrite) {
    // state_of sets no checksum, so there is nothing to compare and no message may appear.
    auto clean = state_of({"ok"}, 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(sequencer->enqueue_sync_task("s1", clean, 1)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[CHECKSUM]"), std::string::npos);

    auto wrong = state_of({"ok", "more"}, 2);
    wrong.checksum = std::string(64, 'a');
    // Computed from the state as sent, with version 2, because the message must name that value
    // and not the checksum of the stored version 3.
    const auto computed = utils::sessions::compute_task_history_checksum(wrong.entries, wrong.current_index, wrong.version);
    ::testing::internal::CaptureStderr();
    auto stored = run(sequencer->enqueue_sync_task("s1", wrong, 2));
    // Ends the capture before the assertions, since a failing ASSERT_TRUE returns at once and
    // would leave stderr redirected.
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 3);
    EXPECT_NE(err.find(fmt::format("[CHECKSUM] Mismatch detected for session s1 (task): expected {}, got {}\n",
                                   std::string(64, 'a'), computed)),
              std::string::npos)
        << err;
}

TEST_F(HistorySequencerTest, RepositoryFailuresAreAnsweredWithTheirDisplayText) {
    history->fail_sync(AppError::database_error("Failed to delete existing task history: disk I/O error"));
    ::testing::internal::CaptureStderr();
    auto reply = run(sequencer->enqueue_sync_task("s1", state_of({"x"}, 1), 1));
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Database error: Failed to delete existing task history: disk I/O error");
    EXPECT_NE(err.find("[HistorySync] Task sync failed for session s1: Database error: Failed to delete"),
              std::string::npos);

    // The sync error from above is still set, but a merge reads first, so the read error is the
    // one that has to come back.
    history->fail_get(AppError::database_error("Failed to fetch task history: locked"));
    ::testing::internal::CaptureStderr();
    auto merged = run(sequencer->enqueue_merge_task("s1", state_of({"y"}, 1)));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "Database error: Failed to fetch task history: locked");
    EXPECT_NE(err.find("[HistorySync] Failed to get local task state for session s1: Database error"),
              std::string::npos);
    // Covers both requests: neither the failed sync nor the failed merge may emit an event.
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(HistorySequencerTest, AConflictDuringTheMergeIsNotRetried) {
    history->put("s1", state_of({"a"}, 5));
    // The merge's own write meets a newer version: one attempt only.
    history->fail_sync(AppError::conflict("Version mismatch: expected 5, got 6"));
    ::testing::internal::CaptureStderr();
    auto reply = run(sequencer->enqueue_merge_task("s1", state_of({"b"}, 1)));
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Conflict: Version mismatch: expected 5, got 6");
    EXPECT_NE(err.find("[HistorySync] Task merge sync failed for session s1: Conflict"), std::string::npos);
    // The write expects 5, the version read, and not the incoming state's 1. A second "get" here
    // would mean that the merge had been started over, as a plain sync does once after a conflict.
    EXPECT_EQ(history->calls(), (std::vector<std::string>{"get s1", "sync s1 5"}));
}

} // namespace
} // namespace tovalo::services::history
