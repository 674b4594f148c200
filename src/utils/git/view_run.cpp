/*
 * Runs one child process under a time limit and turns a passed limit into an I/O error, whose text
 * is also recorded as a stall when a repository was given. Test builds add a tally for the whole
 * process, behind its own mutex: a scope object in the run's frame enters and leaves it, and a
 * test reads it against a mark set beforehand.
 */
#include "utils/git/view_run.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/async_child.hpp"
#include "platform/process/child.hpp"
#include "utils/git/stalls.hpp"

#include <fmt/format.h>

#ifdef TOVALO_TEST_SEAMS
#include <algorithm>
#include <mutex>
#endif

namespace tovalo::utils::git {

namespace process = platform::process;

#ifdef TOVALO_TEST_SEAMS
namespace {

struct Counted {
    std::mutex mutex;
    // Every run's; `begun_before` those of before the live counter was made.
    std::size_t begun = 0;
    std::size_t begun_before = 0;
    std::size_t under_way = 0;
    std::size_t most_at_once = 0;
};

// Never freed, so that a run's frame destroyed while the process exits still finds a live mutex.
Counted& counted_runs() {
    static auto* const counted = new Counted();
    return *counted;
}

// Held by a run's frame from before its child starts until the run returns,
// however it ends (its limit, its caller's cancellation).
class CountedRun {
public:
    CountedRun() {
        auto& counted = counted_runs();
        std::lock_guard lock(counted.mutex);
        ++counted.begun;
        // The peak is raised under the same lock as the count: with two under way and a peak of 2,
        // a third run makes both 3.
        counted.most_at_once = std::max(counted.most_at_once, ++counted.under_way);
    }
    ~CountedRun() {
        auto& counted = counted_runs();
        std::lock_guard lock(counted.mutex);
        --counted.under_way;
    }
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;
};

} // namespace

ViewRunCountForTests::ViewRunCountForTests() {
    auto& counted = counted_runs();
    std::lock_guard lock(counted.mutex);
    // A mark rather than a reset: with 7 begun here and 9 later, now() tells 2. Runs already under
    // way stay counted, so the peak starts from them.
    counted.begun_before = counted.begun;
    counted.most_at_once = counted.under_way;
}

ViewRunCounts ViewRunCountForTests::now() const {
    auto& counted = counted_runs();
    std::lock_guard lock(counted.mutex);
    return {counted.begun - counted.begun_before, counted.under_way, counted.most_at_once};
}
#endif

platform::async::Task<Result<process::Output>> run_view(std::optional<std::string> repository,
                                                        process::Command command, process::Duration limit,
                                                        std::optional<std::string> input) {
#ifdef TOVALO_TEST_SEAMS
    const CountedRun counted;
#endif
    // Read before the command is moved into the run, since the timeout text needs it afterwards.
    const std::string program = command.program().string();
    const auto started = stall_clock_now();
    auto ran = co_await platform::async::timeout(limit, process::output(std::move(command), std::move(input)));
    // A run that ended within the limit comes back as it is, its own error included; only a passed
    // limit goes on to record a stall.
    if (ran) co_return std::move(*ran);
    auto text = fmt::format("{} timed out after {}", program, process::describe_seconds(limit));
    // Awaited, so that the stall stands before the caller sees the error. The lambda copies the
    // text because the error below still needs it.
    if (repository)
        co_await platform::async::spawn_blocking(
            [repository = std::move(*repository), text, started] { record_stall(repository, text, started); });
    co_return Err(AppError::io_error(std::move(text)));
}

} // namespace tovalo::utils::git
