// The host program run the way Chrome runs it, by the scripted Chrome harness
// (tests/fakes/fake_chrome), with the test's private home, runtime and temp
// folders. A run's output is split into the frames the host wrote, its
// standard error lines and its exit.
#pragma once

#include "fakes/browser_extension_client/launcher.hpp"
#include "services/browser/bridge_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tovalo::testing {

class HostHarnessTest : public BridgeEnvTest {
protected:
    // An origin the test allows through "TOVALO_CHROME_EXTENSION_ORIGINS".
    static constexpr const char* kTestOrigin = "chrome-extension://testextensionorigin/";
    // Runs end in seconds; the bound only keeps a broken host from hanging the
    // suite, and stays below the suite's own time-out.
    static constexpr std::chrono::milliseconds kRunLimit{240'000};

    struct HostRun {
        std::string output;  // the harness's whole output, for failure messages
        std::vector<std::string> frames;
        std::vector<std::string> stderr_lines;
        std::vector<std::string> commands;
        std::vector<std::string> bad_frames;
        std::string exit;    // "exit 0", "signal 11", or empty when the harness did not say
        int harness_status = -1;
    };

    std::filesystem::path socket_path() const { return bridge_dir() / "bridge.sock"; }
    std::filesystem::path secret_path() const { return bridge_dir() / "ipc-secret"; }

    // The harness's arguments for a host started with `origin` (none: no argument).
    std::vector<std::string> harness_args(std::optional<std::string> origin = kTestOrigin) const {
        std::vector<std::string> args{"--host", TOVALO_BRIDGE_HOST_PROGRAM, "--allowed", kTestOrigin,
                                      "--home", home().string(), "--runtime", runtime_dir().string(),
                                      "--tmp", (root() / "tmp").string()};
        if (origin) {
            args.push_back("--origin");
            args.push_back(*origin);
        }
        return args;
    }

    // `with_input`: the harness's standard input is a pipe the test ends (reload mode).
    FakeExtensionClient start_harness(const std::vector<std::string>& args, bool with_input = false) {
        return FakeExtensionClient(TOVALO_FAKE_CHROME, args, root() / ("chrome-" + std::to_string(++runs_) + ".out"),
                                   with_input);
    }

    static HostRun finish(FakeExtensionClient& harness) {
        HostRun run;
        run.harness_status = harness.wait(kRunLimit);
        run.output = harness.output();
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            const auto take = [&](std::string_view prefix, std::vector<std::string>& into) {
                if (!line.starts_with(prefix)) return false;
                into.push_back(line.substr(prefix.size()));
                return true;
            };
            if (take("frame ", run.frames) || take("stderr ", run.stderr_lines) || take("command ", run.commands) ||
                take("bad-frame ", run.bad_frames))
                continue;
            if (line.starts_with("exit ") || line.starts_with("signal ")) run.exit = line;
        }
        return run;
    }

    HostRun run_harness(const std::vector<std::string>& args) {
        auto harness = start_harness(args);
        return finish(harness);
    }

    // Send mode: `extra` adds the inputs (--frame, --input) and any other option.
    HostRun send(const std::vector<std::string>& extra, std::optional<std::string> origin = kTestOrigin) {
        auto args = harness_args(std::move(origin));
        args.insert(args.end(), {"--mode", "send"});
        args.insert(args.end(), extra.begin(), extra.end());
        return run_harness(args);
    }

    // A file of raw bytes for --input.
    std::string input_file(const std::string& bytes) {
        const auto path = root() / ("input-" + std::to_string(++inputs_) + ".bin");
        write_text(path, bytes);
        return path.string();
    }

    static std::string length_bytes(std::uint32_t length) {
        std::string bytes(sizeof length, '\0');
        std::memcpy(bytes.data(), &length, sizeof length);
        return bytes;
    }
    static std::string frame(const std::string& payload) {
        return length_bytes(static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // The failure reply frame the host writes for `failure`.
    static std::string failure_frame(const std::string& failure) {
        return nlohmann::json{{"type", "tovalo.error"}, {"error", failure}}.dump();
    }

    // Exactly one failure, reported both ways, and a normal exit.
    static void expect_failure(const HostRun& run, const std::string& failure) {
        EXPECT_EQ(run.frames, std::vector<std::string>{failure_frame(failure)}) << run.output.substr(0, 4000);
        EXPECT_EQ(run.stderr_lines, std::vector<std::string>{"Tovalo browser native host failed: " + failure})
            << run.output.substr(0, 4000);
        EXPECT_EQ(run.exit, "exit 0") << run.output.substr(0, 4000);
        EXPECT_TRUE(run.bad_frames.empty()) << run.output.substr(0, 4000);
    }

    // The failure text of a run that failed once (empty otherwise).
    static std::string failure_of(const HostRun& run) {
        if (run.frames.size() != 1) return {};
        auto value = nlohmann::json::parse(run.frames[0], nullptr, false);
        if (!value.is_object() || value.value("type", "") != "tovalo.error") return {};
        return value.value("error", "");
    }

private:
    int runs_ = 0;
    int inputs_ = 0;
};

} // namespace tovalo::testing
