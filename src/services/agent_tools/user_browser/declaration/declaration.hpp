// The "use_user_browser" tool as agents are offered it: one static table of
// its properties, from which both the input schema and the argument checks
// (requests.hpp) are made, so the schema an agent reads and the checks its
// call meets cannot drift apart.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace tovalo::services::agent_tools::user_browser::spec {

inline constexpr std::string_view kToolName = "use_user_browser";

enum class PropertyTag : std::uint8_t {
    Boolean,
    Number,
    Integer,      // minimum and maximum, enforced by the checks only
    Text,
    OneOf,        // values
    OneOfGroups,  // groups of values
    ListOf,       // values
    NumberList,
    TextList,
    Locator,
    Viewport,
};

inline constexpr std::int64_t kNoMaximum = std::numeric_limits<std::int64_t>::max();

struct PropertyKind {
    PropertyTag tag;
    std::span<const std::string_view> values{};
    std::span<const std::span<const std::string_view>> groups{};
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
};

struct Property {
    std::string_view name;
    PropertyKind kind;
    std::string_view description;
};

// The 78 rows in their fixed order, "action" first.
std::span<const Property> properties();
// The row of `name`, or null.
const Property* find_property(std::string_view name);

// The 22 actions in the order the tool lists them.
std::span<const std::string_view> actions();
// The fields of a locator object, in the order messages list them.
std::span<const std::string_view> locator_fields();
// The two groups of "direction".
std::span<const std::string_view> scroll_directions();
std::span<const std::string_view> navigate_directions();

// A new declaration on every call: {"type": "function", "name",
// "description", "inputSchema", "deferLoading": true}.
nlohmann::json tool_spec();

} // namespace tovalo::services::agent_tools::user_browser::spec
