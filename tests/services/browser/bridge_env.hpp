// Every bridge test gets its own home, runtime, cache and temp folders, and no
// host or origin overrides from the environment that runs the tests.
#pragma once

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace tovalo::testing {

class BridgeEnvTest : public ::testing::Test {
protected:
    // Only the temp folder is made here. The home, runtime and cache folders do not exist yet, so
    // tests can see whether the code creates them.
    BridgeEnvTest() { std::filesystem::create_directories(dir_.path() / "tmp"); }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
    std::filesystem::path bridge_dir() const { return runtime_dir() / "Tovalo" / "browser-bridge"; }

    // An executable host program that the environment override names.
    std::filesystem::path install_host_program() {
        auto path = root() / "bin" / "tovalo-browser-bridge-host";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // The override lasts until the fixture is destroyed, not just for this call.
        host_.emplace("TOVALO_BROWSER_BRIDGE_HOST", path.c_str());
        return path;
    }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        // lstat describes a link itself, not its target. A missing path gives 0, and the wider
        // mask below also shows set-id and sticky bits.
        if (::lstat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    static std::string read_text(const std::filesystem::path& path) {
        // A file that cannot be opened reads as empty text, the same as an empty file.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void write_text(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on file when the
        // call returns. An existing file keeps its mode.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

private:
    // This must stay the first member: the ones below build their values from its path, and it has
    // to outlive them.
    TempDir dir_;
    ScopedEnv home_env_{"HOME", (dir_.path() / "home").c_str()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (dir_.path() / "run").c_str()};
    ScopedEnv cache_env_{"XDG_CACHE_HOME", (dir_.path() / "cache").c_str()};
    ScopedEnv tmp_env_{"TMPDIR", (dir_.path() / "tmp").c_str()};
    ScopedEnv origins_env_{"TOVALO_CHROME_EXTENSION_ORIGINS", nullptr};
    ScopedEnv host_env_{"TOVALO_BROWSER_BRIDGE_HOST", nullptr};
    std::optional<ScopedEnv> host_; // after host_env_: restored before it
};

} // namespace tovalo::testing
