// Which exact rollout path a Codex history read passes along.
#pragma once

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::session_access::chat::loading {

// The path trimmed of white space when the thread's history mode reads its
// exact file and the trimmed path is not empty; otherwise none.
std::optional<std::string> rollout_path_for_history_mode(bool history_mode_needs_file,
                                                         const std::optional<std::string>& path);

} // namespace tovalo::agents::codex::history::session_access::chat::loading
