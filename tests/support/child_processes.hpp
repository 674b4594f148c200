// Checks that a test leaves no child process behind: a child script writes its
// process id (or that of a descendant) to a file, and the test then asks
// whether that process is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace tovalo::testing {

// The process id a child wrote to `file` (decimal, optionally followed by a
// newline), once the file holds one; nothing after `bound`.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds bound);

// True when no process with this id exists any more (kill(pid, 0) fails with
// ESRCH), waiting at most `bound` for that. A zombie still counts as present:
// a child its parent never reaped is left behind.
bool process_gone(pid_t pid, std::chrono::milliseconds bound = std::chrono::milliseconds(0));

// True when the process no longer runs: gone, or ended and waiting for its
// parent to reap it. For descendants of a child, which once orphaned belong to
// whatever reaps orphans here, not to the test.
bool process_ended(pid_t pid, std::chrono::milliseconds bound = std::chrono::milliseconds(0));

} // namespace tovalo::testing
