// The one wait of a running Claude turn's loop: nine sources at once, the
// first one ready decides the pass. Every source is looked at through
// `platform::async::select`, which starts at a random source on every look
// and takes a value only from the source it returns, so a value that loses
// the race stays where it was for the next pass. Timers are instants compared
// with the runtime's clock, so tests move them by hand.
//
// The host's events come through `HostEventQueue`, which also receives them
// into a bounded backlog of its own while the turn waits for an answer of its
// own host: the host's reader stops reading at 256 queued events, and the
// answer would otherwise wait behind them until the request timed out.
#pragma once

#include "agents/claude/history/reconcile.hpp"
#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/run/steer.hpp"
#include "agents/claude/subagents/lead_messages.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <variant>

namespace tovalo::agents::claude::run::turn {

// Events received while the turn waited for its own host, at most: past it
// the host is held back again (its answers too), as without the backlog.
inline constexpr std::size_t kHostEventBacklog = 4096;

class HostEventQueue {
public:
    // `runtime` runs the requests awaited by `while_receiving` (null: the
    // shared runtime).
    HostEventQueue(platform::async::Receiver<nlohmann::json>& events, std::size_t backlog_limit = kHostEventBacklog,
                   platform::async::Runtime* runtime = nullptr);
    HostEventQueue(const HostEventQueue&) = delete;
    HostEventQueue& operator=(const HostEventQueue&) = delete;

    // The loop's source of host events: the backlog first, then the host's
    // queue; after it was selected, `take` gives the event, or nothing at the
    // end of the stream.
    platform::async::SelectSource& source() { return source_; }
    std::optional<nlohmann::json> take();

    // Awaits the answer of `request` (a request to the turn's own host) while
    // the host's events are moved into the backlog, in order.
    platform::async::Task<Result<nlohmann::json>> while_receiving(platform::async::Task<Result<nlohmann::json>> request);

    std::size_t backlog() const { return backlog_.size(); }
    // Drops the backlog and refuses further events.
    void close();

    // The events the host has already handed over, moved into the backlog
    // (as far as it has room): how many of them wait to be taken.
    std::size_t receive_waiting();
    // The first event of the backlog; none when the backlog is empty.
    std::optional<nlohmann::json> take_waiting();
    // The host's events have ended and every one of them was taken.
    bool ended() const { return backlog_.empty() && events_.finished(); }

private:
    class LoopSource final : public platform::async::SelectSource {
    public:
        explicit LoopSource(HostEventQueue& queue) : queue_(queue) {}
        bool try_take() override;
        std::uint64_t on_change(std::function<void()> wake) override;
        void remove_on_change(std::uint64_t id) override;
        std::optional<std::optional<nlohmann::json>> taken;

    private:
        HostEventQueue& queue_;
    };

    platform::async::Receiver<nlohmann::json>& events_;
    std::size_t limit_;
    platform::async::Runtime* runtime_;
    std::deque<nlohmann::json> backlog_;
    LoopSource source_;
};

// What one pass woke for, in the order of the branches.
struct ToolCallEnded {  // 0
    app_tools::AppToolCalls::End end;
};
struct AbortChanged {};  // 1: the abort signal changed, or its sender went away
struct Ticked {};        // 2
struct CheckDue {};      // 3: the next transcript check is due; start it
struct CheckEnded {      // 3: the running check ended (nothing: its task went without an answer)
    std::optional<history::Reconciled> outcome;
};
struct SteerArrived {  // 4
    Steer steer;
};
struct LeadReadArrived {  // 5
    subagents::lead_messages::LeadRead read;
};
struct GraceElapsed {};  // 6
struct HostEvent {       // 7: nothing at the end of the stream
    std::optional<nlohmann::json> event;
};
struct PublishDue {};  // 8: held-back live rows may be published
using Wake = std::variant<ToolCallEnded, AbortChanged, Ticked, CheckDue, CheckEnded, SteerArrived, LeadReadArrived,
                          GraceElapsed, HostEvent, PublishDue>;

// The sources of one pass, built afresh from the turn's state. Every pointer
// but `tool_ends` and `check` must be set.
struct WaitSources {
    // Only while a desktop tool call runs.
    platform::async::Receiver<app_tools::AppToolCalls::End>* tool_ends = nullptr;
    platform::async::Receiver<bool>* abort = nullptr;
    platform::async::Clock::MonoTime next_tick{};
    // The running transcript check, else the time the next one is due.
    platform::async::Receiver<history::Reconciled>* check = nullptr;
    std::optional<platform::async::Clock::MonoTime> check_due;
    // Branches 4 and 5 complete only with a value: a closed queue is left out.
    platform::async::Receiver<Steer>* steers = nullptr;
    platform::async::Receiver<subagents::lead_messages::LeadRead>* lead_reads = nullptr;
    std::optional<platform::async::Clock::MonoTime> grace_deadline;
    HostEventQueue* events = nullptr;
    // When live rows held back may be published; none while none is held.
    std::optional<platform::async::Clock::MonoTime> publish_due;
};

platform::async::Task<Wake> next_wake(WaitSources sources);

#ifdef TOVALO_TEST_SEAMS
// While alive, every pass looks at its sources in the order of the branches
// rather than from a random one, so a test knows which of two ready sources
// a pass takes.
class ScopedTurnWaitInBranchOrderForTests {
public:
    ScopedTurnWaitInBranchOrderForTests();
    ~ScopedTurnWaitInBranchOrderForTests();
    ScopedTurnWaitInBranchOrderForTests(const ScopedTurnWaitInBranchOrderForTests&) = delete;
    ScopedTurnWaitInBranchOrderForTests& operator=(const ScopedTurnWaitInBranchOrderForTests&) = delete;
};
#endif

} // namespace tovalo::agents::claude::run::turn
