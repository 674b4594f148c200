#include "agents/codex/history/session_access/chat/loading.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::history::session_access::chat::loading {

std::optional<std::string> rollout_path_for_history_mode(bool history_mode_needs_file,
                                                         const std::optional<std::string>& path) {
    if (!history_mode_needs_file || !path) return std::nullopt;
    const auto trimmed = utils::text::trim(*path);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace tovalo::agents::codex::history::session_access::chat::loading
