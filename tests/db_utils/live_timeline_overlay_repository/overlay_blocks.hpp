// Valid live overlay blocks of every row type, for tests that break one rule at
// a time. Each block passes the block validation as built.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovalo::db_utils::live_timeline_overlay_repository::testing {

using Json = nlohmann::json;

// Fills the fields the builders share and leaves the optional ones other than run_id unset, for
// each builder to add its own. The identity key is derived from the same kind and id as the block
// fields, so they cannot drift apart: user and u1 give user, a NUL, then u1. The run id and
// default timestamp repeat those of envelope; change them together.
inline LiveTimelineOverlaySettlement settlement_for(const std::string& kind, const std::string& id,
                                                    std::int64_t timestamp = 1000) {
    LiveTimelineOverlaySettlement s;
    s.identity_key = live_timeline_overlay_identity_key(kind, id);
    s.block_kind = kind;
    s.block_id = id;
    s.run_id = "run-1";
    s.canonical_thread_id = "thread-1";
    s.timestamp = timestamp;
    return s;
}

// Json::array makes sourceOrder a list explicitly, while the outer braces become an object because
// each entry is a pair that starts with a string.
inline Json envelope(const std::string& type, const std::string& id, std::int64_t timestamp = 1000) {
    return Json{{"type", type}, {"id", id}, {"origin", "live"}, {"timestamp", timestamp},
                {"sourceOrder", Json::array({0, 1})}, {"runId", "run-1"}};
}

inline LiveTimelineOverlayBlock user_block(const std::string& id = "u1") {
    Json wire = envelope("user", id);
    wire["text"] = "hello";
    wire["operationId"] = "op-1";
    wire["status"] = "sent";
    auto s = settlement_for("user", id);
    // Repeats the operationId of the wire row; a test that changes one side makes the two
    // disagree.
    s.operation_id = "op-1";
    return {std::move(wire), std::move(s)};
}

inline LiveTimelineOverlayBlock system_block(const std::string& id = "s1") {
    Json wire = envelope("system", id);
    wire["text"] = "note";
    return {std::move(wire), settlement_for("system", id)};
}

inline LiveTimelineOverlayBlock thinking_block(const std::string& id = "t1") {
    Json wire = envelope("thinking", id);
    // Ten less than the default timestamp of 1000, and without a counterpart in the settlement.
    wire["startedAt"] = 990;
    return {std::move(wire), settlement_for("thinking", id)};
}

inline LiveTimelineOverlayBlock reply_block(const std::string& id = "r1") {
    Json wire = envelope("agent-reply", id);
    wire["text"] = "  Hello \n\t world ";
    wire["hasVisibleText"] = true;
    wire["status"] = "sent";
    auto s = settlement_for("agent-reply", id);
    // Matches the text with its ends trimmed and the inner run of white space counted as one:
    // Hello, a space and world give 5 + 1 + 5 = 11, against 17 raw characters.
    s.reply_visible_text_length = 11;
    return {std::move(wire), std::move(s)};
}

// The output is described under artifact, tied to the same run-1 that envelope uses, while
// exitCode stays beside it at the command level.
inline Json artifact_descriptor(const std::string& command) {
    return Json{{"commandId", "cmd-1"},
                {"command", command},
                {"exitCode", 0},
                {"artifact", {{"runId", "run-1"}, {"byteLength", 10}, {"generation", 1}, {"complete", true},
                              {"sourceIncomplete", false}}}};
}

// Has the commandId and command of artifact_descriptor but describes the output under
// protocolOutput, by thread, turn and item, and carries no exitCode. Its threadId equals the
// canonical thread set by settlement_for.
inline Json protocol_descriptor(const std::string& command) {
    return Json{{"commandId", "cmd-1"},
                {"command", command},
                {"protocolOutput", {{"threadId", "thread-1"}, {"turnId", "turn-1"}, {"itemId", "item-1"},
                                    {"updatedAtOrdinal", 3}, {"byteLength", 10}, {"capturedComplete", true}}}};
}

