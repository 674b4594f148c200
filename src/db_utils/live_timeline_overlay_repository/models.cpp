/*
 * Turns the overlay snapshot into JSON and back. classify_stored_format reads just the version and
 * the epoch of a stored text; the full read and the metadata read share read_snapshot and
 * read_block, and differ in the reader passed for the wire value. On the way out, the
 * to_ordered_json overloads call one another from the snapshot down to the ranks, and to_json_text
 * makes the text. into_wire_snapshot strips the settlements for the form without them, which has
 * its own two writers.
 */
#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

namespace tovalo::db_utils::live_timeline_overlay_repository {

namespace pj = platform::json;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Indexed by enumerator value in both directions: wire_name looks a name up by value and
// parse_enum casts the position back, so "task-failed" at index 2 is the enumerator with value 2.
// Reordering this table without the enum changes the meaning of stored rows.
constexpr std::array<std::string_view, 8> kMarkerKindNames = {
    "task-started",   "task-completed",     "task-failed",       "task-cancelled",
    "turn-aborted",   "context-compacting", "context-compacted", "thread-rolled-back",
};

constexpr std::array<std::string_view, 5> kActivityCategoryNames = {
    "tool-call", "tool-output", "reasoning", "event", "agent-communication",
};

constexpr std::string_view kSnapshotType = "struct LiveTimelineOverlaySnapshot";
constexpr std::string_view kBlockType = "struct LiveTimelineOverlayBlock";
constexpr std::string_view kDiscriminatorType = "struct StoredFormatDiscriminator";
constexpr std::string_view kSettlementType = "struct LiveTimelineOverlaySettlement";
constexpr std::string_view kToolRankType = "struct LiveTimelineOverlayToolInformationRank";
constexpr std::string_view kPatchRankType = "struct LiveTimelineOverlayPatchInformationRank";

// Order matters, because a record may also come as an array: is_wire_payload expects blocks at
// index 3, and is_not_discriminator expects formatVersion at 0 and settlementEpoch at 1.
constexpr std::array<std::string_view, 4> kSnapshotFields = {"formatVersion", "settlementEpoch", "revision", "blocks"};
constexpr std::array<std::string_view, 2> kBlockFields = {"wire", "settlement"};
constexpr std::array<std::string_view, 2> kDiscriminatorFields = {"formatVersion", "settlementEpoch"};
// A settlement field lives in three places: this list, read_live_timeline_overlay_settlement and
// the settlement's to_ordered_json, which writes in this same order.
constexpr std::array<std::string_view, 21> kSettlementFields = {
    "identityKey",       "blockKind",          "blockId",
    "runId",             "canonicalThreadId",  "parentProgressMirror",
    "operationId",       "itemId",             "toolCallId",
    "activityCategory",  "markerKind",         "taskStartedTurnId",
    "terminalMarkerId",  "patchCallId",        "patchPath",
    "patchKind",         "patchMovePath",      "patchInformationRank",
    "toolInformationRank", "replyVisibleTextLength", "timestamp",
};
constexpr std::array<std::string_view, 11> kToolRankFields = {
    "outputPresent",          "outputStructured",          "outputGeneration",
    "outputByteLength",       "outputComplete",            "outputContentLength",
    "commandIsCommand",       "commandHasShellCommand",    "commandShellCommandLength",
    "commandShownCommandLength", "commandTitleLength",
};
constexpr std::array<std::string_view, 2> kPatchRankFields = {"statusRank", "payloadRank"};

// Finds an exact, case-sensitive match and returns its index as the enumerator. The expected list
// serves only the error for an unknown name, so a name missing from it would still parse.
template <class Enum, std::size_t N>
Result<Enum> parse_enum(std::string_view text, const std::array<std::string_view, N>& names,
                        std::initializer_list<std::string_view> expected) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<Enum>(i);
    }
    return Err(pj::unknown_variant(text, expected));
}

Result<LiveTimelineOverlayMarkerKind> read_marker_kind(const Json& value) {
    const auto text = TRY(pj::read_string(value));
    return parse_marker_kind(text);
}

Result<LiveTimelineOverlayActivityCategory> read_activity_category(const Json& value) {
    const auto text = TRY(pj::read_string(value));
    return parse_activity_category(text);
}

// Ignores its argument: the metadata read has the payload discarded during parsing, so there is
// nothing left here to check.
Result<DiscardedWireValue> read_discarded(const Json&) { return DiscardedWireValue{}; }

