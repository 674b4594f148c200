// The scenario's thread stores: "thread/read" and "thread/unload" answered
// from "threads", "thread/source/read" from "sources" and "thread/list" from
// "thread_list" (see README.md beside this file).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace tovalo::fakes::codex_app_server {

// The whole answer line to `message`, or none when it is neither a
// "thread/read" nor a "thread/unload" request or the scenario keeps no
// thread store.
std::optional<nlohmann::json> thread_store_answer(const nlohmann::json& scenario, const nlohmann::json& message);

// The same for "thread/source/read" and the scenario's "sources".
std::optional<nlohmann::json> source_store_answer(const nlohmann::json& scenario, const nlohmann::json& message);

// The same for "thread/list" and the scenario's "thread_list" pages.
std::optional<nlohmann::json> thread_list_answer(const nlohmann::json& scenario, const nlohmann::json& message);

} // namespace tovalo::fakes::codex_app_server
