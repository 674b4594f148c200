// The display facts of a row that shows a shell command, recomputed from the
// row's own facts whenever such a row is built or changed.
#pragma once

#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <cstdint>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::command_text {

// "90 s", "2 min": seconds rounded up, whole minutes from one minute on.
std::string timeout_duration_text(std::uint64_t milliseconds);

// The formatted command (absent when it equals the raw one), the embedded code
// ranges of both forms and, on "command" and "command-output" rows, the status
// and signal from the exit code or the row's unsent mark. A row without a
// shell command loses its formatted command and both range lists.
void refresh_shell_command_presentation(models::blocks::ChatPresentationActivity& activity);

// The facts a row holds but never sends (working directory, duration, unsent
// mark), taken from `absorbed` where `kept` has none. The caller refreshes.
void keep_unsent_row_facts(models::blocks::ChatPresentationActivity& kept,
                           const models::blocks::ChatPresentationActivity& absorbed);

} // namespace tovalo::chat::presentation::syntax::shell::command_text
