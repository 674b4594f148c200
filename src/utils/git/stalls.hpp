// The repositories whose git run reached its limit. A git that stalls (a FIFO
// its settings include, a file system that stopped answering) stalls again
// on every run until something it reads changes, and each run would hold its
// repository's lane for a whole limit; so a run that reached its limit is
// remembered with the stat data of what Git reads before it looks at any
// file (the Git folder's entries, its settings, the work tree's top ignore
// and attributes files, the user's settings files), and every later job of
// the repository's lane is answered at once with the run's text while that
// stat data stays the same.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tovalo::utils::git {

// True when a run of `repository`'s lane reached its limit and nothing since
// told that it need not stall again. Never blocks.
bool stall_recorded(const std::string& repository);

// The clock the kernel stamps a file's changes with, read when a run starts.
timespec stall_clock_now();

// Remembers that a run of `repository`'s lane, begun at `run_started`
// (stall_clock_now()), reached its limit, failing with `text`; nothing when
// what the fingerprint covers changed since the run began. Blocking: it
// makes the fingerprint.
void record_stall(const std::string& repository, std::string text, const timespec& run_started);

// The text of `repository`'s recorded stall while its fingerprint is the one
// recorded; none (and the record gone) once it changed. Blocking.
std::optional<std::string> standing_stall(const std::string& repository);

} // namespace tovalo::utils::git