// The full read owns its (non-const) parsed document, so a wire value is moved
// out of it instead of copied.
Result<Json> take_wire(const Json& value) { return std::move(const_cast<Json&>(value)); }

// Wire and read_wire go together: Json with take_wire, or DiscardedWireValue with read_discarded.
// take_wire leaves the document's value moved-from, so a wire field can be read only once.
template <class Wire, class ReadWire>
Result<BasicLiveTimelineOverlayBlock<Wire>> read_block(const Json& value, ReadWire read_wire) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kBlockType, kBlockFields));
    BasicLiveTimelineOverlayBlock<Wire> block;
    block.wire = TRY(r.field("wire", read_wire));
    block.settlement = TRY(r.field("settlement", read_live_timeline_overlay_settlement));
    return block;
}

// Leaves at the first field that fails, so no half-filled snapshot gets out. The version is stored
// as read; comparing it with CURRENT_OVERLAY_FORMAT_VERSION is not done here.
template <class Wire, class ReadWire>
Result<BasicLiveTimelineOverlaySnapshot<Wire>> read_snapshot(const Json& value, ReadWire read_wire) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kSnapshotType, kSnapshotFields));
    BasicLiveTimelineOverlaySnapshot<Wire> snapshot;
    snapshot.format_version = TRY(r.u32("formatVersion"));
    snapshot.settlement_epoch = TRY(r.u64("settlementEpoch"));
    snapshot.revision = TRY(r.u64("revision"));
    snapshot.blocks = TRY(r.field("blocks", [&](const Json& blocks) {
        return pj::read_array(blocks, [&](const Json& block) { return read_block<Wire>(block, read_wire); });
    }));
    return snapshot;
}

// Whether `step` is the object key `key` or the array position `index` of the
// same field in a record's array form.
bool is_field(const pj::PathStep& step, std::string_view key, std::size_t index) {
    return step.index ? *step.index == index : step.key == key;
}

// blocks[i].wire, in object or array form at either level.
bool is_wire_payload(std::span<const pj::PathStep> path) {
    // The paths blocks, 4, wire and 3, 4, 0 both name the payload of the fifth block. The middle
    // step must be an array position, so a blocks member that is an object does not match.
    return path.size() == 3 && is_field(path[0], "blocks", 3) && path[1].index.has_value() &&
           is_field(path[2], "wire", 0);
}

// Everything below the root except the two discriminator fields.
bool is_not_discriminator(std::span<const pj::PathStep> path) {
    // Depth 1 is enough, because dropping a root member drops what is below it: of the four
    // snapshot fields, revision and blocks go.
    return path.size() == 1 && !is_field(path[0], "formatVersion", 0) && !is_field(path[0], "settlementEpoch", 1);
}

template <class T>
OrderedJson nullable_record(const std::optional<T>& value) {
    return value ? to_ordered_json(*value) : OrderedJson(nullptr);
}

OrderedJson nullable_name(const auto& value) {
    return value ? OrderedJson(wire_name(*value)) : OrderedJson(nullptr);
}

} // namespace

std::string_view wire_name(LiveTimelineOverlayMarkerKind kind) { return kMarkerKindNames.at(static_cast<std::size_t>(kind)); }

std::string_view wire_name(LiveTimelineOverlayActivityCategory category) {
    return kActivityCategoryNames.at(static_cast<std::size_t>(category));
}

// The names are written out again because a std::array does not convert to an initializer_list;
// keep both lists equal, or the error names the wrong choices.
Result<LiveTimelineOverlayMarkerKind> parse_marker_kind(std::string_view text) {
    return parse_enum<LiveTimelineOverlayMarkerKind>(
        text, kMarkerKindNames,
        {"task-started", "task-completed", "task-failed", "task-cancelled", "turn-aborted", "context-compacting",
         "context-compacted", "thread-rolled-back"});
}

Result<LiveTimelineOverlayActivityCategory> parse_activity_category(std::string_view text) {
    return parse_enum<LiveTimelineOverlayActivityCategory>(
        text, kActivityCategoryNames, {"tool-call", "tool-output", "reasoning", "event", "agent-communication"});
}

