// The media file commands as the page calls them: the program's dispatcher on
// a fake shell whose folders lie in a temporary directory, and a way to await
// the storage and remux operations directly on the global runtime.
#pragma once

#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "support/fake_shell.hpp"
#include "support/ipc_answers.hpp"
#include "support/temp_dir.hpp"
#include "utils/binaries/bundled.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tovalo::testing {

class MediaCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = FakeShell::create(dir_.path());
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
    }

    platform::shell::IpcAnswer call(std::string command, const nlohmann::json& args) {
        return call_with(std::move(command), platform::shell::IpcJsonBody{args.dump()}, {});
    }
    platform::shell::IpcAnswer call_with(std::string command, platform::shell::IpcBody body,
                                         platform::shell::IpcHeaders headers) {
        auto answer = shell_->call("main", std::move(command), std::move(body), std::move(headers),
                                   std::chrono::milliseconds(60000));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    static nlohmann::json json_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_json(answer); }
    static std::string message_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_error_message(answer); }

    // Awaits `task` on the global runtime, which the commands use too.
    template <class T>
    static T await(platform::async::Task<T> task) {
        auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task),
                                              std::chrono::seconds(60));
        if (!done) throw std::runtime_error("task did not finish: " + done.error().message());
        return std::move(*done);
    }

    const std::filesystem::path& local_data() const { return shell_->directories().local_data; }
    const std::filesystem::path& cache() const { return shell_->directories().cache; }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The names in a folder, sorted; none when it does not exist.
    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    // The application's own copy of a media tool (linked beside the test program).
    static std::filesystem::path bundled(std::string_view name) {
        auto path = utils::binaries::resolve_bundled_binary_path(name);
        EXPECT_TRUE(path) << name << " is not linked beside the test executable";
        return path.value_or(std::filesystem::path(name));
    }
    // A two-second 64x64 clip at 10 frames per second, made by the real ffmpeg.
    static void make_clip(const std::filesystem::path& out) {
        std::filesystem::create_directories(out.parent_path());
        const auto made = out.parent_path() / "generated-clip.mp4";
        auto r = platform::process::run(platform::process::Command(bundled("ffmpeg"))
                                            .args({"-v", "error", "-y", "-f", "lavfi", "-i",
                                                   "testsrc=duration=2:size=64x64:rate=10", "-pix_fmt", "yuv420p",
                                                   made.string()}),
                                        std::chrono::seconds(60));
        ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().to_string());
        std::filesystem::rename(made, out);
    }

    TempDir dir_;
    std::shared_ptr<FakeShell> shell_;
};

} // namespace tovalo::testing
