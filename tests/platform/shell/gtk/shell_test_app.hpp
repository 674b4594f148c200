// The test binary playing the desktop program in a process of its own:
//   tovalo_shell_tests --shell-test-app <application id> <state folder>
// It writes "started <pid>" to <state folder>/log when its set-up hook runs,
// asks for one restart unless <state folder>/no-restart exists (or it already
// restarted once), writes "spawning <pid> name-owned=<yes|no>" as it starts
// the new process, and exits when <state folder>/quit appears (at the latest
// when the test that started it, TOVALO_SHELL_TEST_RUNNER, has ended). With <state folder>/signals it writes the exit requests
// it gets (see run_shell_test_app) for the termination signal tests.
#pragma once

namespace tovalo::testing::shell {

int run_shell_test_app(int argc, char** argv);

//   tovalo_shell_tests --first-lookups
// Reads the embedded bundle from several threads at once as the first thing
// the process does; exits 0 when every thread got it.
int first_lookups_at_once();

//   tovalo_shell_tests --collector-threads
// As the first process of a process id namespace of its own: the shell with
// its page, whose calls are answered while JavaScriptCore collects, its
// collector's threads started with the ids of threads it ended
// (collector_threads_test.cpp). Exits 0 when they were; LeakSanitizer's
// report at the exit is the test's.
int collect_while_answering_the_page();

} // namespace tovalo::testing::shell
