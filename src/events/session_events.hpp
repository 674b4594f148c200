// Session events: tell every window, then (through "device-link-event") the
// relay, that sessions were created, updated or deleted, or that a session's
// task history moved on. The relay copy of a session event goes out only after
// its window event did.
#pragma once

#include "error/app_error.hpp"
#include "models/task_history.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::events {

// Failure texts: "serialization failed: {}", "local emit failed: {}", "relay emit failed: {}".
using EmitResult = std::expected<void, std::string>;

EmitResult emit_session_created(platform::shell::AppHandle& app, const runtime::Session& session);
EmitResult emit_session_updated_from_model(platform::shell::AppHandle& app, const runtime::Session& session);
// Only the id and the two directories of the session as it was are sent.
EmitResult emit_session_deleted(platform::shell::AppHandle& app, const runtime::Session& session);

// Never fails: each emission is tried and a failure is written to standard error.
void emit_history_state_changed(platform::shell::AppHandle& app, std::string_view session_id, std::string_view kind,
                                const models::TaskHistoryState& state);
// The same for a state already converted; a failed conversion is sent as {}.
void emit_history_state_changed_value(platform::shell::AppHandle& app, std::string_view session_id,
                                      std::string_view kind, const Result<nlohmann::json>& state);

} // namespace tovalo::events
