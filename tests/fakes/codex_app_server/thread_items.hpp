// The scenario's item histories: "thread/items/list" answered from
// "thread_items" (see README.md beside this file).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace tovalo::fakes::codex_app_server {

// The whole answer line to `message`, or none when it is not a
// "thread/items/list" request or the scenario keeps no item histories.
// `attempts` counts, per thread, the requests without a cursor so far.
std::optional<nlohmann::json> thread_items_answer(const nlohmann::json& scenario, const nlohmann::json& message,
                                                  nlohmann::json& attempts);

} // namespace tovalo::fakes::codex_app_server
