// Stands in for the app tool runtime until it is built.
#pragma once

#include "services/agent_tools/tool_calls/tool_calls.hpp"

namespace tovalo::services::agent_tools {

class PlaceholderAppToolRuntime final : public AppToolRuntime {
public:
    AppToolBundle capabilities() override;
    platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                                  nlohmann::json arguments) override;
};

} // namespace tovalo::services::agent_tools
