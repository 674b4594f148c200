// Live timeline rows as the presentation builders make them, for the overlay
// tests: small builders with the members each test sets afterwards.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::testing::live_rows {

namespace tb = chat::presentation::models::timeline_blocks;
namespace pb = chat::presentation::models::blocks;
namespace co = chat::presentation::content::command_output::models;
using chat::contracts::TimelineSourceOrder;
using tb::ChatTimelineBlock;
using tb::ChatTimelineBlockOrigin;

// Builds a live activity row with a fixed title. The run id stays empty unless one is given, and
// source_order keeps its default, so a test that depends on the order sets it or lets
// normalization assign one.
inline tb::ChatTimelineActivityBlock activity(std::string id, pb::ChatPresentationActivityKind kind, std::int64_t ts,
                                              std::optional<std::string> run = std::nullopt) {
    tb::ChatTimelineActivityBlock row;
    row.id = std::move(id);
    row.origin = ChatTimelineBlockOrigin::Live;
    row.run_id = std::move(run);
    row.timestamp = ts;
    row.activity.title = "Activity";
    row.activity.kind = kind;
    return row;
}

inline tb::ChatTimelineAgentReplyBlock reply(std::string id, std::string text, std::int64_t ts,
                                             std::optional<std::string> item, std::optional<std::string> run,
                                             ChatTimelineBlockOrigin origin = ChatTimelineBlockOrigin::Live) {
    tb::ChatTimelineAgentReplyBlock row;
    row.id = std::move(id);
    row.origin = origin;
    row.run_id = std::move(run);
    row.text = std::move(text);
    // Read from the row because `text` has already been moved from. An empty reply has no visible
    // text, while a reply of blanks still counts as having some.
    row.has_visible_text = !row.text.empty();
    row.timestamp = ts;
    row.item_id = std::move(item);
    return row;
}

inline tb::ChatTimelineThinkingBlock thinking(std::string run, std::int64_t ts) {
    tb::ChatTimelineThinkingBlock row;
    // Has to come before `run` is moved into the row below. Run "run-1" gives "thinking-run-1",
    // the same id that normalization gives its own status row.
    row.id = "thinking-" + run;
    row.origin = ChatTimelineBlockOrigin::Live;
    row.run_id = std::move(run);
    row.timestamp = ts;
    row.started_at = ts;
    row.source_order = TimelineSourceOrder::live(1);
    return row;
}

// A command with its output held as a stored artifact of `generation`.
inline tb::ChatTimelineActivityBlock command_with_output(std::string id, std::string command, std::int64_t ts,
                                                        std::uint64_t generation,
                                                        std::optional<std::string> run = std::nullopt) {
    auto row = activity(std::move(id), pb::ChatPresentationActivityKind::Command, ts, std::move(run));
    // Copied here and moved into the output further down, so that the shown command and the
    // command of the output agree. Normalization drops a row where they differ; a test of that
    // case changes one of them afterwards.
    row.activity.shell_command = command;
    pb::ChatPresentationDetailView detail;
    detail.title = "Output";
    co::ChatPresentationCommandOutput output;
    output.command_id = "cmd";
    output.command = std::move(command);
    // The second number follows the generation, so generation 3 carries 30 and artifacts of two
    // generations differ in both values.
    output.source = co::ChatPresentationCommandOutputArtifact{"run", 10 * generation, generation, false, false};
    detail.command_output = output;
    row.activity.detail = detail;
    return row;
}

// Path and file name are fixed, so two patches differ by row id, call id, diff, status and time.
// The call id is what lets two of them count as one patch.
inline tb::ChatTimelineActivityBlock patch(std::string id, std::string call, std::string diff,
                                          std::optional<chat::contracts::ChatPatchStatus> status, std::int64_t ts,
                                          std::optional<std::string> run = std::nullopt) {
    auto row = activity(std::move(id), pb::ChatPresentationActivityKind::Patch, ts, std::move(run));
    chat::presentation::timeline::actions::ChatPresentationPatchAction action;
    action.file_change.path = "/p/a.txt";
    action.file_change.diff = std::move(diff);
    action.file_name = "a.txt";
    action.patch_call_id = std::move(call);
    action.patch_status = status;
    row.activity.action = chat::presentation::timeline::actions::ChatPresentationAction{action};
    return row;
}

template <class T>
const T& as(const ChatTimelineBlock& row) {
    // std::get throws std::bad_variant_access when the row holds another kind, which fails the
    // calling test. The reference points into `row`, so the row has to outlive it.
    return std::get<T>(row.value);
}

} // namespace tovalo::testing::live_rows
