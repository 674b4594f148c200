// The approval request shown for a Claude host "permission" event: what the
// tool wants, and which agent of the run asks.
#pragma once

#include "chat/approvals/models.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::claude::permissions {

// Who asked: the lead, a subagent whose name was not found, or a named one.
struct PermissionRequester {
    enum class Kind : std::uint8_t { Lead, UnnamedSubagent, NamedSubagent };
    Kind kind = Kind::Lead;
    std::string name;  // only for a named subagent

    static PermissionRequester lead() { return {}; }
    static PermissionRequester unnamed_subagent() { return {Kind::UnnamedSubagent, {}}; }
    static PermissionRequester named(std::string name) { return {Kind::NamedSubagent, std::move(name)}; }
};

// The reason the approval row shows: the tool's own text, preceded for a
// subagent by the line that names it.
std::string permission_reason(const nlohmann::json& event, const PermissionRequester& requester);

// EXTERNAL_SERVICE_ERROR "Claude permission has no request ID." or "... no
// tool ID." when those members are not texts.
Result<chat::approvals::models::ChatApprovalRequest> permission_request(const nlohmann::json& event,
                                                                        const PermissionRequester& requester,
                                                                        const std::string& run_id,
                                                                        const std::string& native_session_id,
                                                                        const std::optional<std::string>& cwd,
                                                                        std::int64_t now_ms);

} // namespace tovalo::agents::claude::permissions
