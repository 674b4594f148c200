/*
 * Suspends a running turn until one of its sources is ready and returns what happened as a `Wake`.
 * Each pass of `next_wake` builds its sources afresh, lets `select` pick one and moves the value
 * out of the picked source. `HostEventQueue` puts a bounded backlog in front of the host's
 * receiver; `while_receiving` and `receive_waiting` fill it, and the loop's source empties it
 * before touching the receiver, which keeps events in order. A source's `take` belongs after its
 * `try_take` has returned true.
 */
#include "agents/claude/run/turn/wait.hpp"

#include "platform/async/runtime.hpp"

#include <array>
#include <atomic>
#include <utility>

namespace tovalo::agents::claude::run::turn {

namespace {

using platform::async::Clock;
using platform::async::Receiver;
using platform::async::SelectSource;

// Ready only with a value: a finished queue leaves the branch out of the
// pass (it is woken by the end, finds nothing and waits on).
template <class T>
class WaitValueSource final : public SelectSource {
public:
    explicit WaitValueSource(Receiver<T>& receiver) : receiver_(receiver) {}
    bool try_take() override {
        // A value already held is kept; receiving again here would overwrite it and lose an event.
        if (taken_) return true;
        if (auto value = receiver_.try_recv()) {
            taken_.emplace(std::move(*value));
            return true;
        }
        return false;
    }
    std::uint64_t on_change(std::function<void()> wake) override { return receiver_.on_change(std::move(wake)); }
    void remove_on_change(std::uint64_t id) override { receiver_.remove_on_change(id); }
    T take() {
        // Needs a successful `try_take` before it, since an empty optional must not be
        // dereferenced. The reset matters because moving the value out leaves the optional
        // engaged, and the source would look ready again.
        T out = std::move(*taken_);
        taken_.reset();
        return out;
    }

private:
    Receiver<T>& receiver_;
    std::optional<T> taken_;
};

// An instant compared with the time read at the start of the pass; the wait's
// bound wakes the pass when the earliest instant comes.
class WaitDueSource final : public SelectSource {
public:
    // `due` is fixed for the life of the object; time moving on is seen only by building a new
    // source in the next pass.
    explicit WaitDueSource(bool due) : due_(due) {}
    bool try_take() override { return due_; }
    // Nothing is registered, so there is no id to remove later and 0 is just a filler.
    std::uint64_t on_change(std::function<void()>) override { return 0; }
    void remove_on_change(std::uint64_t) override {}

private:
    bool due_;
};

// Owns both the work and the sender in its own frame, because it runs as a spawned task beside the
// one that waits for the result.
template <class R>
platform::async::Task<void> wait_deliver(platform::async::Task<R> work, platform::async::Sender<R> out) {
    auto result = co_await std::move(work);
    (void)co_await out.send(std::move(result));
}

// Moves one host event into the backlog while the backlog has room.
class WaitBacklogSource final : public SelectSource {
public:
    WaitBacklogSource(Receiver<nlohmann::json>& events, std::deque<nlohmann::json>& backlog, std::size_t limit)
        : events_(events), backlog_(backlog), limit_(limit) {}
    // Returning true means the event is already in the backlog, so this source has no `take`: the
    // caller just looks again.
    bool try_take() override {
        // Checked before receiving: with a full backlog the event must stay in the host's queue,
        // as there would be no place to put it.
        if (backlog_.size() >= limit_) return false;
        auto event = events_.try_recv();
        if (!event) return false;
        backlog_.push_back(std::move(*event));
        return true;
    }
    std::uint64_t on_change(std::function<void()> wake) override { return events_.on_change(std::move(wake)); }
    void remove_on_change(std::uint64_t id) override { events_.remove_on_change(id); }

private:
    Receiver<nlohmann::json>& events_;
    std::deque<nlohmann::json>& backlog_;
    std::size_t limit_;
};

#ifdef TOVALO_TEST_SEAMS
// A count rather than a flag, so overlapping scopes work: with two alive it is 2, and after one
// ends it is 1 and the order still holds.
std::atomic<int>& in_branch_order_for_tests() {
    static std::atomic<int> holders{0};
    return holders;
}
#endif

bool wait_in_branch_order() {
#ifdef TOVALO_TEST_SEAMS
    return in_branch_order_for_tests().load() > 0;
#else
    return false;
#endif
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
ScopedTurnWaitInBranchOrderForTests::ScopedTurnWaitInBranchOrderForTests() { ++in_branch_order_for_tests(); }
ScopedTurnWaitInBranchOrderForTests::~ScopedTurnWaitInBranchOrderForTests() { --in_branch_order_for_tests(); }
#endif

// `source_` only stores the reference to this queue, so passing `*this` during construction is
// fine. The same reference is why the queue cannot be copied.
HostEventQueue::HostEventQueue(Receiver<nlohmann::json>& events, std::size_t backlog_limit,
                               platform::async::Runtime* runtime)
    : events_(events), limit_(backlog_limit), runtime_(runtime), source_(*this) {}

bool HostEventQueue::LoopSource::try_take() {
    if (taken) return true;
    // Backlog events were received earlier than anything still in the host's queue, so they must
    // go first.
    if (!queue_.backlog_.empty()) {
        taken.emplace(std::move(queue_.backlog_.front()));
        queue_.backlog_.pop_front();
        return true;
    }
    if (auto event = queue_.events_.try_recv()) {
        taken.emplace(std::move(*event));
        return true;
    }
    // Reached only with an empty backlog and nothing received, so the end is never reported ahead
    // of an event. The outer optional is then set and the inner one empty: selected, but with no
    // event.
    if (queue_.events_.finished()) {
        taken.emplace(std::nullopt);
        return true;
    }
    return false;
}

// Only the host's queue gives notice; events in the backlog are found by `try_take` when the
// source is looked at.
std::uint64_t HostEventQueue::LoopSource::on_change(std::function<void()> wake) {
    return queue_.events_.on_change(std::move(wake));
}

void HostEventQueue::LoopSource::remove_on_change(std::uint64_t id) { queue_.events_.remove_on_change(id); }

std::optional<nlohmann::json> HostEventQueue::take() {
    // Also gives nothing when the source was not selected, which looks the same as the end of the
    // stream; call this only after a selection.
    if (!source_.taken) return std::nullopt;
    auto event = std::move(*source_.taken);
    source_.taken.reset();
    return event;
}

platform::async::Task<Result<nlohmann::json>> HostEventQueue::while_receiving(
    platform::async::Task<Result<nlohmann::json>> request) {
    // The request runs to its end in a task of its own; nothing returns
    // before its answer is taken, so no answer is left behind.
    auto [sender, receiver] = platform::async::channel<Result<nlohmann::json>>(1);
    platform::async::spawn(platform::async::Runtime::or_global(runtime_),
                           wait_deliver<Result<nlohmann::json>>(std::move(request), std::move(sender)));
    platform::async::ReceiverSource<Result<nlohmann::json>> answered(receiver);
    WaitBacklogSource receiving(events_, backlog_, limit_);
    for (;;) {
        const std::array<SelectSource*, 2> both{&answered, &receiving};
        const std::array<SelectSource*, 1> alone{&answered};
        std::optional<std::size_t> picked;
        // Once the backlog is full or the events have ended, the second source can yield nothing
        // more, so the answer is awaited alone. With a limit of 4096, both are watched at 4095
        // events and just the answer at 4096.
        if (backlog_.size() < limit_ && !events_.finished()) {
            picked = co_await platform::async::select(both);
        } else {
            picked = co_await platform::async::select(alone);
        }
        // Any other pick has already stored its event, so the loop simply goes round.
        if (picked && *picked == 0) {
            auto answer = answered.take();
            // The channel ended with no value, so the waiting caller gets an error instead of
            // waiting on.
            if (!answer) co_return Err(AppError::internal_error("the Claude host request ended without an answer"));
            co_return std::move(*answer);
        }
    }
}

void HostEventQueue::close() {
    backlog_.clear();
    events_.close();
}

// Never suspends. With a limit of 4096, 4000 events in the backlog and 200 in the host's queue, it
// moves 96, returns 4096 and leaves 104 where they were.
std::size_t HostEventQueue::receive_waiting() {
    while (backlog_.size() < limit_) {
        auto event = events_.try_recv();
        if (!event) break;
        backlog_.push_back(std::move(*event));
    }
    return backlog_.size();
}

// Looks at the backlog alone; events still in the host's queue appear here after `receive_waiting`
// has moved them.
std::optional<nlohmann::json> HostEventQueue::take_waiting() {
    if (backlog_.empty()) return std::nullopt;
    auto event = std::move(backlog_.front());
    backlog_.pop_front();
    return event;
}

platform::async::Task<Wake> next_wake(WaitSources sources) {
    auto clock = co_await platform::async::current_clock();
    for (;;) {
        // Read once per pass, so every due check and the bound are measured from the same instant.
        const Clock::MonoTime now = clock->monotonic_now();
        std::optional<Clock::MonoTime> earliest;
        // Keeps the nearest instant still ahead. With now at 100 and instants 100, 150 and 120, it
        // ends at 120; the one at 100 is left out because its source is already due.
        auto later = [&](const std::optional<Clock::MonoTime>& at) {
            if (at && *at > now && (!earliest || *at < *earliest)) earliest = at;
        };

        std::array<SelectSource*, 9> slots{};
        std::array<std::size_t, 9> branch_of{};
        std::size_t count = 0;
        // Slots are filled without gaps, so a slot's index is not its branch number: without
        // `tool_ends`, abort sits in slot 0 and `branch_of[0]` is 1. The source is stored by
        // address and must outlive the `select` call.
        auto add = [&](SelectSource& source, std::size_t branch) {
            slots[count] = &source;
            branch_of[count] = branch;
            ++count;
        };

        // Declared outside the `if` so that the source lives until its value is taken at the end
        // of the pass.
        std::optional<WaitValueSource<app_tools::AppToolCalls::End>> tools;
        if (sources.tool_ends) add(tools.emplace(*sources.tool_ends), 0);
        platform::async::ReceiverSource<bool> abort(*sources.abort);
        add(abort, 1);
        WaitDueSource tick(now >= sources.next_tick);
        add(tick, 2);
        later(sources.next_tick);
        std::optional<platform::async::ReceiverSource<history::Reconciled>> check;
        WaitDueSource check_due(sources.check_due && now >= *sources.check_due);
        // A running check takes the branch from the due time, so a second check is not called for
        // while one runs.
        if (sources.check) {
            add(check.emplace(*sources.check), 3);
        } else if (sources.check_due) {
            add(check_due, 3);
            later(sources.check_due);
        }
        WaitValueSource<Steer> steers(*sources.steers);
        add(steers, 4);
        WaitValueSource<subagents::lead_messages::LeadRead> lead_reads(*sources.lead_reads);
        add(lead_reads, 5);
        WaitDueSource grace(sources.grace_deadline && now >= *sources.grace_deadline);
        if (sources.grace_deadline) {
            add(grace, 6);
            later(sources.grace_deadline);
        }
        // This source belongs to the queue, not to the pass, and is the same object every time
        // round.
        add(sources.events->source(), 7);
        WaitDueSource publish(sources.publish_due && now >= *sources.publish_due);
        if (sources.publish_due) {
            add(publish, 8);
            later(sources.publish_due);
        }

        std::optional<platform::async::Duration> bound;
        // With now at 100 and the earliest instant at 120, the wait lasts at most 20. No bound is
        // set only when nothing lies ahead, and then the tick is itself due.
        if (earliest) bound = *earliest - now;
        const std::span<SelectSource* const> ready(slots.data(), count);
        const auto picked = wait_in_branch_order() ? co_await platform::async::select_in_order(ready, bound)
                                                   : co_await platform::async::select(ready, bound);
        // The earliest instant came first: look again at the new time.
        if (!picked) continue;
        switch (branch_of[*picked]) {
        case 0:
            co_return Wake{ToolCallEnded{tools->take()}};
        case 1:
            (void)abort.take();
            // The received value is dropped; the wake says that the signal changed, not what it
            // changed to.
            co_return Wake{AbortChanged{}};
        case 2:
            co_return Wake{Ticked{}};
        case 3:
            // Both kinds of wake share branch 3; whether `check` was built tells them apart.
            if (check) co_return Wake{CheckEnded{check->take()}};
            co_return Wake{CheckDue{}};
        case 4:
            co_return Wake{SteerArrived{steers.take()}};
        case 5:
            co_return Wake{LeadReadArrived{lead_reads.take()}};
        case 6:
            co_return Wake{GraceElapsed{}};
        case 8:
            co_return Wake{PublishDue{}};
        // Branch 7, the host's events; an empty event here means the stream has ended.
        default:
            co_return Wake{HostEvent{sources.events->take()}};
        }
    }
}

} // namespace tovalo::agents::claude::run::turn
