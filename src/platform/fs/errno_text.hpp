// The system's text for an errno value, as error messages quote it.
#pragma once

#include <string>
#include <system_error>

namespace tovalo::platform::fs {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

} // namespace tovalo::platform::fs
