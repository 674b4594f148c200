// Taking a joined message back from a session's live Claude run before the
// run's turn delivers it.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <string>

namespace tovalo::agents::claude::run {

enum class TakeBackOutcome : std::uint8_t {
    NotApplicable,  // no live run whose message id is the turn id, or its steering queue is closed
    Withdrawn,      // the run answered true
    NotPending,     // the run answered false
    Unconfirmed,    // an error text, or the run ended without answering
};

// Applies only when the session's live run has `turn_id` as its Claude message
// id; waits for the run's answer without a limit of its own (the run answers
// or ends).
platform::async::Task<TakeBackOutcome> take_back(std::string app_session_id, std::string turn_id,
                                                 std::string operation_id);

} // namespace tovalo::agents::claude::run
