// Whether the program is leaving: a termination was asked for (the system
// ends the program whatever its page answers), or the shutdown has begun to
// stop the services for an exit or a restart. Recorded once and never undone;
// process-wide, as there is one program and one exit. Every service start
// (the browser bridge, the device link, the backup loop, the Codex
// app-servers and the deferred start-up's steps) consults it under the lock
// its own stop takes, so that a start either ends before that stop and is
// stopped by it, or is refused: none outlives the exit.
#pragma once

namespace tovalo::runtime {

void mark_program_leaving();
bool program_leaving();

#ifdef TOVALO_TEST_SEAMS
// Not leaving, as at launch.
void reset_program_leaving_for_tests();
#endif

} // namespace tovalo::runtime
