// Whether a command's output may be offered, and the detail pane and the row
// that offer it.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/presentation/content/command_output/models.hpp"
#include "chat/presentation/models/blocks/activity.hpp"
#include "chat/presentation/models/blocks/command_output_contract.hpp"
#include "chat/presentation/models/blocks/detail.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::command_output::output_rows {

using presentation::models::blocks::CommandOutputContractError;

// The checks in order, the first failure answering: a blank command, an output
// this device could not store, no source, an artifact of another command, a
// command other than the (trimmed, non-blank) expected one.
std::optional<CommandOutputContractError> validate_command_output(
    const contracts::ChatTimelineCommandOutput& output, const std::optional<std::string>& expected_command);

// An artifact-sourced locator; none without a descriptor.
std::optional<models::ChatPresentationCommandOutput> presentation_for_source(
    std::string command_id, std::string command, std::optional<std::int64_t> exit_code,
    const contracts::CommandOutputArtifactDescriptor* artifact);

// The "Command output" pane that points at the output; none (and a warning
// in the log) for an output that may not be offered.
std::optional<presentation::models::blocks::ChatPresentationDetailView> command_output_metadata_detail(
    const contracts::ChatTimelineCommandOutput& output);

struct CommandOutputRowRequest {
    std::optional<std::string> tool_call_id;
    presentation::models::blocks::ChatPresentationActivityKind activity_kind = presentation::models::blocks::ChatPresentationActivityKind::CommandOutput;
    std::optional<std::string> expected_command;  // the activity's shell command
    const contracts::ChatTimelineCommandOutput* output = nullptr;
    bool allow_without_expected_command = false;
};

// The "command-output" row of an output that may be offered; none otherwise.
std::optional<presentation::models::blocks::ChatPresentationActivity> command_output_activity_presentation(
    const CommandOutputRowRequest& request);

} // namespace tovalo::chat::presentation::content::command_output::output_rows
