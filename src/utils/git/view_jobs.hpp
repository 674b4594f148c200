// The jobs of the Git views (and of every other read that runs git for a
// view: a chat load's deleted files), each a coroutine on the runtime that
// asked for it. Its git runs are awaited there (utils/git/view_run.hpp: the
// child's pipes and exit are read by the runtime), and only short CPU or file
// work (making a command, parsing git's output) goes to the blocking pool, in
// steps that never wait on a child. Every job goes through the lane of its
// repository folder, one lane for every kind of view: a repository runs at
// most one job at a time, so a repository whose git stalls (a FIFO its
// settings include) holds one git child and no thread, however many views,
// callers and repositories ask. A request whose key has an identity equal to
// the running or a waiting job's joins it and gets a copy of its result; any
// other waits its turn as a coroutine, holding no thread. A job nobody waits
// for any more (every caller's view cancelled: a phone's call dropped, a
// desktop call dropped, a caller's limit passed) is cancelled: the git it runs
// is killed, and the lane goes on with the next; one that had not begun never
// runs. A repository one of whose runs reached its limit has every job of
// its lane answered at once with that run's text for as long as nothing Git
// reads first changed, but for the one job let through after each of the
// stall's waits (utils/git/stalls.hpp). A caller that holds something
// only for work that runs (a relay's permit) gives it up while it waits for
// its job. For source files only: it pulls in the runtime.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/held_for_work.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "utils/git/stalls.hpp"

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // The canonical folder the job's runs work in (the project's): its lane.
    std::string repository;
    // What the job runs, whole: every argument, the environment's parts and
    // the grant (the pinned folders) of every git child it would start. Two
    // jobs join only when both have one and they are equal, so that a result
    // never answers a request that would have run another child (a desktop's
    // unconfined run a phone's confined one). None: the result rests on more
    // than it can say (a file descriptor it reads, a phone's scope), and the
    // job joins none and none joins it; it only waits its turn.
    std::optional<std::vector<std::string>> identity = std::nullopt;
};

namespace detail {

// The one lock of every lane and of the callers of every flight.
std::mutex& lanes_mutex();

// One run of a job, shared by every caller that joined it.
class ViewFlight : public std::enable_shared_from_this<ViewFlight> {
public:
    ViewFlight(ViewJobKey key, std::type_index type, platform::async::Runtime& runtime)
        : key_(std::move(key)), type_(type), runtime_(&runtime) {}
    virtual ~ViewFlight() = default;
    ViewFlight(const ViewFlight&) = delete;
    ViewFlight& operator=(const ViewFlight&) = delete;

    enum class Stage { waiting, running, done };

    const ViewJobKey& key() const { return key_; }
    std::type_index type() const { return type_; }
    platform::async::Runtime& runtime() const { return *runtime_; }
    // Under lanes_mutex().
    Stage stage = Stage::waiting;
    // Nonzero: it is the job its repository's stall lets through
    // (StallCheck::probe), until its end is told. Set and told by its own
    // coroutine: its end, however it comes, tells it before the lane's next
    // job looks at the stall.
    std::uint64_t probe = 0;
    virtual std::size_t callers() const = 0;

    // Its turn came: starts the work on its runtime. Without the lock.
    virtual void launch() = 0;
    // It will never run (its runtime dropped a job unrun): every caller hears
    // that the task ended without a result. Without the lock.
    virtual void abandon() = 0;

private:
    ViewJobKey key_;
    std::type_index type_;
    platform::async::Runtime* runtime_;
};

// Under lanes_mutex(): the flight of `key`'s lane a new caller joins (the
// running one or a waiting one with an equal identity and result type, while
// it still has a caller), or null.
std::shared_ptr<ViewFlight> joinable_flight(const ViewJobKey& key, std::type_index type,
                                            const platform::async::Runtime& runtime);
// Under lanes_mutex(): puts a flight into its lane; true when its turn is
// now, and the caller launches it once the lock is released.
bool enter_lane(std::shared_ptr<ViewFlight> flight);
// Under lanes_mutex(): a waiting flight whose last caller left goes.
void withdraw(const ViewFlight& flight);
// Under lanes_mutex(): the running flight's work ended; the flight whose turn
// it is now, to launch once the lock is released, or null.
std::shared_ptr<ViewFlight> leave_lane(ViewFlight& flight);
// The text `flight` is answered with at once, its repository's stall
// standing; none when it is to run, as the one let through when its `probe`
// is set now. The fingerprint is made on the pool only while a stall is
// recorded.
platform::async::Task<std::optional<std::string>> stall_answer_of(std::shared_ptr<ViewFlight> flight);
// Under lanes_mutex(): the running flight will never run, nor will the ones
// waiting behind it: they are given back, to abandon once the lock is released.
std::vector<std::shared_ptr<ViewFlight>> close_lane(ViewFlight& flight);
#ifdef TOVALO_TEST_SEAMS
// A flight of `repository`'s lane ran its work to its end (no stall
// answered it, nothing cancelled it).
void count_worked_job(const std::string& repository);
#endif

template <class T>
class Flight final : public ViewFlight {
public:
    using Outcome = ViewJobOutcome<T>;
    using Callers = std::vector<std::pair<std::uint64_t, platform::async::OneshotSender<Outcome>>>;
    static_assert(std::is_copy_constructible_v<T>, "a joined job's callers each get a copy of its result");

