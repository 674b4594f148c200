// The jobs of the Git views (and of every other read that runs git for a
// view: a chat load's deleted files), started on the runtime's blocking pool
// and awaited later, so that several runs proceed together. Every job goes
// through its lane: one repository folder and one kind of job (a fixed label
// of the code that starts it) run at most one job at a time. A request for a
// job whose key equals the one running, or one already waiting, joins it and
// gets a copy of its result; any other waits its turn holding no thread. So a
// repository whose git stalls (a FIFO its settings include) holds one thread
// per kind, however often its views are asked for. A job nobody waits for any
// more (every caller's view cancelled: a phone's call dropped, a caller's
// limit passed) is stopped: the git it runs is killed, the next starts no
// more, and its result is dropped; one that had not begun never runs. For
// source files only: it pulls in the runtime.
#pragma once

#include "platform/async/blocking_stop.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace tovalo::utils::git {

// The value of the work, or the text of a task that ended without one.
template <class T>
using ViewJobOutcome = std::expected<T, std::string>;

// What a Git view job is to its lane.
struct ViewJobKey {
    // The canonical folder the job's runs work in (the project's).
    std::string repository;
    // A label fixed by the code that starts the job, one per job it starts:
    // the lanes of a repository are as many as the labels.
    std::string kind;
    // Everything else the result depends on.
    std::vector<std::string> args;
    // False for a job whose result rests on more than `args` tell (a file
    // descriptor it reads, a phone's scope): it joins none and none joins it;
    // it only waits its turn.
    bool joinable = true;
};

namespace detail {

// The one lock of every lane and of the callers of every flight.
std::mutex& lanes_mutex();

// One run of a job, shared by every caller that joined it.
class ViewFlight : public std::enable_shared_from_this<ViewFlight> {
public:
    ViewFlight(ViewJobKey key, std::type_index type, platform::async::BlockingPool& pool)
        : key_(std::move(key)), type_(type), pool_(&pool), stop_(std::make_shared<platform::async::BlockingStop>()) {}
    virtual ~ViewFlight() = default;
    ViewFlight(const ViewFlight&) = delete;
    ViewFlight& operator=(const ViewFlight&) = delete;

    enum class Stage { waiting, running, done };

    const ViewJobKey& key() const { return key_; }
    std::type_index type() const { return type_; }
    platform::async::BlockingPool& pool() const { return *pool_; }
    platform::async::BlockingStop& stop() const { return *stop_; }
    // Under lanes_mutex().
    Stage stage = Stage::waiting;
    virtual std::size_t callers() const = 0;

    // Its turn came: posts the work. Without the lock.
    virtual void launch() = 0;
    // It will never run (its pool dropped a job unrun): every caller hears
    // that the task ended without a result. Without the lock.
    virtual void abandon() = 0;

private:
    ViewJobKey key_;
    std::type_index type_;
    platform::async::BlockingPool* pool_;
    std::shared_ptr<platform::async::BlockingStop> stop_;
};

// Under lanes_mutex(): the flight of `key`'s lane a new caller joins (the
// running one or a waiting one with an equal key, while it still has a
// caller), or null.
std::shared_ptr<ViewFlight> joinable_flight(const ViewJobKey& key, std::type_index type,
                                            const platform::async::BlockingPool& pool);
// Under lanes_mutex(): puts a new flight into its lane; true when its turn is
// now, and the caller launches it once the lock is released.
bool enter_lane(std::shared_ptr<ViewFlight> flight);
// Under lanes_mutex(): a waiting flight whose last caller left goes.
void withdraw(const ViewFlight& flight);
// Under lanes_mutex(): the running flight's work ended; the flight whose turn
// it is now, to launch once the lock is released, or null.
std::shared_ptr<ViewFlight> leave_lane(ViewFlight& flight);
// Under lanes_mutex(): the running flight will never run, nor will the ones
// waiting behind it: they are given back, to abandon once the lock is released.
std::vector<std::shared_ptr<ViewFlight>> close_lane(ViewFlight& flight);

template <class T>
class Flight final : public ViewFlight {
public:
    using Outcome = ViewJobOutcome<T>;
    static_assert(std::is_copy_constructible_v<T>, "a joined job's callers each get a copy of its result");

    Flight(ViewJobKey key, platform::async::BlockingPool& pool, std::move_only_function<T()> work)
        : ViewFlight(std::move(key), typeid(T), pool), work_(std::move(work)) {}

    std::size_t callers() const override { return callers_.size(); }

    // Under lanes_mutex().
    std::uint64_t add(platform::async::OneshotSender<Outcome> sender) {
        callers_.emplace_back(++last_caller_, std::move(sender));
        return last_caller_;
    }

    // Without the lock. The last caller gone stops a running flight and takes
    // a waiting one out of its lane.
    void leave(std::uint64_t caller) {
        std::vector<std::pair<std::uint64_t, platform::async::OneshotSender<Outcome>>> gone;
        {
            std::lock_guard lock(lanes_mutex());
            for (auto it = callers_.begin(); it != callers_.end(); ++it)
                if (it->first == caller) {
                    gone.push_back(std::move(*it));
                    callers_.erase(it);
                    break;
                }
            if (gone.empty() || !callers_.empty()) return;
            if (stage == Stage::running) stop().request();
            if (stage == Stage::waiting) withdraw(*this);
        }
    }

