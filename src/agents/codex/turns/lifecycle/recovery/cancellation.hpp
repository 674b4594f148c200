// How errors met while cancelling a run or pausing its goal are to be taken,
// and the check that a run was not aborted.
#pragma once

#include "error/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation {

enum class CancellationErrorClass {
    Ignorable,  // nothing to cancel or pause, or the program is shutting down
    Transient,  // the connection or the load of the app-server: a later attempt may succeed
    Refused,
};

CancellationErrorClass classify_goal_pause_error(const AppError& error);
// `lower_text` is the error's display text in lower case.
CancellationErrorClass classify_cancellation_request_error(const AppError& error, std::string_view lower_text);

inline constexpr std::string_view kCodexRunAbortedMessage = "Codex app-server chat run was aborted.";
std::expected<void, std::string> ensure_codex_app_server_run_not_aborted(std::string_view run_id);

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation
