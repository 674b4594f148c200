#include "services/agent_tools/route/routing.hpp"

namespace tovalo::services::agent_tools::route {

AppToolRouting::~AppToolRouting() = default;

} // namespace tovalo::services::agent_tools::route
