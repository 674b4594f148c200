// A real repository and the program's dispatcher behind a fake shell, so that
// a test calls the filesystem commands as the page does: arguments as JSON
// text, the answer (or the failure) as the page receives it.
#pragma once

#include "app/program.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tovalo::testing {

class GitRepoPageTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        shell_ = FakeShell::create(root_ / "app");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
    }

    platform::shell::IpcAnswer call(std::string command, const nlohmann::json& args) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::seconds(60));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::shared_ptr<FakeShell> shell_;
};

} // namespace tovalo::testing
