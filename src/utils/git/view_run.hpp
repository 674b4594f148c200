// One git run of a view, awaited on the runtime: the child's pipes and its
// exit are read there (platform::process::output), so that no thread waits
// on a git that stalls. For source files only: it pulls in the runtime.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace tovalo::utils::git {

// Runs `command` (a view_command) to its end, standard output and standard
// error read together, `input` written to its standard input when given.
// Past `limit`, or once the awaiting coroutine is cancelled (its caller
// gone), the child's process group is killed and reaped; past `limit` the
// run fails with "{program} timed out after {} seconds", and that is the
// stall recorded for `repository`'s lane (utils/git/stalls.hpp), when the run
// is of one and `limit` is its run limit rather than a caller's deadline.
platform::async::Task<Result<platform::process::Output>> run_view(std::optional<std::string> repository,
                                                                  platform::process::Command command,
                                                                  platform::process::Duration limit,
                                                                  std::optional<std::string> input = std::nullopt);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: what the runs of run_view have held since a
// ViewRunCountForTests was made. Each run holds at most one git child, from
// its start until it returns (the child reaped by then).
struct ViewRunCounts {
    std::size_t begun = 0;
    std::size_t under_way = 0;
    std::size_t most_at_once = 0;
};

// While alive, counts the runs of run_view, so that a test counts the git
// children the views hold (a phone's admissions and a chat load's reads
// among them), rather than every git of the process or the blocking pool's
// threads. One at a time.
class ViewRunCountForTests {
public:
    ViewRunCountForTests();
    ViewRunCountForTests(const ViewRunCountForTests&) = delete;
    ViewRunCountForTests& operator=(const ViewRunCountForTests&) = delete;

    ViewRunCounts now() const;
};
#endif

} // namespace tovalo::utils::git
