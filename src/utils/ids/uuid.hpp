// The program's one generator of random identifiers: version 4 UUIDs in their
// hyphenated lower-case text form (8-4-4-4-12, 36 characters).
#pragma once

#include <string>

namespace tovalo::utils::ids {

std::string new_v4_uuid();

} // namespace tovalo::utils::ids
