#include "services/agent_tools/route/routing_placeholder.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::services::agent_tools::route {

platform::async::Task<std::expected<AppToolRoute, std::string>> PlaceholderAppToolRouting::resolve() const {
    co_return std::unexpected(std::string(kRoutingUnavailable));
}

std::expected<std::string, std::string> PlaceholderAppToolRouting::call_id() const {
    return std::unexpected(std::string(kRoutingUnavailable));
}

platform::async::Task<std::expected<std::optional<std::string>, std::string>>
PlaceholderAppToolRouting::agent_thread() const {
    co_return std::unexpected(std::string(kRoutingUnavailable));
}

} // namespace tovalo::services::agent_tools::route
