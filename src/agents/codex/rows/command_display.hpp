// The two derived forms of command output text: the short preview that
// command rows show (a headline and a few lines), and the display form of a
// tool's output (the report that shell tools wrap around their output reduced
// to what a reader needs, the JSON of goal tools pretty-printed).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::rows::command_display {

inline constexpr std::size_t kPreviewLineMaxChars = 160;
inline constexpr std::size_t kPreviewMaxLines = 3;
inline constexpr std::string_view kCommandOutputHeadline = "Command output";

struct CommandOutputPreview {
    std::string headline;                // never empty
    std::optional<std::string> preview;  // one to three lines joined by "\n"

    bool operator==(const CommandOutputPreview&) const = default;
};

// The trimmed line; beyond 160 characters its first 160 and "...".
std::string compact_preview_line(std::string_view line);

// Up to `count` lines, each compacted, those that compact to nothing skipped.
std::vector<std::string> collect_preview_lines(std::span<const std::string_view> lines, std::size_t count);

// The first non-blank compacted line as headline ("Command output" when there
// is none) and the next up to three as preview (absent when none follows).
CommandOutputPreview command_output_preview(std::string_view output);

// The headline, and the preview on the lines below it: the one text a row's
// detail shows.
std::string command_output_preview_text(std::string_view output);

// The decoded output; for "get_goal" and "create_goal" pretty JSON when it
// parses; for "shell", "exec_command" and "shell_command" the body of their
// report (led by a non-zero exit code) when an identity line stands above the
// "Output:" marker, rendered as a terminal shows it. Tool names compare exactly.
std::string command_output_for_display(std::optional<std::string_view> tool, std::string_view output);

} // namespace tovalo::agents::codex::rows::command_display
