// A process as it runs on a kernel without Landlock: a seccomp filter makes
// the three Landlock system calls fail with ENOSYS, as an old kernel or one
// built without it answers. The filter cannot be lifted, so it is for a
// process of its own (a death test's child).
#pragma once

#include <string>

namespace tovalo::testing {

// Empty when the filter is in force, else why it is not.
std::string make_landlock_absent();

} // namespace tovalo::testing
