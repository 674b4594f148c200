// Until nested code is recognised, every range keeps an empty children list.
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/populate_shell_children.hpp"

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

void populate_shell_children(std::string_view /*command*/, std::vector<ShellEmbeddedCodeRange>& ranges) {
    for (auto& range : ranges) range.children.clear();
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