bool is_run_outcome(LiveTimelineOverlayMarkerKind kind) {
    using enum LiveTimelineOverlayMarkerKind;
    // Lists the kinds by name, so a kind added to the enum is no run outcome until it is added
    // here.
    return kind == TaskCompleted || kind == TaskFailed || kind == TaskCancelled || kind == TurnAborted;
}

// The NUL byte keeps the parts apart: ("ab", "c") and ("a", "bc") would both give "abc" without
// it. Handle the key with its length, since a C string would end after the kind.
std::string live_timeline_overlay_identity_key(std::string_view block_kind, std::string_view block_id) {
    std::string key;
    key.reserve(block_kind.size() + 1 + block_id.size());
    key.append(block_kind);
    key.push_back('\0');
    key.append(block_id);
    return key;
}

Result<LiveTimelineOverlayToolInformationRank> read_tool_information_rank(const Json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kToolRankType, kToolRankFields));
    LiveTimelineOverlayToolInformationRank rank;
    rank.output_present = TRY(r.boolean("outputPresent"));
    rank.output_structured = TRY(r.boolean("outputStructured"));
    rank.output_generation = TRY(r.u64("outputGeneration"));
    rank.output_byte_length = TRY(r.u64("outputByteLength"));
    rank.output_complete = TRY(r.boolean("outputComplete"));
    rank.output_content_length = TRY(r.u64("outputContentLength"));
    rank.command_is_command = TRY(r.boolean("commandIsCommand"));
    rank.command_has_shell_command = TRY(r.boolean("commandHasShellCommand"));
    rank.command_shell_command_length = TRY(r.u64("commandShellCommandLength"));
    rank.command_shown_command_length = TRY(r.u64("commandShownCommandLength"));
    rank.command_title_length = TRY(r.u64("commandTitleLength"));
    return rank;
}

Result<LiveTimelineOverlayPatchInformationRank> read_patch_information_rank(const Json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kPatchRankType, kPatchRankFields));
    LiveTimelineOverlayPatchInformationRank rank;
    rank.status_rank = TRY(r.u32("statusRank"));
    rank.payload_rank = TRY(r.u64("payloadRank"));
    return rank;
}

// Checks types and enum names only. It does not compare identityKey with the key built from
// blockKind and blockId, nor test which optional fields suit which block kind.
Result<LiveTimelineOverlaySettlement> read_live_timeline_overlay_settlement(const Json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kSettlementType, kSettlementFields));
    LiveTimelineOverlaySettlement s;
    s.identity_key = TRY(r.string("identityKey"));
    s.block_kind = TRY(r.string("blockKind"));
    s.block_id = TRY(r.string("blockId"));
    s.run_id = TRY(r.optional_string("runId"));
    s.canonical_thread_id = TRY(r.string("canonicalThreadId"));
    s.parent_progress_mirror = TRY(r.boolean("parentProgressMirror"));
    s.operation_id = TRY(r.optional_string("operationId"));
    s.item_id = TRY(r.optional_string("itemId"));
    s.tool_call_id = TRY(r.optional_string("toolCallId"));
    s.activity_category = TRY(r.optional_field("activityCategory", read_activity_category));
    s.marker_kind = TRY(r.optional_field("markerKind", read_marker_kind));
    s.task_started_turn_id = TRY(r.optional_string("taskStartedTurnId"));
    s.terminal_marker_id = TRY(r.optional_string("terminalMarkerId"));
    s.patch_call_id = TRY(r.optional_string("patchCallId"));
    s.patch_path = TRY(r.optional_string("patchPath"));
    s.patch_kind = TRY(r.optional_string("patchKind"));
    s.patch_move_path = TRY(r.optional_string("patchMovePath"));
    s.patch_information_rank = TRY(r.optional_field("patchInformationRank", read_patch_information_rank));
    s.tool_information_rank = TRY(r.optional_field("toolInformationRank", read_tool_information_rank));
    s.reply_visible_text_length = TRY(r.u64("replyVisibleTextLength"));
    s.timestamp = TRY(r.i64("timestamp"));
    return s;
}

