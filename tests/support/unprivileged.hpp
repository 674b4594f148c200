// Runs a case as a user without privileges, so the permission-denied paths a
// user meets are tested on machines whose tests run as root (as CI does).
//
//   TEST_F(Suite, AFolderWeMayNotWrite) {
//       tovalo::testing::run_as_unprivileged_user([&] { ... the whole case ... });
//   }
//
// The calling test forks a child that, as root, drops to the user "nobody"
// (its groups, group and user), and runs this same test binary anew with only
// the calling test selected; in there the call runs `body`, catches every
// failure, skip and escaped exception, and writes them through a pipe, and
// the calling test reports each as its own, at the file and line of the
// assertion. A child that ends by a signal, exits with an error (a sanitizer
// report, say) or never reaches the call is a failure of the calling test.
//
// A fresh program, not a forked copy of this one: a copy of a multi-threaded
// test process has none of its runtimes' threads (the global runtime, a
// fixture's), so any wait on them would hang, and locks held by those threads
// at the fork would stay held. The child runs the fixture too, as the
// unprivileged user, so its temporary folders are that user's own.
//
// A test that runs without privileges already runs the child as its own
// user: the same process boundary, so every case behaves alike everywhere.
//
// Call it once per test, with the whole case inside: what comes before the
// call runs both as the test's user and in the child.
#pragma once

#include <functional>

namespace tovalo::testing {

void run_as_unprivileged_user(const std::function<void()>& body);

// True inside the child that runs a case for run_as_unprivileged_user: for a
// test of the helper itself, whose checks belong to the calling test only.
bool in_unprivileged_child();

} // namespace tovalo::testing
