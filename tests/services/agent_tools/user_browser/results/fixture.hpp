// Results in these tests are written as the extension sends them and read
// with the program's strict reader, so integers, floats and strings keep the
// kinds a real result would have.
#pragma once

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tovalo::services::agent_tools::user_browser::results::testing {

inline platform::json::Json fixture(std::string_view text) {
    auto value = platform::json::parse(text);
    if (!value) {
        ADD_FAILURE() << "fixture is not JSON: " << text;
        return {};
    }
    return std::move(*value);
}

// Golden cases: a result and the exact text made from it.
struct Golden {
    std::string_view name;
    std::string_view result;
    std::string_view text;
};

} // namespace tovalo::services::agent_tools::user_browser::results::testing
