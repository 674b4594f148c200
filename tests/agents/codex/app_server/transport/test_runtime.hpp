// A Codex runtime laid out in a test's temporary folder, with the sidecar
// lookup and the support folder pointed into it for as long as it lives.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/app_server/sidecar_tools.hpp"

#include "platform/async/clock.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace tovalo::agents::codex::app_server::transport {

class TestRuntime {
public:
    explicit TestRuntime(const std::filesystem::path& root) : bin(root / "bin") {
        std::filesystem::create_directories(bin);
        sidecar_tools::set_sidecar_candidate_dirs_for_tests({bin});
        sidecar_tools::set_support_root_for_tests(root / "cache");
        runtime.storage_profile_id = "p1";
        runtime.execution_profile_id = "p1";
        runtime.storage_profile_root = root / "profiles" / "p1";
        runtime.storage_home = runtime.storage_profile_root / "home";
        runtime.execution_home = runtime.storage_home;
        runtime.sidecar_cwd = root / "sidecar-cwd";
        std::filesystem::create_directories(runtime.storage_home);
        std::filesystem::create_directories(runtime.sidecar_cwd);
    }
    ~TestRuntime() {
        sidecar_tools::set_sidecar_candidate_dirs_for_tests({});
        sidecar_tools::set_support_root_for_tests(std::nullopt);
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    std::filesystem::path bin; // where the app-server and its sidecars go
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
};

// Moves a manual clock on by `step` every `interval` (real time) until it is
// destroyed, bounded to 20 s.
class ClockPusher {
public:
    ClockPusher(std::shared_ptr<platform::async::ManualClock> clock, std::chrono::milliseconds step,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : thread_([this, clock, step, interval] {
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!done_ && std::chrono::steady_clock::now() < end) {
                  std::this_thread::sleep_for(interval);
                  clock->advance(step);
              }
          }) {}
    ~ClockPusher() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace tovalo::agents::codex::app_server::transport
