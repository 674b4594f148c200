// CPU time spent, for tests that bound how an algorithm's cost grows: a busy
// machine stretches wall time but not these.
#pragma once

#include <chrono>
#include <ctime>

namespace tovalo::testing {

inline std::chrono::nanoseconds cpu_time_of_clock(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The calling thread's own CPU time.
inline std::chrono::nanoseconds thread_cpu_time() { return cpu_time_of_clock(CLOCK_THREAD_CPUTIME_ID); }

// The whole process's, for work that other threads do.
inline std::chrono::nanoseconds process_cpu_time() { return cpu_time_of_clock(CLOCK_PROCESS_CPUTIME_ID); }

} // namespace tovalo::testing
