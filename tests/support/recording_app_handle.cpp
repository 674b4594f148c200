/*
 * Stands in for the windows: an emission ends up in one of two lists, delivered or refused,
 * depending on the failures a test has set beforehand. One mutex guards both lists and the failure
 * rules, so emissions from several threads get a single order. Readers receive copies.
 */
#include "support/recording_app_handle.hpp"

#include "support/handle_teardown.hpp"

namespace tovalo::testing {

// Only builds paths and creates nothing on disk. Data and local data are the same folder, so logs
// go to root/data/logs.
platform::shell::AppDirectories directories_under(const std::filesystem::path& root) {
    platform::shell::AppDirectories dirs;
    dirs.data = root / "data";
    dirs.local_data = dirs.data;
    dirs.log = dirs.local_data / "logs";
    dirs.cache = root / "cache";
    dirs.config = root / "config";
    dirs.resources = root / "resources";
    dirs.runtime = root / "runtime";
    return dirs;
}

RecordingAppHandle::RecordingAppHandle(std::filesystem::path root) : dirs_(directories_under(root)) {
    track_handle_for_teardown(this);
}

RecordingAppHandle::~RecordingAppHandle() { untrack_handle_for_teardown(this); }

std::vector<RecordedEmit> RecordingAppHandle::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<std::string> RecordingAppHandle::event_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& e : emitted_) names.push_back(e.event);
    return names;
}

// Forgets delivered emissions only; refused ones and the failure rules stay.
void RecordingAppHandle::clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
}

// Rules add up, and the first match wins: a second message for the same event has no effect until
// stop_failing.
void RecordingAppHandle::fail_event(std::string event, std::string message) {
    std::lock_guard lock(mutex_);
    failing_.emplace_back(std::move(event), std::move(message));
}

std::vector<RecordedEmit> RecordingAppHandle::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void RecordingAppHandle::stop_failing() {
    std::lock_guard lock(mutex_);
    failing_.clear();
}

Result<void> RecordingAppHandle::deliver_to_windows(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    for (const auto& [name, message] : failing_) {
        if (name == event) {
            refused_.push_back({std::string(label), std::string(event), std::string(payload_json)});
            return Err(AppError::shell_error(message));
        }
    }
    emitted_.push_back({std::string(label), std::string(event), std::string(payload_json)});
    return {};
}

} // namespace tovalo::testing
