// The read side of the session commands: every session as a summary, and the
// sessions of one project directory, most recently updated first. Rows that
// cannot be read are logged and left out.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::db_utils {
class SessionRepository;
}

namespace tovalo::commands::project::sessions::queries {

platform::async::Task<Result<std::vector<runtime::SessionSummary>>> get_all_session_summaries(
    std::shared_ptr<db_utils::SessionRepository> sessions);

// VALIDATION_ERROR "projectDirectory is required" for a blank directory;
// otherwise the sessions of its identity form.
platform::async::Task<Result<std::vector<runtime::Session>>> get_sessions_for_project(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string project_directory);

// `normalized_directory` is already in identity form: a POSIX directory
// selects by its project hash, a Windows-form one by comparing directories.
platform::async::Task<Result<std::vector<runtime::Session>>> load_sessions_for_project(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string normalized_directory);

} // namespace tovalo::commands::project::sessions::queries
