// Commands as the page calls them: the program's dispatcher on a FakeShell
// with the windows "main" and "session-1", over a real settings table that
// start-up registered.
#pragma once

#include "app/program.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <memory>

namespace tovalo::commands::application::testing {

class SettingsCommandTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = tovalo::testing::FakeShell::create(dir_.path());
        main = shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell->manage<db_utils::SettingsRepository>(settings);
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<tovalo::testing::FakeWindow> main;
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

} // namespace tovalo::commands::application::testing
