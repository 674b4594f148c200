// The content fingerprint of a session's task-description history. Clients on
// other devices compute the same value, so the canonical text is a contract:
// {"currentIndex":..,"entries":[{"value","timestampMs","deviceId"?,"sequenceNumber","version"}..],"version":..}
// compact, "deviceId" left out when absent, "opType" never included.
#pragma once

#include "models/task_history.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tovalo::utils::sessions {

// The exact text that is hashed.
std::string task_history_checksum_text(std::span<const models::TaskHistoryEntry> entries,
                                       std::int64_t current_index, std::int64_t version);

// SHA-256 of that text as 64 lower-case hexadecimal characters.
std::string compute_task_history_checksum(std::span<const models::TaskHistoryEntry> entries,
                                          std::int64_t current_index, std::int64_t version);

} // namespace tovalo::utils::sessions