    Flight(ViewJobKey key, platform::async::Runtime& runtime, platform::async::Task<T> work)
        : ViewFlight(std::move(key), typeid(T), runtime), work_(std::move(work)) {}

    std::size_t callers() const override { return callers_.size(); }

    // Under lanes_mutex().
    std::uint64_t add(platform::async::OneshotSender<Outcome> sender) {
        callers_.emplace_back(++last_caller_, std::move(sender));
        return last_caller_;
    }

    // Without the lock. The last caller gone cancels a running flight and
    // takes a waiting one out of its lane.
    void leave(std::uint64_t caller) {
        Callers gone;
        platform::async::TaskHandle<> cancelled;
        {
            std::lock_guard lock(lanes_mutex());
            for (auto it = callers_.begin(); it != callers_.end(); ++it)
                if (it->first == caller) {
                    gone.push_back(std::move(*it));
                    callers_.erase(it);
                    break;
                }
            if (gone.empty() || !callers_.empty()) return;
            if (stage == Stage::running) {
                stopped_ = true;
                cancelled = handle_;
            }
            if (stage == Stage::waiting) withdraw(*this);
        }
        cancelled.abort();
    }

    void launch() override {
        auto self = std::static_pointer_cast<Flight>(shared_from_this());
        auto handle = platform::async::spawn_with_handle(runtime(), fly(Landing(self)));
        bool stopped = false;
        {
            std::lock_guard lock(lanes_mutex());
            handle_ = handle;
            stopped = stopped_;
        }
        // Its last caller left before the handle was known.
        if (stopped) handle.abort();
    }

    void abandon() override {
        Callers callers;
        {
            std::lock_guard lock(lanes_mutex());
            stage = Stage::done;
            callers.swap(callers_);
        }
        // Dropped unsent: each receiver hears Closed.
    }

private:
    // The flight's end, held by its coroutine's frame, so that it comes
    // whether the work ended, was cancelled, or was never begun: the callers
    // get the outcome, if there is one, and the lane goes on. A frame its
    // runtime dropped (shut down first) closes the lane instead: nothing after
    // it can run there either.
    class Landing {
    public:
        explicit Landing(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
        Landing(Landing&& other) noexcept : flight_(std::move(other.flight_)) {}
        Landing& operator=(Landing&&) = delete;
        ~Landing() {
            if (!flight_) return;
            // Told before its callers hear and the next job looks: a caller
            // that asks again finds the stall as this job left it.
            if (const auto probe = std::exchange(flight_->probe, 0))
                end_stall_probe(flight_->key().repository, probe, flight_->outcome_.has_value());
            Callers callers;
            std::shared_ptr<ViewFlight> next;
            std::vector<std::shared_ptr<ViewFlight>> closed;
            {
                std::lock_guard lock(lanes_mutex());
                flight_->stage = Stage::done;
                callers.swap(flight_->callers_);
                if (flight_->outcome_ || flight_->stopped_) next = leave_lane(*flight_);
                else closed = close_lane(*flight_);
                flight_->handle_ = {};
            }
            if (flight_->outcome_)
                for (std::size_t i = 0; i < callers.size(); ++i) {
                    if (i + 1 < callers.size()) callers[i].second.send(*flight_->outcome_);
                    else callers[i].second.send(std::move(*flight_->outcome_));
                }
            callers.clear();
            for (auto& flight : closed) flight->abandon();
            if (next) next->launch();
        }
        Flight& flight() const { return *flight_; }

    private:
        std::shared_ptr<Flight> flight_;
    };

    static platform::async::Task<void> fly(Landing landing) {
        Flight& flight = landing.flight();
        try {
            if (auto stall = co_await stall_answer_of(flight.shared_from_this())) {
                flight.outcome_.emplace(std::unexpected(std::move(*stall)));
                co_return;
            }
            auto work = std::move(flight.work_);
            flight.outcome_.emplace(co_await std::move(*work));
#ifdef TOVALO_TEST_SEAMS
            count_worked_job(flight.key().repository);
#endif
        } catch (const std::exception& e) {
            if (platform::async::is_cancellation(e)) throw;
            flight.outcome_.emplace(std::unexpected(std::string(e.what())));
        } catch (...) {
            flight.outcome_.emplace(std::unexpected(std::string("the task stopped on an unknown fault")));
        }
    }

