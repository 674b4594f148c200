// The headline numbers of a snapshot as a run's runtime fields.
#pragma once

#include "chat/context_usage/wire.hpp"
#include "chat/contracts/runs.hpp"

namespace tovalo::chat::context_usage::runtime {

// Used and window tokens (clamped to the signed range), the percentage used
// (none for a zero window, never capped) and the measuring time as RFC 3339
// text (none when out of range); nothing else. Never fails.
contracts::ChatRuntime context_runtime(const ChatContextUsage& usage);

} // namespace tovalo::chat::context_usage::runtime