// Sorts a stored document without reading its blocks. With V for CURRENT_OVERLAY_FORMAT_VERSION,
// version V - 1 and epoch 41 give Obsolete with 41, version V gives Current, and V + 1 is an
// error.
Result<StoredOverlayFormat> classify_stored_format(std::string_view text) {
    // The lambda gives TRY a scope of its own: a failure lands in discriminator, where one wrapper
    // turns it into a storage error, instead of leaving the outer function.
    const auto discriminator = [&]() -> Result<std::pair<std::uint32_t, std::uint64_t>> {
        const Json document = TRY(pj::parse_discarding(text, is_not_discriminator));
        const auto r = TRY(pj::ObjectReader::open_record(document, kDiscriminatorType, kDiscriminatorFields, 1));
        const auto version = TRY(r.u32("formatVersion"));
        // Absent means 0; null is a wrong type like any other.
        const std::uint64_t epoch = r.has("settlementEpoch") ? TRY(r.u64("settlementEpoch")) : 0;
        return std::pair{version, epoch};
    }();
    if (!discriminator) {
        return Err(AppError::storage_error(fmt::format("Live timeline overlay format version is missing or invalid: {}",
                                                       discriminator.error().detail())));
    }
    const auto [version, epoch] = *discriminator;
    // Checked before the version, so an obsolete document cannot carry an
    // epoch that the next document would have to exceed unsafely.
    if (epoch > JS_MAX_SAFE_INTEGER) {
        return Err(AppError::storage_error("Live timeline overlay settlement epoch is not a JavaScript-safe integer"));
    }
    if (version < CURRENT_OVERLAY_FORMAT_VERSION) return StoredOverlayFormat{StoredOverlayFormat::Kind::Obsolete, epoch};
    // Reports 0 whatever epoch was read; the epoch of a current document has to come from a
    // snapshot read.
    if (version == CURRENT_OVERLAY_FORMAT_VERSION) return StoredOverlayFormat{StoredOverlayFormat::Kind::Current, 0};
    return Err(AppError::storage_error(fmt::format("Unsupported live timeline overlay format version {}", version)));
}

Result<LiveTimelineOverlaySnapshot> read_live_timeline_overlay_snapshot(std::string_view text) {
    // Must stay non-const: take_wire casts const away from references into this object and moves
    // from them, which would be undefined behaviour on a const document.
    Json document = TRY(pj::parse(text));
    return read_snapshot<Json>(document, take_wire);
}

// Reads the settlements while the wire payloads are discarded during parsing, so their shape goes
// unchecked. Failures are wrapped in a storage error, where the full read passes on the error it
// got.
Result<LiveTimelineOverlayMetadataSnapshot> read_live_timeline_overlay_metadata(std::string_view text) {
    auto snapshot = [&]() -> Result<LiveTimelineOverlayMetadataSnapshot> {
        const Json document = TRY(pj::parse_discarding(text, is_wire_payload));
        return read_snapshot<DiscardedWireValue>(document, read_discarded);
    }();
    if (!snapshot) {
        return Err(AppError::storage_error(
            fmt::format("Live timeline overlay is invalid during replacement: {}", snapshot.error().detail())));
    }
    return snapshot;
}

// ordered_json keeps insertion order, so these assignments set the order in the text, which
// follows kToolRankFields. The names must match those in read_tool_information_rank, or a written
// rank cannot be read back.
OrderedJson to_ordered_json(const LiveTimelineOverlayToolInformationRank& rank) {
    OrderedJson out = OrderedJson::object();
    out["outputPresent"] = rank.output_present;
    out["outputStructured"] = rank.output_structured;
    out["outputGeneration"] = rank.output_generation;
    out["outputByteLength"] = rank.output_byte_length;
    out["outputComplete"] = rank.output_complete;
    out["outputContentLength"] = rank.output_content_length;
    out["commandIsCommand"] = rank.command_is_command;
    out["commandHasShellCommand"] = rank.command_has_shell_command;
    out["commandShellCommandLength"] = rank.command_shell_command_length;
    out["commandShownCommandLength"] = rank.command_shown_command_length;
    out["commandTitleLength"] = rank.command_title_length;
    return out;
}

OrderedJson to_ordered_json(const LiveTimelineOverlayPatchInformationRank& rank) {
    OrderedJson out = OrderedJson::object();
    out["statusRank"] = rank.status_rank;
    out["payloadRank"] = rank.payload_rank;
    return out;
}

