// The durable live timeline overlay of one session and timeline target: the rows
// a running agent turn has shown before the agent's saved history holds them.
// Each block pairs the row exactly as clients receive it (`wire`) with the
// settlement record that matches it against canonical history; clients get the
// wire form only.
//
// Records are read strictly (object or array form, duplicates refused, unknown
// keys skipped) and written compactly in declared key order with every key
// present. The stored document is read in two stages: `classify_stored_format`
// looks at the format version alone, so an obsolete document is never read
// further, and the metadata-only read skips the wire payloads that a
// replacement would copy for nothing.
//
// This header holds JSON values by value, so it needs the full JSON header.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils::live_timeline_overlay_repository {

inline constexpr std::uint32_t CURRENT_OVERLAY_FORMAT_VERSION = 4;
// 2^53 - 1: the largest integer a double (the web interface's number) holds exactly.
inline constexpr std::uint64_t JS_MAX_SAFE_INTEGER = 9007199254740991ULL;

enum class LiveTimelineOverlayMarkerKind : std::uint8_t {
    TaskStarted,
    TaskCompleted,
    TaskFailed,
    TaskCancelled,
    TurnAborted,
    ContextCompacting,
    ContextCompacted,
    ThreadRolledBack,
};

enum class LiveTimelineOverlayActivityCategory : std::uint8_t {
    ToolCall,
    ToolOutput,
    Reasoning,
    Event,
    AgentCommunication,
};

std::string_view wire_name(LiveTimelineOverlayMarkerKind kind);
std::string_view wire_name(LiveTimelineOverlayActivityCategory category);
// Exact, case-sensitive; anything else is the reader's unknown-variant error.
Result<LiveTimelineOverlayMarkerKind> parse_marker_kind(std::string_view text);
Result<LiveTimelineOverlayActivityCategory> parse_activity_category(std::string_view text);
// Completed, failed, cancelled, turn aborted: the kinds that may carry a terminal marker id.
bool is_run_outcome(LiveTimelineOverlayMarkerKind kind);

// How much of a tool call or command a live row carries. Ordered field by field
// in declared order (false before true, smaller before larger), so a row with
// output outranks every row without, whatever their lengths.
struct LiveTimelineOverlayToolInformationRank {
    bool output_present = false;
    bool output_structured = false;
    std::uint64_t output_generation = 0;
    std::uint64_t output_byte_length = 0;
    bool output_complete = false;
    std::uint64_t output_content_length = 0;
    bool command_is_command = false;
    bool command_has_shell_command = false;
    std::uint64_t command_shell_command_length = 0;
    std::uint64_t command_shown_command_length = 0;
    std::uint64_t command_title_length = 0;

    auto operator<=>(const LiveTimelineOverlayToolInformationRank&) const = default;
};

// How far a file change has come (status first), then how much diff it carries.
struct LiveTimelineOverlayPatchInformationRank {
    std::uint32_t status_rank = 0;
    std::uint64_t payload_rank = 0;

    auto operator<=>(const LiveTimelineOverlayPatchInformationRank&) const = default;
};

// The storage-only identity and ranking of one overlay row. Equality covers all
// 21 fields, the timestamp included, so writers see any change to a block.
struct LiveTimelineOverlaySettlement {
    std::string identity_key;  // block_kind, U+0000, block_id
    std::string block_kind;
    std::string block_id;
    std::optional<std::string> run_id;
    std::string canonical_thread_id;
    bool parent_progress_mirror = false;
    std::optional<std::string> operation_id;
    std::optional<std::string> item_id;
    std::optional<std::string> tool_call_id;
    std::optional<LiveTimelineOverlayActivityCategory> activity_category;
    std::optional<LiveTimelineOverlayMarkerKind> marker_kind;
    std::optional<std::string> task_started_turn_id;
    std::optional<std::string> terminal_marker_id;
    std::optional<std::string> patch_call_id;
    std::optional<std::string> patch_path;
    std::optional<std::string> patch_kind;
    std::optional<std::string> patch_move_path;
    std::optional<LiveTimelineOverlayPatchInformationRank> patch_information_rank;
    std::optional<LiveTimelineOverlayToolInformationRank> tool_information_rank;
    std::uint64_t reply_visible_text_length = 0;
    std::int64_t timestamp = 0;

    bool operator==(const LiveTimelineOverlaySettlement&) const = default;
};

