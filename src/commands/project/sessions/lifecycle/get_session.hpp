// Loading one session for the interface and the remote API: the stored
// session with its chat settings reconciled, or none for an unknown id. A
// failed reconciliation does not fail the load.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::lifecycle {

// When reconciliation fails, the failure is logged and the session read
// first is answered; a session that still needed reconciliation then goes
// out without model and effort, since they are not known to be valid.
platform::async::Task<Result<std::optional<runtime::Session>>> get_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

} // namespace tovalo::commands::project::sessions::lifecycle
