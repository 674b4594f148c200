// How long one git run of the Git views may take, in one place for every
// layer that starts one (the views, the workspace listing), so that a test
// bounds them all at once.
#pragma once

#include "platform/process/command.hpp"

namespace tovalo::utils::git {

// `normal`; in test builds, the bound exchange_view_run_limit_for_tests put
// in force, when one is.
platform::process::Duration view_run_limit(platform::process::Duration normal);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: puts `limit` in force for every run (zero: none) and
// gives back the one that was.
platform::process::Duration exchange_view_run_limit_for_tests(platform::process::Duration limit);
#endif

} // namespace tovalo::utils::git
