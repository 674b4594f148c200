// The program's dispatcher on a fake shell with a scripted secret store and
// the shared TokenManager, calling commands as the page does from "main".
#pragma once

#include "app/program.hpp"
#include "auth/token_manager.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/log/log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::auth {

// Each test gets its own shell, store and token manager, while the log filter and capture set here
// are process-wide and are put back in TearDown.
class AuthCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        shell_->manage<platform::keyring::SecretStore>(store_);
        shell_->manage<tovalo::auth::TokenManager>(tokens_);
        platform::log::set_filter("warn,app=info,app::auth=debug,app::commands=debug");
        // The filter is set before capture begins, and a test may read log() at any point until
        // TearDown takes the captured text.
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    // EXPECT cannot stop a function that returns a value, so a call with no answer within 8000 ms
    // records the failure and hands back a default answer for the caller to inspect.
    platform::shell::IpcAnswer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::milliseconds(8000));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    static nlohmann::json json_of(const platform::shell::IpcAnswer& answer) { return nlohmann::json::parse(answer.json); }
    std::string log() const { return platform::log::capture_peek(); }

    // Member order matters: shell_ is built from dir_.path() and tokens_ from store_, so each must
    // be declared after what it uses.
    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_ = tovalo::testing::FakeShell::create(dir_.path());
    std::shared_ptr<tovalo::testing::FakeSecretStore> store_ = std::make_shared<tovalo::testing::FakeSecretStore>();
    std::shared_ptr<tovalo::auth::TokenManager> tokens_ = tovalo::auth::TokenManager::create(store_);
};

} // namespace tovalo::commands::auth
