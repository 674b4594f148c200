// Stands in for the Claude and Codex tool-call routings until the agent tool
// runtime builds them.
#pragma once

#include "services/agent_tools/route/routing.hpp"

namespace tovalo::services::agent_tools::route {

inline constexpr std::string_view kRoutingUnavailable = "The Tovalo app tool routing is not available yet.";

class PlaceholderAppToolRouting final : public AppToolRouting {
public:
    platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const override;
    std::expected<std::string, std::string> call_id() const override;
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override;
};

} // namespace tovalo::services::agent_tools::route