    std::optional<platform::async::Task<T>> work_;
    // Set by its coroutine alone, read by its Landing after it.
    std::optional<Outcome> outcome_;
    // Under lanes_mutex().
    Callers callers_;
    std::uint64_t last_caller_ = 0;
    platform::async::TaskHandle<> handle_;
    bool stopped_ = false;
};

} // namespace detail

// One caller's share of a job's result to come; dropping it unreceived takes
// the caller out of the job, and the last one out cancels it.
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
    // True while the job still waits for its turn in its lane.
    bool waiting() const {
        std::lock_guard lock(detail::lanes_mutex());
        return flight_->stage == detail::ViewFlight::Stage::waiting;
    }

private:
    platform::async::OneshotReceiver<ViewJobOutcome<T>> receiver_;
    std::shared_ptr<detail::Flight<T>> flight_;
    std::uint64_t caller_;
};

// `work` is a coroutine not yet begun (a call of a coroutine function whose
// parameters it owns: no lambda's captures), run in its lane on the runtime
// of the worker that calls (the global one on any other thread); joined, it
// is dropped unrun. Its blocking steps go to that runtime's pool
// (platform::async::spawn_blocking) and never wait on a child; its git runs
// are awaited with utils::git::run_view.
template <class T>
ViewJob<T> start_view_job(ViewJobKey key, platform::async::Task<T> work) {
    auto& runtime = platform::async::Runtime::or_global(nullptr);
    auto [sender, receiver] = platform::async::oneshot<ViewJobOutcome<T>>();
    std::shared_ptr<detail::Flight<T>> flight;
    std::uint64_t caller = 0;
    bool turn = false;
    {
        std::lock_guard lock(detail::lanes_mutex());
        if (auto running = detail::joinable_flight(key, typeid(T), runtime))
            flight = std::static_pointer_cast<detail::Flight<T>>(std::move(running));
        else {
            flight = std::make_shared<detail::Flight<T>>(std::move(key), runtime, std::move(work));
            turn = detail::enter_lane(flight);
        }
        caller = flight->add(std::move(sender));
    }
    if (turn) flight->launch();
    return ViewJob<T>(std::move(receiver), std::move(flight), caller);
}

// How long a caller waits for its job's turn, and its answer when the turn
// did not come by then.
struct ViewTurnLimit {
    platform::async::Duration limit;
    std::string text;
};

// A cancelled await drops the job, and so leaves it. With `turn`, a job whose
// turn has not come within its limit is left (the last caller out withdraws
// it) and the caller answered with its text; one running by then is awaited
// to its end, which its own runs' limits bound. `held` is put down for the
// wait and taken up again before the caller goes on.
template <class T>
platform::async::Task<ViewJobOutcome<T>> finish_view_job(ViewJob<T> job,
                                                         std::shared_ptr<platform::async::HeldForWork> held = nullptr,
                                                         std::optional<ViewTurnLimit> turn = std::nullopt) {
    if (held) held->put_down();
    std::optional<std::expected<ViewJobOutcome<T>, platform::async::Closed>> got;
    if (turn) {
        auto within = co_await platform::async::timeout(turn->limit, job.receiver().receive());
        if (within) got.emplace(std::move(*within));
        else if (job.waiting()) {
            // Out of the lane before the permit is asked for again.
            { auto gone = std::move(job); }
            if (held) co_await held->take_up();
            co_return std::unexpected(std::move(turn->text));
        }
    }
    if (!got) got.emplace(co_await job.receiver().receive());
    if (held) co_await held->take_up();
    if (!*got) co_return std::unexpected(std::string("the task ended without a result"));
    co_return std::move(**got);
}

// A job started and awaited at once.
template <class T>
platform::async::Task<ViewJobOutcome<T>> run_view_job(ViewJobKey key, platform::async::Task<T> work,
                                                      std::shared_ptr<platform::async::HeldForWork> held = nullptr,
                                                      std::optional<ViewTurnLimit> turn = std::nullopt) {
    return finish_view_job(start_view_job(std::move(key), std::move(work)), std::move(held), std::move(turn));
}

#ifdef TOVALO_TEST_SEAMS
// Test builds only: the jobs of every lane that wait their turn now, the jobs
// running now, and the callers of every job in a lane (running or waiting);
// and the jobs of `repository`'s lane whose work ran to its end in this
// process (a job answered at once with a stall's text, or cancelled, left
// out), so that a test tells a job that ran from one the stall answered.
std::size_t waiting_view_jobs_for_tests();
std::size_t running_view_jobs_for_tests();
std::size_t view_job_callers_for_tests();
std::size_t worked_view_jobs_for_tests(const std::string& repository);
#endif

} // namespace tovalo::utils::git
