/*
 * Answers in place of a real tool runtime: the bundle is empty, so there is nothing to offer, and
 * a call gets a not-implemented error whatever its name or arguments.
 */
#include "services/agent_tools/tool_calls/tool_calls_placeholder.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::services::agent_tools {

AppToolBundle PlaceholderAppToolRuntime::capabilities() { return {}; }

platform::async::Task<Result<nlohmann::json>> PlaceholderAppToolRuntime::handle_tool_call(nlohmann::json, std::string,
                                                                                         nlohmann::json) {
    co_return Err(AppError::not_implemented("The Tovalo app tools are not available yet."));
}

} // namespace tovalo::services::agent_tools
