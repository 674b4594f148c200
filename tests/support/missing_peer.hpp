// A peer, tool or locale that scripts/install-deps.sh installs (the pinned
// Codex app-server, Debian's ffmpeg, de_DE.UTF-8) and that is missing. The
// test command runs the install script first, so its absence is a failure of
// the set-up, never a reason to skip: the test fails and says what is missing.
//
//   if (!found) TOVALO_PEER_MISSING() << "the real Codex app-server is not installed in " << dir;
#pragma once

#include <gtest/gtest.h>

// Ends the test (or the fixture's SetUp) with a fatal failure; stream the
// reason into it.
#define TOVALO_PEER_MISSING() \
    GTEST_FATAL_FAILURE_("scripts/install-deps.sh installs this, and it is missing: ")
