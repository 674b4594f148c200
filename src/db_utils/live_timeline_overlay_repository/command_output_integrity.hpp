// The command output descriptor of a live activity row ("detail" ->
// "commandOutput"), through which clients later read output ranges, and the read
// repair of a stored snapshot. The overlay never keeps a block whose descriptor
// is not exactly well formed: writes refuse it (through the block validation),
// reads drop it.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::db_utils::live_timeline_overlay_repository {

// Each check answers STORAGE_ERROR with a fixed "Live ..." text naming the key.
Result<std::string> required_non_blank_string(const nlohmann::json& object, std::string_view key);
Result<std::uint64_t> required_safe_u64(const nlohmann::json& object, std::string_view key);
Result<bool> required_bool(const nlohmann::json& object, std::string_view key);
Result<void> validate_descriptor_exit_code(const nlohmann::json& descriptor);
Result<void> validate_descriptor_source(const nlohmann::json& descriptor);
// The whole check of one wire activity; `kind` is its "kind", trimmed.
Result<void> validate_activity_command_output_descriptor(const nlohmann::json& activity, std::string_view kind);

// Mends a descriptor "command" that differs from the activity's "shellCommand"
// only by white space around it. True when the block changed.
bool repair_trimmed_command_descriptor(LiveTimelineOverlayBlock& block);

struct RepairedLiveTimelineOverlaySnapshot {
    LiveTimelineOverlaySnapshot snapshot;
    bool changed = false;  // a block was mended or dropped
};

// Mends descriptors, drops blocks that fail the block validation and every later
// block of an identity key already kept; survivors keep their order. A snapshot
// of another format version comes back untouched. Never fails.
RepairedLiveTimelineOverlaySnapshot repair_live_timeline_overlay_snapshot(LiveTimelineOverlaySnapshot snapshot);

} // namespace tovalo::db_utils::live_timeline_overlay_repository
