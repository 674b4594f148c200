// The two registry steps the agent dispatch takes while it stops a run: mark
// the run aborted while it is the session's active run, and settle the run's
// record once the agent turn has been stopped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::chat::entrypoints::abort {

// True (and marked) when the session's active run is `run_id`.
bool mark_run_aborted_if_active(std::string_view session_id, std::string_view run_id);

// On the session's own run an error outcome comes back unchanged and a flag
// refreshes the run's activity; for another run or none, true.
std::expected<bool, std::string> finish_aborted_active_turn(std::string_view session_id, std::string_view run_id,
                                                            std::expected<bool, std::string> outcome);

} // namespace tovalo::chat::entrypoints::abort
