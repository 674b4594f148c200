// The settings commands as the page calls them: through the program's
// dispatcher, from the main window, on a real settings table.
#pragma once

#include "app/program.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/log/log.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tovalo::testing {

class SettingsCommandsTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell->manage<db_utils::SettingsRepository>(settings);
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    platform::shell::IpcAnswer call(std::string command, std::string args = "{}",
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto answer = shell->call("main", std::move(command), platform::shell::IpcJsonBody{std::move(args)}, {}, wait);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::optional<std::string> stored(std::string_view key) const { return MUST(settings->get_setting(key)); }
    void store(std::string_view key, std::string_view value) { ASSERT_TRUE(settings->set_setting(key, value)); }

    // Every later write of `key` fails in the database itself.
    void refuse_writes_of(std::string_view key, std::string_view message = "refused by the test") {
        exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON app_settings WHEN NEW.key = '{0}' "
                         "BEGIN SELECT RAISE(ABORT, '{1}'); END",
                         key, message));
    }

    std::string logs() const { return platform::log::capture_peek(); }

    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

} // namespace tovalo::testing
