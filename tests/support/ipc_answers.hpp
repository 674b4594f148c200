// Reading the answers the program's dispatcher gives the page.
#pragma once

#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tovalo::testing {

inline nlohmann::json answer_json(const platform::shell::IpcAnswer& answer) { return nlohmann::json::parse(answer.json); }

// The "message" of a SerializableError answer (a plain text answer as it is written).
inline std::string answer_error_message(const platform::shell::IpcAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    const auto parsed = answer_json(answer);
    return parsed.is_object() ? parsed.value("message", std::string()) : parsed.dump();
}

} // namespace tovalo::testing
