// The start-up order of the command output store: recovery of every
// journalled append, then removal of orphaned artefact files. The sweep takes
// no artefact lock: it works from a snapshot of the catalog's paths and
// leaves every file younger than the grace period, among them files created
// after that snapshot.
#pragma once

#include <chrono>
#include <filesystem>

namespace tovalo::agents::codex::command_output::lifecycle {

inline constexpr std::chrono::seconds kOrphanGracePeriod{3600};

// The entry's own modification time (a link is not followed) lies at least
// the grace period (whole seconds) before `now`; false when it cannot be read
// or lies in the future.
bool is_older_than_grace_period(const std::filesystem::path& entry, std::chrono::system_clock::time_point now);

} // namespace tovalo::agents::codex::command_output::lifecycle
