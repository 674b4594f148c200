// Which jobs posted to a blocking pool have ended, for tests: a test that
// posted work it must see come to nothing waits for that very job to end,
// where waiting a while could only show that it had not written yet.
#pragma once

#ifdef TOVALO_TEST_SEAMS
#include <cstdint>

namespace tovalo::platform::async {

class BlockingPool;

// How many jobs were posted to the pool so far, counting from one.
std::uint64_t blocking_jobs_posted_for_tests(const BlockingPool& pool);
// Whether each of the first `through` jobs posted has ended: run and released
// what it held, or been destroyed unrun.
bool blocking_jobs_ended_for_tests(const BlockingPool& pool, std::uint64_t through);

} // namespace tovalo::platform::async
#endif
