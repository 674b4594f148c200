/*
 * Trims a workspace speed mode and matches it to a service tier; a caller must tell success
 * holding nullopt, meaning no tier, from the error an unknown mode gives.
 */
#include "agents/codex/turns/service_tier.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::turns {

std::expected<std::optional<std::string>, std::string> service_tier_for_workspace_speed_mode(
    const std::optional<std::string>& speed_mode) {
    if (!speed_mode) return std::nullopt;
    const auto mode = utils::text::trim(*speed_mode);
    if (mode.empty() || mode == "standard") return std::nullopt;
    if (mode == "fast") return std::optional<std::string>("priority");
    return std::unexpected(fmt::format("Invalid chat speed mode '{}'. Expected standard or fast", mode));
}

} // namespace tovalo::agents::codex::turns