// Empty enums and ranks are written as null, not left out, so the object has the same 21 keys
// whichever kind of block it describes.
OrderedJson to_ordered_json(const LiveTimelineOverlaySettlement& s) {
    OrderedJson out = OrderedJson::object();
    out["identityKey"] = s.identity_key;
    out["blockKind"] = s.block_kind;
    out["blockId"] = s.block_id;
    out["runId"] = pj::nullable<OrderedJson>(s.run_id);
    out["canonicalThreadId"] = s.canonical_thread_id;
    out["parentProgressMirror"] = s.parent_progress_mirror;
    out["operationId"] = pj::nullable<OrderedJson>(s.operation_id);
    out["itemId"] = pj::nullable<OrderedJson>(s.item_id);
    out["toolCallId"] = pj::nullable<OrderedJson>(s.tool_call_id);
    out["activityCategory"] = nullable_name(s.activity_category);
    out["markerKind"] = nullable_name(s.marker_kind);
    out["taskStartedTurnId"] = pj::nullable<OrderedJson>(s.task_started_turn_id);
    out["terminalMarkerId"] = pj::nullable<OrderedJson>(s.terminal_marker_id);
    out["patchCallId"] = pj::nullable<OrderedJson>(s.patch_call_id);
    out["patchPath"] = pj::nullable<OrderedJson>(s.patch_path);
    out["patchKind"] = pj::nullable<OrderedJson>(s.patch_kind);
    out["patchMovePath"] = pj::nullable<OrderedJson>(s.patch_move_path);
    out["patchInformationRank"] = nullable_record(s.patch_information_rank);
    out["toolInformationRank"] = nullable_record(s.tool_information_rank);
    out["replyVisibleTextLength"] = s.reply_visible_text_length;
    out["timestamp"] = s.timestamp;
    return out;
}

OrderedJson to_ordered_json(const LiveTimelineOverlayBlock& block) {
    OrderedJson out = OrderedJson::object();
    // A plain Json object holds its keys sorted, so the payload's members come out in sorted
    // order, not in the order they arrived. The conversion copies the payload.
    out["wire"] = OrderedJson(block.wire);
    out["settlement"] = to_ordered_json(block.settlement);
    return out;
}

OrderedJson to_ordered_json(const LiveTimelineOverlaySnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["formatVersion"] = snapshot.format_version;
    out["settlementEpoch"] = snapshot.settlement_epoch;
    out["revision"] = snapshot.revision;
    OrderedJson blocks = OrderedJson::array();
    for (const auto& block : snapshot.blocks) blocks.push_back(to_ordered_json(block));
    out["blocks"] = std::move(blocks);
    return out;
}

Result<std::string> to_json_text(const LiveTimelineOverlaySnapshot& snapshot) {
    try {
        // Compact output with non-ASCII text left unescaped. The strict handler makes dump throw
        // on invalid UTF-8 instead of replacing or dropping bytes, and the catch below turns that
        // into an error result.
        return to_ordered_json(snapshot).dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return Err(AppError::json_error("live timeline overlay holds a text that is not valid UTF-8"));
    }
}

// Owns its argument, so the payloads are moved and not copied. The settlements and the format
// version do not go along.
LiveTimelineOverlayWireSnapshot into_wire_snapshot(LiveTimelineOverlaySnapshot snapshot) {
    LiveTimelineOverlayWireSnapshot wire;
    wire.settlement_epoch = snapshot.settlement_epoch;
    wire.revision = snapshot.revision;
    wire.blocks.reserve(snapshot.blocks.size());
    for (auto& block : snapshot.blocks) wire.blocks.push_back(std::move(block.wire));
    return wire;
}

Json into_value(LiveTimelineOverlayWireSnapshot snapshot) {
    Json out = Json::object();
    out["settlementEpoch"] = snapshot.settlement_epoch;
    out["revision"] = snapshot.revision;
    Json blocks = Json::array();
    // Moves the whole vector in one step. get_ref needs the value to be an array already, which is
    // why it starts as Json::array(); on a null value it would throw.
    blocks.get_ref<Json::array_t&>() = std::move(snapshot.blocks);
    out["blocks"] = std::move(blocks);
    return out;
}

// Has the same members as into_value, but copies the blocks, leaves the snapshot usable and fixes
// the order to settlementEpoch, revision, blocks; a plain Json would sort blocks first.
OrderedJson to_ordered_json(const LiveTimelineOverlayWireSnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["settlementEpoch"] = snapshot.settlement_epoch;
    out["revision"] = snapshot.revision;
    OrderedJson blocks = OrderedJson::array();
    for (const auto& block : snapshot.blocks) blocks.push_back(OrderedJson(block));
    out["blocks"] = std::move(blocks);
    return out;
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository
