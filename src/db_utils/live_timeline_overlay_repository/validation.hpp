// Whether an overlay snapshot may be stored or handed to a caller. Ties every
// block's wire row to its settlement record, so that settlement code can match
// rows with canonical history from the settlements alone. Pure checks: the
// first rule that fails decides the STORAGE_ERROR text, and nothing is changed.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils::live_timeline_overlay_repository {

// Header rules, then every block, then unique identity keys.
Result<void> validate_live_timeline_overlay_snapshot(const LiveTimelineOverlaySnapshot& snapshot);
// Envelope, settlement agreement, activity shape and the rules of the row type.
Result<void> validate_live_timeline_overlay_block(const LiveTimelineOverlayBlock& block);

// Steps 1 to 8 of the block rules: the keys every row carries.
Result<void> validate_wire_envelope(const nlohmann::json& wire);
// The trimmed text of `key`, or "Live timeline overlay block has no {key}".
Result<std::string> required_text(const nlohmann::json& object, std::string_view key);
// A wire text of at least one byte goes with an equal settlement value, anything
// else with an absent one; else "... settlement {key} disagrees with its wire block".
Result<void> validate_optional_wire_text(const nlohmann::json& object, std::string_view key,
                                         const std::optional<std::string>& settlement_value);
Result<void> validate_settlement_wire_metadata(const nlohmann::json& wire, const LiveTimelineOverlaySettlement& settlement);
Result<void> validate_marker_kind(const nlohmann::json& activity, const LiveTimelineOverlaySettlement& settlement);
Result<void> validate_activity_settlement_shape(const LiveTimelineOverlaySettlement& settlement);
Result<void> validate_activity_category_wire_kind(const nlohmann::json& activity,
                                                  const std::optional<LiveTimelineOverlayActivityCategory>& category,
                                                  bool has_patch_rank);
Result<void> validate_activity_wire_payload(const nlohmann::json& activity);
Result<void> validate_optional_activity_status(const nlohmann::json* status);
// `status` may be missing (nullptr); missing and null both fail.
Result<void> validate_message_status(const nlohmann::json* status);

// Characters (scalar values) of the text once trimmed and with every inner run
// of Unicode white space reduced to one space; 0 for blank text. Saturates.
std::uint64_t normalized_visible_text_length(std::string_view text);

} // namespace tovalo::db_utils::live_timeline_overlay_repository
