/*
 * Links the deadlines living on one thread into a stack through previous_, so they must end in
 * reverse order for the destructor to put the right outer one back.
 */
#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

namespace tovalo::services::skill_registry::verification::shell_delete_scan {
namespace {

thread_local ScanDeadline* t_scan_deadline = nullptr;

} // namespace

ScanDeadline::ScanDeadline(std::chrono::steady_clock::time_point at) : at_(at), previous_(t_scan_deadline) {
    t_scan_deadline = this;
}

ScanDeadline::~ScanDeadline() { t_scan_deadline = previous_; }

bool ScanDeadline::passed() {
    ScanDeadline* deadline = t_scan_deadline;
    if (!deadline) return false;
    // The flag is sticky and spares later calls the clock.
    if (!deadline->expired_ && std::chrono::steady_clock::now() >= deadline->at_) deadline->expired_ = true;
    return deadline->expired_;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
