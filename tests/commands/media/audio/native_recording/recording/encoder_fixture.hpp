// Shared by the encoder and worker tests: a private temp folder (TMPDIR) for
// the dictation files, the fake ffmpeg with options for one test, and the
// checks that nothing is left behind.
#pragma once

#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::media::audio::native_recording::recording {

struct EncoderFixture : ::testing::Test {
    testing::TempDir dir;
    testing::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
    std::optional<testing::ScopedEnv> options;
    std::filesystem::path pid_file = dir.path() / "ffmpeg.pid";

    // The fake ffmpeg with these options (see tests/fakes/fake_ffmpeg.cpp);
    // it always writes its process id.
    EncoderSettings fake(const std::string& fake_options, std::chrono::milliseconds exit_bound = std::chrono::seconds(10)) {
        options.reset();
        const std::string all = fake_options + " --fake-pid " + pid_file.string();
        options.emplace("TOVALO_FAKE_FFMPEG_OPTIONS", all.c_str());
        EncoderSettings settings;
        settings.ffmpeg_program = TOVALO_FAKE_FFMPEG;
        settings.exit_bound = exit_bound;
        return settings;
    }

    // Every dictation file under the temp folder.
    std::vector<std::filesystem::path> dictation_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("tovalo-dictation-")) out.push_back(entry.path());
        return out;
    }

    // The fake ffmpeg of this test ran and is gone, reaped (a zombie counts as left behind).
    void expect_ffmpeg_gone() const {
        // Generous waits: both return as soon as what they wait for holds.
        auto pid = testing::read_pid_file(pid_file, std::chrono::milliseconds(60000));
        ASSERT_TRUE(pid) << "the fake ffmpeg never started";
        EXPECT_TRUE(testing::process_gone(*pid, std::chrono::milliseconds(60000))) << "ffmpeg " << *pid << " left behind";
    }
};

} // namespace tovalo::commands::media::audio::native_recording::recording
