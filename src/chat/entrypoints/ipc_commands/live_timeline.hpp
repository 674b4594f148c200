// The page's live timeline commands: pointing a window's live subscription at
// a session or thread (answered with the starting overlay), and the window
// listener's receipts for the delivery ledger.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::entrypoints::ipc_commands {

inline constexpr std::size_t kMaxReceiptsPerCall = 128;
inline constexpr std::uint64_t kMaxHandlerDurationUs = 60'000'000;

struct LiveTimelineListenerSeenReceipt {
    std::string subscription_id;
    std::uint64_t stream_revision = 0;
    std::int64_t listener_seen_at_ms = 0;
    std::uint64_t listener_handler_duration_us = 0;
};

// Each receipt an object (other members ignored) or an array of the four values.
Result<std::vector<LiveTimelineListenerSeenReceipt>> read_listener_seen_receipts(const nlohmann::json& value);

void register_live_timeline_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::entrypoints::ipc_commands
