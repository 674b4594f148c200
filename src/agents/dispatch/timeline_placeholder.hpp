// Stands in for the two timeline reads of the agent dispatch that are not
// built yet, the window around an anchor and the read of a command's output
// from the agent's own history: both answer NOT_IMPLEMENTED.
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>

namespace tovalo::agents::dispatch::timeline {

inline constexpr std::string_view kAnchoredWindowsUnavailable = "Anchored timeline windows are not available yet.";
inline constexpr std::string_view kProtocolCommandOutputUnavailable =
    "Reading command output from the agent's history is not available yet.";

inline AppError anchored_windows_unavailable() {
    return AppError::not_implemented(std::string(kAnchoredWindowsUnavailable));
}
inline AppError protocol_command_output_unavailable() {
    return AppError::not_implemented(std::string(kProtocolCommandOutputUnavailable));
}

} // namespace tovalo::agents::dispatch::timeline
