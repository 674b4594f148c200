// The wording of rows for tools the program does not know individually:
// a label from the action kind or the humanised tool name, a title with the
// file or the summary, and beneath it the subject, a folder or the humanised
// name of the tool's server.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::activity::detail::generic_tools {

inline constexpr std::size_t kSubjectMaxChars = 220;
inline constexpr std::size_t kWebSearchPreviewLines = 3;
inline constexpr std::size_t kWebSearchLineMaxChars = 180;

struct GenericToolPresentation {
    std::string title;
    std::optional<std::string> summary;
    models::blocks::ChatPresentationTextStyle summary_style = models::blocks::ChatPresentationTextStyle::Plaintext;

    bool operator==(const GenericToolPresentation&) const = default;
};

GenericToolPresentation generic_tool_presentation(std::string_view tool_name,
                                                  std::optional<contracts::ChatTimelineActivityKind> activity_kind,
                                                  const std::optional<std::string>& summary,
                                                  const std::optional<contracts::ChatTimelineTool>& tool,
                                                  const content::files::path_resolver::DisplayPathRoots& roots);

// "Tool" or "Tool result" for a tool whose producer knew no name, else the
// trimmed name.
std::string activity_row_title(std::string_view name, std::optional<contracts::ChatTimelineActivityKind> activity_kind,
                               const std::optional<contracts::ChatTimelineTool>& tool);

// A word that already has an upper-case letter is left as its author wrote it.
std::string capitalized(std::string_view word);
// "js", "ui", "api", "mcp", "repl" in any ASCII case, upper-cased.
std::optional<std::string> acronym(std::string_view word);

// The pieces between "_" and "-", empty ones dropped.
std::vector<std::string_view> name_words(std::string_view part);
// Title case, with small words lower-cased after the first: "Notes for the Project".
std::string server_label(std::string_view part);
// Sentence case: "Create issue", "REPL run".
std::string humanized_tool_label(std::string_view part);

// At most three non-blank lines of the first paragraph, each bounded.
std::optional<std::string> web_search_inline_preview(const std::optional<std::string>& text);

} // namespace tovalo::chat::presentation::activity::detail::generic_tools
