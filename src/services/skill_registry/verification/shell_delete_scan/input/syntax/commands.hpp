// Splits a shell script into simple commands of raw words, the way the delete
// scan needs them: operators end commands, redirection targets are kept as
// flagged words, file-descriptor prefixes are dropped, and the bodies of
// expanding here-documents become commands of their own.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

// Commands in source order; none is empty. The here-document bodies declared
// on one line form one command that follows the command declaring them.
// Comments produce nothing.
std::vector<ShellCommand> shell_commands(std::string_view script);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
