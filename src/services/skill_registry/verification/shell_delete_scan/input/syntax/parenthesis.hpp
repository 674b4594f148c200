// The end of a parenthesised group: a $(...) command substitution, a
// subshell, an arithmetic expansion or an extended glob group. Inside it the
// scan follows enough shell grammar (quotes, comments, case patterns,
// here-documents) that a `)` which does not close the group is not taken for
// the one that does.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

// `open` is the index of the `(`; the result is the index of its matching `)`.
std::optional<std::size_t> shell_parenthesis_end(std::string_view text, std::size_t open, std::size_t depth);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
