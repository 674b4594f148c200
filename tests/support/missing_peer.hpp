// A peer, tool or locale that scripts/install-deps.sh installs (the pinned
// Codex app-server, Debian's ffmpeg, de_DE.UTF-8) and that is missing: under
// CI (CI=true in the environment) the install script must have put it there,
// so its absence is a failure; elsewhere the test skips and says why.
//
//   if (!found) TOVALO_PEER_MISSING() << "the real Codex app-server is not installed in " << dir;
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tovalo::testing {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

inline ::testing::TestPartResult::Type missing_peer_result_type() {
    return under_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* missing_peer_note() {
    return under_ci() ? "scripts/install-deps.sh installs this under CI (CI=true), and it is missing: " : "";
}

} // namespace tovalo::testing

// Ends the test (or the fixture's SetUp) like GTEST_SKIP or FAIL; stream the
// reason into it.
#define TOVALO_PEER_MISSING() \
    return GTEST_MESSAGE_(::tovalo::testing::missing_peer_note(), ::tovalo::testing::missing_peer_result_type())
