// The app-server's service tier for a workspace speed mode.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tovalo::agents::codex::turns {

// Trimmed: absent, blank or "standard" give no tier, "fast" gives
// "priority" (exact, case-sensitive); anything else fails with "Invalid chat
// speed mode '{}'. Expected standard or fast" (the trimmed mode).
std::expected<std::optional<std::string>, std::string> service_tier_for_workspace_speed_mode(
    const std::optional<std::string>& speed_mode);

} // namespace tovalo::agents::codex::turns
