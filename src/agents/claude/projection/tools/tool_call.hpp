// A tool use the projection has seen, kept so that its result can complete
// the call row.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tovalo::agents::claude::projection::tools {

struct ToolCall {
    std::string name;
    nlohmann::json input;
    std::int64_t started_at = 0;  // epoch milliseconds

    bool operator==(const ToolCall&) const = default;
};

} // namespace tovalo::agents::claude::projection::tools