// A command with its output read from a stored artifact.
inline LiveTimelineOverlayBlock command_block(const std::string& id = "a1") {
    // The kind is activity here and in the two builders below; what tells the rows apart is the
    // nested activity object. The same command text appears as shellCommand and inside the output
    // descriptor.
    Json wire = envelope("activity", id);
    wire["activity"] = Json{{"kind", "command"},
                            {"title", "Run ls"},
                            {"display", {{"mode", "default"}, {"summaryStyle", "code"}}},
                            {"status", "completed"},
                            {"toolCallId", "call-1"},
                            {"shellCommand", "ls -la"},
                            {"detail", {{"content", "out"}, {"commandOutput", artifact_descriptor("ls -la")}}}};
    auto s = settlement_for("activity", id);
    s.tool_call_id = "call-1";
    s.activity_category = LiveTimelineOverlayActivityCategory::ToolCall;
    // Three flags are set and the remaining fields keep their defaults. The snapshot text tests
    // spell out this rank value by value, so a change here must be repeated there.
    LiveTimelineOverlayToolInformationRank rank;
    rank.output_present = true;
    rank.output_structured = true;
    rank.command_is_command = true;
    s.tool_information_rank = rank;
    return {std::move(wire), std::move(s)};
}

// A file change that moves the file.
inline LiveTimelineOverlayBlock patch_block(const std::string& id = "p1") {
    Json wire = envelope("activity", id);
    wire["activity"] = Json{{"kind", "patch"},
                            {"title", "Edit a.txt"},
                            {"display", {{"mode", "routine"}, {"summaryStyle", "path"}}},
                            {"action", {{"type", "show-patch"},
                                        {"patchCallId", "patch-1"},
                                        {"fileChange", {{"path", "a.txt"},
                                                        {"kind", {{"type", "update"}, {"movePath", "b.txt"}}}}}}}};
    // The settlement holds flat copies of values nested in the wire action: patchCallId, the path,
    // and the type and movePath found under fileChange.kind. activity_category stays unset for
    // this block.
    auto s = settlement_for("activity", id);
    s.patch_call_id = "patch-1";
    s.patch_path = "a.txt";
    s.patch_kind = "update";
    s.patch_move_path = "b.txt";
    s.patch_information_rank = LiveTimelineOverlayPatchInformationRank{1, 20};
    return {std::move(wire), std::move(s)};
}

// A task-start marker.
inline LiveTimelineOverlayBlock marker_block(const std::string& id = "m1") {
    Json wire = envelope("activity", id);
    wire["activity"] = Json{{"kind", "event"},
                            {"title", ""},
                            {"display", {{"mode", "collapsed"}, {"summaryStyle", "plaintext"}}},
                            {"markerKind", "task-started"}};
    // Category and marker kind mirror kind and markerKind in the wire. The turn id stands in the
    // settlement alone.
    auto s = settlement_for("activity", id);
    s.activity_category = LiveTimelineOverlayActivityCategory::Event;
    s.marker_kind = LiveTimelineOverlayMarkerKind::TaskStarted;
    s.task_started_turn_id = "turn-1";
    return {std::move(wire), std::move(s)};
}

// revision comes before epoch, and both have the same type, so swapped arguments would still
// compile. The format version is left at the struct's default, which is written as 4. The blocks
// are taken by value and moved in, in the order given.
inline LiveTimelineOverlaySnapshot snapshot_of(std::vector<LiveTimelineOverlayBlock> blocks, std::uint64_t revision = 7,
                                               std::uint64_t epoch = 2) {
    LiveTimelineOverlaySnapshot snapshot;
    snapshot.settlement_epoch = epoch;
    snapshot.revision = revision;
    snapshot.blocks = std::move(blocks);
    return snapshot;
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository::testing
