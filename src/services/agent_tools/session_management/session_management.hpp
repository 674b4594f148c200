// The agent tool "manage_sessions": create, rename, duplicate or delete a
// session through the session commands, with the checks that keep an agent
// from deleting its own session or one with a running turn. Every outcome is a
// reply envelope; a success carries the session concerned as one JSON line.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::session_management {

inline constexpr std::string_view kToolName = "manage_sessions";
inline constexpr std::string_view kCannotDeleteItself = "The calling session cannot delete itself.";
inline constexpr std::string_view kActiveRun =
    "This session has an active run. Wait for it to finish before deleting the session.";

namespace request {

// The workspace of a new session: both directories, absolute.
struct Workspace {
    std::string project_directory;
    std::string project_root_directory;
    bool operator==(const Workspace&) const = default;
};

struct Create {
    std::string name;
    std::optional<runtime::ChatAgent> agent;
    std::optional<Workspace> workspace;
    bool operator==(const Create&) const = default;
};
struct Rename {
    std::string target_session_id;
    std::string name;
    bool operator==(const Rename&) const = default;
};
struct Duplicate {
    std::string target_session_id;
    std::optional<std::string> name;
    bool operator==(const Duplicate&) const = default;
};
struct Delete {
    std::string target_session_id;
    bool operator==(const Delete&) const = default;
};

using SessionManagementRequest = std::variant<Create, Rename, Duplicate, Delete>;

// Every kept string trimmed and not blank; decoding failures are
// "Invalid session management request: {}" naming the member or action at fault.
std::expected<SessionManagementRequest, std::string> parse(const nlohmann::json& arguments);

// Trims `value` in place; "{name} must not be blank." when nothing is left.
std::expected<void, std::string> clean_string(std::string& value, std::string_view name);

// The calling session's agent and workspace unless the call names its own.
runtime::CreateSessionRequest creation_request(const runtime::Session& caller, std::string name,
                                               std::optional<runtime::ChatAgent> agent,
                                               std::optional<Workspace> workspace);

} // namespace request

nlohmann::json tool_spec();

// INVALID_ARGUMENT_ERROR for the caller's own session (compared by base id,
// first) or a session with an active run in itself or an alias.
Result<void> validate_deletion(std::string_view target_session_id, std::string_view calling_session_id,
                               std::span<const std::string> active_run_session_ids);

// "{verb} Tovalo session\n" and {"agent", "name", "projectDirectory",
// "projectRootDirectory", "sessionId"} compact.
std::string session_receipt(std::string_view verb, const runtime::Session& session);

platform::async::Task<Result<std::string>> run_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string calling_session_id,
                                                       request::SessionManagementRequest request);

// Always a reply envelope. `routing` outlives the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

} // namespace tovalo::services::agent_tools::session_management
