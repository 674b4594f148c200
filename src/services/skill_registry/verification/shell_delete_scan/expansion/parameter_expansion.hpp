// What a ${...} parameter expansion can give, read from its body.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include <cstddef>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {

// `body` is the text between "${" and "}". The result may hold one alternative
// more than kMaxAlternatives (a default value before its operand's); the
// caller's combination bounds it.
ExpandedWord parse_parameter_alternatives(std::string_view body, std::size_t depth);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
