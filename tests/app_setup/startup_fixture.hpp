// A start-up in a temporary folder: the application's folders under it (the
// database in "data"), the shipped-style migration rules in "resources", the
// temporary directory in "tmp", and a private runtime on a manual clock.
#pragma once

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::testing {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "tmp");
        write_rules(dir_.path());
        utils::statics::reset_file_lock_manager_for_tests();
        platform::log::capture_start();
    }
    void TearDown() override {
        runtime_.reset();
        (void)platform::log::capture_take();
        utils::statics::reset_file_lock_manager_for_tests();
    }

    static void write_rules(const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "resources/migrations");
        std::ofstream(root / "resources/migrations/migration_rules.json") << R"({"migrations": []})";
    }

    // A new process's view of the same folders: nothing registered yet.
    std::shared_ptr<RecordingAppHandle> new_app() { return std::make_shared<RecordingAppHandle>(dir_.path()); }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path db_path() const { return data_dir() / "appdata.db"; }

    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    std::string logs() { return platform::log::capture_peek(); }

    // Each line in this order (others may come between); reports the first missing one.
    static ::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines) {
        std::size_t at = 0;
        for (const auto& line : lines) {
            const auto found = log.find(line, at);
            if (found == std::string::npos) {
                return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\" in\n" << log;
            }
            at = found + line.size();
        }
        return ::testing::AssertionSuccess();
    }

    TempDir dir_;
    ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").c_str()};
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = make_runtime(clock_);
};

} // namespace tovalo::testing
