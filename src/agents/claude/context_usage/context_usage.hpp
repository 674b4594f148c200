// The Claude host's context-usage record ("usage" of a "contextUsage" event)
// read into the agent-neutral facts the context-usage overview is built from.
#pragma once

#include "chat/context_usage/facts.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace tovalo::agents::claude::context_usage {

// Fails with SERIALIZATION_ERROR "Claude context usage is invalid: {}" on any
// reading error (missing member, wrong type, a number that is not a
// non-negative 64-bit integer, an unknown category kind, a member repeated in
// the host's line, which the host reader hands on as a repeat mark).
Result<chat::context_usage::facts::ContextUsageFacts> facts(const nlohmann::json& usage, std::int64_t now_ms);

} // namespace tovalo::agents::claude::context_usage
