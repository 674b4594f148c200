// Duplicating a session: a new session with the source's workspace, task and
// chat settings and an empty conversation, under the given name or "{source
// name} (Copy)". The program's duplication answers unless a test installs a
// scripted one.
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

namespace tovalo::commands::project::sessions::duplication {

class SessionDuplication {
public:
    virtual ~SessionDuplication();
    virtual platform::async::Task<Result<runtime::Session>> duplicate_session_command(
        std::shared_ptr<platform::shell::AppHandle> app, std::string source_session_id,
        std::optional<std::string> name) = 0;
};

// The source's chat settings are reconciled first (an unknown source fails
// there); a source without a model pair is VALIDATION_ERROR "New sessions
// require a chat model and reasoning effort" and nothing is written. After
// the insert a Claude copy is bound to a fresh conversation and
// "session-created" is emitted; a failure of either leaves the row.
platform::async::Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string source_session_id,
                                                                          std::optional<std::string> name);

// Null puts the program's duplication back; answers the one replaced.
std::shared_ptr<SessionDuplication> install_session_duplication(std::shared_ptr<SessionDuplication> duplication);

} // namespace tovalo::commands::project::sessions::duplication
