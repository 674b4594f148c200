// The time limit of a verification, reaching into the delete scan of one file.
#pragma once

#include <chrono>

namespace tovalo::services::skill_registry::verification::shell_delete_scan {

// While one lives on a thread, the delete scan there stops between commands and
// words once the time point has passed, with what it found so far, and
// `expired` tells the caller: one file of crafted text must not run on past
// the limit of the verification that reads it. An inner one hides the one
// before it until it ends.
class ScanDeadline {
public:
    explicit ScanDeadline(std::chrono::steady_clock::time_point at);
    ~ScanDeadline();
    ScanDeadline(const ScanDeadline&) = delete;
    ScanDeadline& operator=(const ScanDeadline&) = delete;

    bool expired() const { return expired_; }
    // Whether the deadline living on this thread, if any, has passed.
    static bool passed();

private:
    std::chrono::steady_clock::time_point at_;
    ScanDeadline* previous_;
    bool expired_ = false;
};

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
