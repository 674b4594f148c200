// What the skill command tests share: a temporary root with a project and a
// home folder (HOME points at it), and the program's dispatcher behind a fake
// shell whose calls come from the main window.
#pragma once

#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tovalo::testing {

inline void write_test_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

class SkillCommandsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::canonical(tmp.path());
        project = root / "project";
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(root / "home");
        home_env.emplace("HOME", (root / "home").c_str());
        shell = FakeShell::create(root / "app");
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }

    platform::shell::IpcAnswer call(const std::string& command, const nlohmann::json& args) {
        auto answer = shell->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {},
                                  std::chrono::milliseconds(5000));
        EXPECT_TRUE(answer) << command << " was not answered";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    TempDir tmp;
    std::filesystem::path root, project;
    std::optional<ScopedEnv> home_env;
    std::shared_ptr<FakeShell> shell;
};

} // namespace tovalo::testing
