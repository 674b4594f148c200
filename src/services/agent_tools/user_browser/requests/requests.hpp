// The checks a "use_user_browser" call meets before anything is queued for
// the Chrome extension: the arguments against the property table, the rules
// of each action, the screenshot mode filled in and the upload paths made
// canonical. A refusal is one sentence, returned to the agent unchanged.
#pragma once

#include "services/agent_tools/user_browser/declaration/declaration.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {
struct AppToolRoute;
}

namespace tovalo::services::agent_tools::user_browser {

// The keys only the desktop may set; an agent's values are dropped.
inline constexpr std::string_view kRoutingKeys[] = {"sessionId", "runId", "projectDirectory"};

// One checked browser command, as the bridge sends it to the extension.
struct UserBrowserToolRequest {
    std::string action;        // trimmed, one of the 22 actions
    nlohmann::json arguments;  // an object

    // Writes the calling session (and its project directory when known); the
    // run id is never written.
    void add_route(const route::AppToolRoute& route);
};

} // namespace tovalo::services::agent_tools::user_browser

namespace tovalo::services::agent_tools::user_browser::requests {

// Nothing, or the refusal. Blocking: an upload's paths are looked up.
std::expected<UserBrowserToolRequest, std::string> parse_user_browser_tool_arguments(const nlohmann::json& arguments);

// The kind test of one value (null passes every kind).
std::optional<std::string> check_kind(const spec::Property& property, const nlohmann::json& value);
std::optional<std::string> check_locator_object(std::string_view name, const nlohmann::json& value);
std::optional<std::string> one_of(std::string_view name, const nlohmann::json& value,
                                  std::span<const std::string_view> allowed);
// A non-blank ref, selector, label, role, placeholder, targetText or text, or
// numeric x and y; else "{subject} requires a ref, ... locator.".
std::optional<std::string> require_locator(const nlohmann::json& arguments, std::string_view subject);

} // namespace tovalo::services::agent_tools::user_browser::requests
