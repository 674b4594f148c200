/*
 * Queues the runs of Git views so that within one runtime a repository has one running flight at a
 * time. enter_lane gives a flight the lane's running place or puts it in line, and leave_lane
 * passes that place to the next in line, while joinable_flight finds a flight that an equal
 * request can share. The lanes live in one process-wide map, and the functions that change or
 * search it take no lock themselves: their caller must hold lanes_mutex().
 */
#include "utils/git/view_jobs.hpp"

#include "utils/git/stalls.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>

namespace tovalo::utils::git {

namespace {

// A lane is of one runtime: a job runs on the runtime that asked. Every kind
// of view shares the repository's one lane, so that one stalled repository
// holds one git child whatever is asked of it.
struct LaneKey {
    // Compared by address, so two runtimes asking for the same repository get two lanes.
    const platform::async::Runtime* runtime;
    std::string repository;
    bool operator<(const LaneKey& other) const {
        return std::tie(runtime, repository) < std::tie(other.runtime, other.repository);
    }
};

// A lane stays in the map only while `running` is set; flights wait only behind a running one.
struct Lane {
    std::shared_ptr<detail::ViewFlight> running;
    std::deque<std::shared_ptr<detail::ViewFlight>> waiting;
};

// Never destroyed: the global runtime's threads may still end a job
// while the process exits.
std::map<LaneKey, Lane>& lanes() {
    static auto* const all = new std::map<LaneKey, Lane>();
    return *all;
}

LaneKey lane_of(const ViewJobKey& key, const platform::async::Runtime& runtime) {
    return LaneKey{&runtime, key.repository};
}

LaneKey lane_of(const detail::ViewFlight& flight) { return lane_of(flight.key(), flight.runtime()); }

// A key without an identity is never shared, and neither is a flight that is done or that has no
// callers left.
bool joins(const detail::ViewFlight& flight, const ViewJobKey& key, std::type_index type) {
    return key.identity && flight.key().identity && flight.type() == type && flight.callers() > 0 &&
           flight.stage != detail::ViewFlight::Stage::done && *flight.key().identity == *key.identity;
}

} // namespace

namespace detail {

std::mutex& lanes_mutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<ViewFlight> joinable_flight(const ViewJobKey& key, std::type_index type,
                                            const platform::async::Runtime& runtime) {
    if (!key.identity) return nullptr;
    const auto found = lanes().find(lane_of(key, runtime));
    if (found == lanes().end()) return nullptr;
    Lane& lane = found->second;
    if (lane.running && joins(*lane.running, key, type)) return lane.running;
    for (const auto& waiting : lane.waiting)
        if (joins(*waiting, key, type)) return waiting;
    return nullptr;
}

// True means the flight holds the lane now; false means it waits until some leave_lane returns it.
bool enter_lane(std::shared_ptr<ViewFlight> flight) {
    Lane& lane = lanes()[lane_of(*flight)];
    if (lane.running) {
        lane.waiting.push_back(std::move(flight));
        return false;
    }
    // Set before the move below, which empties `flight`.
    flight->stage = ViewFlight::Stage::running;
    lane.running = std::move(flight);
    return true;
}

// Drops a waiting flight only; a running one keeps its place until leave_lane or close_lane.
void withdraw(const ViewFlight& flight) {
    const auto found = lanes().find(lane_of(flight));
    if (found == lanes().end()) return;
    std::erase_if(found->second.waiting, [&](const auto& waiting) { return waiting.get() == &flight; });
}

// With A running and B, C waiting, A's leaving makes B running and returns it for the caller to
// start, with C still in line.
std::shared_ptr<ViewFlight> leave_lane(ViewFlight& flight) {
    const auto found = lanes().find(lane_of(flight));
    if (found == lanes().end()) return nullptr;
    Lane& lane = found->second;
    if (lane.running.get() == &flight) lane.running.reset();
    // Another flight holds the place, as when this one's lane was closed and a new one has formed
    // under the same key: leave it alone.
    if (lane.running) return nullptr;
    if (lane.waiting.empty()) {
        lanes().erase(found);
        return nullptr;
    }
    lane.running = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.running->stage = ViewFlight::Stage::running;
    return lane.running;
}

// Holding the flight by value keeps the `repository` reference valid across the suspension.
platform::async::Task<std::optional<std::string>> stall_answer_of(std::shared_ptr<ViewFlight> flight) {
    const std::string& repository = flight->key().repository;
    // Without a recorded stall no pool job is spent.
    if (!stall_recorded(repository)) co_return std::nullopt;
    // The pool's step owns what it uses: a cancelled flight leaves it to end
    // on its own, and does not come back here to take a turn.
    if (!co_await platform::async::spawn_blocking([repository] { return stall_stands(repository); }))
        co_return std::nullopt;
    auto check = take_stall_turn(repository);
    flight->probe = check.probe;
    co_return std::move(check.text);
}

// Returns the flight first, then its waiters in order, and removes the lane, so the next
// enter_lane for that key starts afresh.
std::vector<std::shared_ptr<ViewFlight>> close_lane(ViewFlight& flight) {
    std::vector<std::shared_ptr<ViewFlight>> closed{flight.shared_from_this()};
    const auto found = lanes().find(lane_of(flight));
    if (found == lanes().end()) return closed;
    Lane& lane = found->second;
    if (lane.running.get() != &flight) return closed;
    // Copied before the erase, which destroys the queue and its references.
    closed.insert(closed.end(), lane.waiting.begin(), lane.waiting.end());
    lanes().erase(found);
    return closed;
}

} // namespace detail

#ifdef TOVALO_TEST_SEAMS
namespace {
// Under lanes_mutex().
std::map<std::string, std::size_t>& worked_jobs() {
    static auto* const worked = new std::map<std::string, std::size_t>();
    return *worked;
}
} // namespace

// Locks the mutex itself, so it must not be called with lanes_mutex() held.
void detail::count_worked_job(const std::string& repository) {
    std::lock_guard lock(detail::lanes_mutex());
    ++worked_jobs()[repository];
}

std::size_t worked_view_jobs_for_tests(const std::string& repository) {
    std::lock_guard lock(detail::lanes_mutex());
    const auto found = worked_jobs().find(repository);
    return found == worked_jobs().end() ? 0 : found->second;
}

std::size_t waiting_view_jobs_for_tests() {
    std::lock_guard lock(detail::lanes_mutex());
    std::size_t waiting = 0;
    for (const auto& [key, lane] : lanes()) waiting += lane.waiting.size();
    return waiting;
}

std::size_t running_view_jobs_for_tests() {
    std::lock_guard lock(detail::lanes_mutex());
    std::size_t running = 0;
    for (const auto& [key, lane] : lanes()) running += lane.running ? 1 : 0;
    return running;
}

// A running flight shared by two callers and two waiting ones with one each count as 4.
std::size_t view_job_callers_for_tests() {
    std::lock_guard lock(detail::lanes_mutex());
    std::size_t callers = 0;
    for (const auto& [key, lane] : lanes()) {
        if (lane.running) callers += lane.running->callers();
        for (const auto& waiting : lane.waiting) callers += waiting->callers();
    }
    return callers;
}
#endif

} // namespace tovalo::utils::git
