// The last touches of every activity row: the facts of a file the tool read
// (its detail source, shown path, line range and language) and the clean-up of
// the row's title and subtitle.
#pragma once

#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

namespace tovalo::chat::presentation::activity::detail::file_rows {

void apply_file_facts(models::blocks::ChatPresentationActivity& row, const contracts::ChatTimelineTool& tool,
                      const content::files::path_resolver::DisplayPathRoots& roots);

// No backticks in the title; no subtitle that only repeats it.
void finish_row_text(models::blocks::ChatPresentationActivity& row);

} // namespace tovalo::chat::presentation::activity::detail::file_rows
