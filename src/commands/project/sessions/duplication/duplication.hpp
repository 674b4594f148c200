// Duplicating a session: a new session with the source's settings and an
// empty conversation, under the given name or "{source name} (Copy)". Until
// it is built, the placeholder beside this answers NOT_IMPLEMENTED "Session
// duplication is not available yet."; tests install a scripted one.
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

// The new session; NOT_FOUND_ERROR "Session not found: {}" for an unknown source.
platform::async::Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string source_session_id,
                                                                          std::optional<std::string> name);

// Null puts the placeholder back; answers the one replaced.
std::shared_ptr<SessionDuplication> install_session_duplication(std::shared_ptr<SessionDuplication> duplication);

} // namespace tovalo::commands::project::sessions::duplication
