// Rows of shell commands: a command the agent is about to run, or the output
// of one that ran, with the files the command reads.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <optional>
#include <string>

namespace tovalo::chat::presentation::activity::detail::command_rows {

// Everything a command row is made of; `command` is the entry's own command
// when `explicit_command_given` is set, else the one found in its texts.
struct CommandRowInput {
    const std::optional<std::string>& summary;
    const std::optional<std::string>& text;
    std::optional<contracts::ChatTimelineActivityKind> activity_kind;
    const std::optional<std::string>& tool_call_id;
    const std::optional<std::string>& command;
    bool explicit_command_given = false;
    const std::optional<std::string>& explicit_command;  // as the entry carries it, untrimmed
    const std::optional<contracts::ChatTimelineCommandOutput>& command_output;
    const content::files::path_resolver::DisplayPathRoots& roots;  // the project root is the workspace
    const std::optional<contracts::ChatTimelineTool>& tool;
};

// None when the entry is not shown as a command.
std::optional<models::blocks::ChatPresentationActivity> command_activity_presentation(const CommandRowInput& input);

// The file references of the row's texts, and the first file the command
// reads as the detail's source, with the language all read files share.
void attach_command_file_metadata(models::blocks::ChatPresentationActivity& row,
                                  const std::optional<std::string>& summary, const std::optional<std::string>& text,
                                  const std::optional<std::string>& command,
                                  const content::files::path_resolver::DisplayPathRoots& roots);

} // namespace tovalo::chat::presentation::activity::detail::command_rows