// `block_kind`, one U+0000, then `block_id`.
std::string live_timeline_overlay_identity_key(std::string_view block_kind, std::string_view block_id);

// The wire payload of the metadata-only read: checked for well-formed JSON, not kept.
struct DiscardedWireValue {
    bool operator==(const DiscardedWireValue&) const = default;
};

template <class Wire>
struct BasicLiveTimelineOverlayBlock {
    Wire wire;
    LiveTimelineOverlaySettlement settlement;

    bool operator==(const BasicLiveTimelineOverlayBlock&) const = default;
};

template <class Wire>
struct BasicLiveTimelineOverlaySnapshot {
    std::uint32_t format_version = CURRENT_OVERLAY_FORMAT_VERSION;
    std::uint64_t settlement_epoch = 0;
    std::uint64_t revision = 0;
    std::vector<BasicLiveTimelineOverlayBlock<Wire>> blocks;  // in the writer's order

    bool operator==(const BasicLiveTimelineOverlaySnapshot&) const = default;
};

// Wire values compare as JSON values, independent of key order.
using LiveTimelineOverlayBlock = BasicLiveTimelineOverlayBlock<nlohmann::json>;
using LiveTimelineOverlaySnapshot = BasicLiveTimelineOverlaySnapshot<nlohmann::json>;
// What the metadata-only read gives: every field but the wire payloads.
using LiveTimelineOverlayMetadataSnapshot = BasicLiveTimelineOverlaySnapshot<DiscardedWireValue>;

// What clients receive under "liveOverlay": no format version, no settlements.
struct LiveTimelineOverlayWireSnapshot {
    std::uint64_t settlement_epoch = 0;
    std::uint64_t revision = 0;
    std::vector<nlohmann::json> blocks;

    bool operator==(const LiveTimelineOverlayWireSnapshot&) const = default;
};

// Current: read the document in full. Obsolete (format 0 to 3): nothing but the
// settlement epoch means anything; the next stored document starts past it.
struct StoredOverlayFormat {
    enum class Kind : std::uint8_t { Current, Obsolete };
    Kind kind = Kind::Current;
    std::uint64_t settlement_epoch = 0;  // Obsolete only

    bool operator==(const StoredOverlayFormat&) const = default;
};

// The pre-reading of a stored document: only "formatVersion" and
// "settlementEpoch" are kept, everything else is checked for well-formed JSON.
// Failures are STORAGE_ERROR with the fixed "Live timeline overlay ..." texts.
Result<StoredOverlayFormat> classify_stored_format(std::string_view text);

// Full read of a stored document: the JSON shape only, no validation. Failures
// are the JSON reader's errors; the repository words them.
Result<LiveTimelineOverlaySnapshot> read_live_timeline_overlay_snapshot(std::string_view text);
// The same document without its wire payloads. A failure is STORAGE_ERROR
// "Live timeline overlay is invalid during replacement: {reader message}".
Result<LiveTimelineOverlayMetadataSnapshot> read_live_timeline_overlay_metadata(std::string_view text);

// Records read from generic values, object or array form.
Result<LiveTimelineOverlaySettlement> read_live_timeline_overlay_settlement(const nlohmann::json& value);
Result<LiveTimelineOverlayToolInformationRank> read_tool_information_rank(const nlohmann::json& value);
Result<LiveTimelineOverlayPatchInformationRank> read_patch_information_rank(const nlohmann::json& value);

// Declared key orders, every key written, absent values as null.
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlayToolInformationRank& rank);
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlayPatchInformationRank& rank);
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlaySettlement& settlement);
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlayBlock& block);
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlaySnapshot& snapshot);
// The stored document as compact text. Fails (JSON_ERROR) only on a text that
// is not valid UTF-8, which would otherwise be stored altered.
Result<std::string> to_json_text(const LiveTimelineOverlaySnapshot& snapshot);

// Moves every wire value out of the snapshot, in block order.
LiveTimelineOverlayWireSnapshot into_wire_snapshot(LiveTimelineOverlaySnapshot snapshot);
// {"settlementEpoch", "revision", "blocks"} as a generic value (for event payloads).
nlohmann::json into_value(LiveTimelineOverlayWireSnapshot snapshot);
// The same object in written order, for records that embed it.
nlohmann::ordered_json to_ordered_json(const LiveTimelineOverlayWireSnapshot& snapshot);

} // namespace tovalo::db_utils::live_timeline_overlay_repository
