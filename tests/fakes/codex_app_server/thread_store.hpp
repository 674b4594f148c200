// The scenario's thread store: "thread/read" answered from "threads" (see
// README.md beside this file).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace tovalo::fakes::codex_app_server {

// The whole answer line to `message`, or none when it is not a
// "thread/read" request or the scenario keeps no thread store.
std::optional<nlohmann::json> thread_store_answer(const nlohmann::json& scenario, const nlohmann::json& message);

} // namespace tovalo::fakes::codex_app_server
