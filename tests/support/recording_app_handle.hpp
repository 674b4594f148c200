// An application handle for tests: records every emission in order, can be told
// to fail emissions of chosen events, and resolves its folders under a
// temporary directory. Its shared state is cleared when the test that made it
// ends (support/handle_teardown.hpp).
#pragma once

#include "platform/shell/app_handle.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovalo::testing {

// The application's folders, each under `root`.
platform::shell::AppDirectories directories_under(const std::filesystem::path& root);

struct RecordedEmit {
    std::string label; // empty: all windows
    std::string event;
    std::string payload_json;
};

class RecordingAppHandle : public platform::shell::AppHandle {
public:
    explicit RecordingAppHandle(std::filesystem::path root);
    ~RecordingAppHandle() override;

    const platform::shell::AppDirectories& directories() const override { return dirs_; }
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        platform::shell::adopt_resolved_local_data(dirs_, folder);
    }

    std::vector<RecordedEmit> emitted() const;
    std::vector<std::string> event_names() const;
    void clear();
    // Emissions of `event` fail with a shell error carrying `message`.
    void fail_event(std::string event, std::string message = "window closed");
    // Emissions that failed so, in order; and the end of every such failure.
    std::vector<RecordedEmit> refused() const;
    void stop_failing();

protected:
    Result<void> deliver_to_windows(std::string_view label, std::string_view event,
                                    std::string_view payload_json) override;

private:
    platform::shell::AppDirectories dirs_;
    mutable std::mutex mutex_;
    std::vector<RecordedEmit> emitted_;
    std::vector<RecordedEmit> refused_;
    std::vector<std::pair<std::string, std::string>> failing_;
};

} // namespace tovalo::testing
