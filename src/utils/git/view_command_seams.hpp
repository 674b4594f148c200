// Test builds only: what the Git views' commands tell a test about
// themselves.
#pragma once

#ifdef TOVALO_TEST_SEAMS

#include <cstdint>

namespace tovalo::utils::git {

// How many commands view_command has built in this process for a run no
// check pinned to a repository (the admission's own check left out),
// so that a test sees a phone's call make none.
std::uint64_t unpinned_view_commands_for_tests();

} // namespace tovalo::utils::git

#endif
