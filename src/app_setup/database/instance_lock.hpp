// One program per data folder. The single-instance name on the session bus
// hands a second launch over to the running program, but only on that bus: a
// program started from another login or a remote shell would open the same
// database and drain the same outboxes. So the program holds an exclusive
// lock (flock) on "instance.lock" in its data folder from before it creates
// or opens the database until the process ends; a second program finds it taken and
// refuses to start. The lock file names the holder's process id, and a
// holder that is leaving for certain (restarting, or exiting after a
// termination signal or a saved page) marks it so: a program started
// meanwhile waits for it to let go instead of refusing.
//
// Blocking; the database start runs it on the blocking pool.
#pragma once

#include "error/app_error.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace tovalo::app_setup::database {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";
// How long a start waits for a leaving holder to end: far beyond the page's
// save and the services' stop that the holder may still wait for.
inline constexpr std::chrono::seconds kLeavingHandOverLimit{30};

// Takes the lock of `data_dir` (which must exist) for the rest of the
// process. Taken once per folder and process: a second call for a folder this
// process already holds succeeds at once. Held by another process: an
// initialization error that names the folder and the holder; when the holder
// is leaving, waits for it up to kLeavingHandOverLimit first; a holder that
// has not yet written its process id is given a moment to. A lock file
// that is a link, not a regular file or has more than one name is refused.
// On a file system that cannot lock at all the start goes on with a warning
// that a second program is not kept out.
Result<void> hold_data_folder_lock(const std::filesystem::path& data_dir);

// Whether this process holds the lock of `data_dir` itself: false before it
// was taken, and on a file system that could not lock, where a second program
// is not kept out.
bool holds_data_folder_lock(const std::filesystem::path& data_dir);

#ifdef TOVALO_TEST_SEAMS
// Every later lock attempt fails with `error` as flock would (0: flock
// itself again); answers the one replaced.
int fail_data_folder_locks_for_tests(int error);
#endif

// Marks every lock this process holds as given up by a program that is
// leaving for certain; the locks stay held until the process ends.
void mark_data_folder_locks_leaving();

} // namespace tovalo::app_setup::database