    void launch() override {
        auto self = std::static_pointer_cast<Flight>(shared_from_this());
        boost::asio::post(pool(), [run = Run(std::move(self))]() mutable { run(); });
    }

    void abandon() override {
        std::vector<std::pair<std::uint64_t, platform::async::OneshotSender<Outcome>>> callers;
        {
            std::lock_guard lock(lanes_mutex());
            stage = Stage::done;
            callers.swap(callers_);
        }
        // Dropped unsent: each receiver hears Closed.
    }

private:
    // The pool's side of the flight. A job the pool drops unrun (its runtime
    // shut down first) still answers its callers, and the lane behind it.
    class Run {
    public:
        explicit Run(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
        Run(Run&& other) noexcept : flight_(std::move(other.flight_)) {}
        Run& operator=(Run&&) = delete;
        ~Run() {
            if (!flight_) return;
            std::vector<std::shared_ptr<ViewFlight>> closed;
            {
                std::lock_guard lock(lanes_mutex());
                closed = close_lane(*flight_);
            }
            for (auto& flight : closed) flight->abandon();
        }
        void operator()() { std::exchange(flight_, nullptr)->run(); }

    private:
        std::shared_ptr<Flight> flight_;
    };

    void run() {
        Outcome outcome = compute();
        std::vector<std::pair<std::uint64_t, platform::async::OneshotSender<Outcome>>> callers;
        std::shared_ptr<ViewFlight> next;
        {
            std::lock_guard lock(lanes_mutex());
            stage = Stage::done;
            callers.swap(callers_);
            next = leave_lane(*this);
        }
        for (std::size_t i = 0; i < callers.size(); ++i) {
            if (i + 1 < callers.size()) callers[i].second.send(outcome);
            else callers[i].second.send(std::move(outcome));
        }
        if (next) next->launch();
    }

    Outcome compute() {
        platform::async::ScopedBlockingStop current(&stop());
        auto work = std::move(work_);
        try {
            return Outcome(work());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("the task stopped on an unknown fault"));
        }
    }

    std::move_only_function<T()> work_;
    // Under lanes_mutex().
    std::vector<std::pair<std::uint64_t, platform::async::OneshotSender<Outcome>>> callers_;
    std::uint64_t last_caller_ = 0;
};

} // namespace detail

// One caller's share of a job's result to come; dropping it unreceived takes
// the caller out of the job, and the last one out stops it.
template <class T>
class ViewJob {
public:
    ViewJob(platform::async::OneshotReceiver<ViewJobOutcome<T>> receiver, std::shared_ptr<detail::Flight<T>> flight,
            std::uint64_t caller)
        : receiver_(std::move(receiver)), flight_(std::move(flight)), caller_(caller) {}
    ViewJob(ViewJob&&) noexcept = default;
    ViewJob& operator=(ViewJob&&) = delete;
    ViewJob(const ViewJob&) = delete;
    ViewJob& operator=(const ViewJob&) = delete;
    ~ViewJob() {
        if (flight_) flight_->leave(caller_);
    }

    platform::async::OneshotReceiver<ViewJobOutcome<T>>& receiver() { return receiver_; }

private:
    platform::async::OneshotReceiver<ViewJobOutcome<T>> receiver_;
    std::shared_ptr<detail::Flight<T>> flight_;
    std::uint64_t caller_;
};

// Call from a plain function, not from inside a coroutine body: a lambda
// built there would outlive its captures. The work runs on the pool of the
// runtime whose worker calls, where the awaiting view is resumed; every git
// run of the view's commands (utils::git::view_command) in it ends with the
// job. Joined, `fn` is dropped unrun.
template <class F>
ViewJob<std::invoke_result_t<F>> start_view_job(ViewJobKey key, F fn) {
    using T = std::invoke_result_t<F>;
    auto& pool = platform::async::Runtime::or_global(nullptr).blocking_pool();
    auto [sender, receiver] = platform::async::oneshot<ViewJobOutcome<T>>();
    std::shared_ptr<detail::Flight<T>> flight;
    std::uint64_t caller = 0;
    bool turn = false;
    {
        std::lock_guard lock(detail::lanes_mutex());
        if (auto running = detail::joinable_flight(key, typeid(T), pool))
            flight = std::static_pointer_cast<detail::Flight<T>>(std::move(running));
        else {
            flight = std::make_shared<detail::Flight<T>>(std::move(key), pool, std::move(fn));
            turn = detail::enter_lane(flight);
        }
        caller = flight->add(std::move(sender));
    }
    if (turn) flight->launch();
    return ViewJob<T>(std::move(receiver), std::move(flight), caller);
}

// A cancelled await drops the job, and so leaves it.
template <class T>
platform::async::Task<ViewJobOutcome<T>> finish_view_job(ViewJob<T> job) {
    auto got = co_await job.receiver().receive();
    if (!got) co_return std::unexpected(std::string("the task ended without a result"));
    co_return std::move(*got);
}

// A job started and awaited at once, where spawn_blocking would be used.
template <class F>
platform::async::Task<ViewJobOutcome<std::invoke_result_t<F>>> run_view_job(ViewJobKey key, F fn) {
    return finish_view_job(start_view_job(std::move(key), std::move(fn)));
}

#ifdef TOVALO_TEST_SEAMS
// Test builds only: the jobs of every lane that wait their turn now, and the
// callers of every job in a lane (running or waiting).
std::size_t waiting_view_jobs_for_tests();
std::size_t view_job_callers_for_tests();
#endif

} // namespace tovalo::utils::git
