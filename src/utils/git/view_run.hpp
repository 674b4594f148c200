// One git run of a view, awaited on the runtime: the child's pipes and its
// exit are read there (platform::process::output), so that no thread waits
// on a git that stalls. For source files only: it pulls in the runtime.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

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

} // namespace tovalo::utils::git
