// The set-up hook inside the real GTK shell: a private session bus with a
// tray watcher, the database the critical phase leaves behind, the program's
// own shared state and command table, and the page revealing its window.
// The program's shared state lives for the rest of the process (its services
// hold the application); its tray icon goes off the bus when the shell's loop
// ends, so the tests that follow, in any order, find the bus without it.
#if defined(TOVALO_SHELL_TESTS_WITH_APP)

#include "app/program.hpp"
#include "commands/application/language.hpp"
#include "commands/application/main_window.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/gtk/desktop_bus_fake.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/sql/sql.hpp"
#include "setup_handlers/setup_app.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_controller.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>

namespace tovalo::testing::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<db_utils::SettingsRepository> fresh_settings(const std::filesystem::path& path) {
    EXPECT_TRUE(platform::sql::create_database_file(path));
    auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
    EXPECT_TRUE(pool);
    EXPECT_TRUE(db_utils::migration_utils::execute_script_in_transaction(**pool,
                                                                         db_utils::migration_system::kConsolidatedSchema));
    return std::make_shared<db_utils::SettingsRepository>(*pool);
}

TEST(StartUpInTheShell, TheHookBringsUpTrayPreferencesListenersAndTheDeferredPhase) {
    commands::application::reset_main_window_revealed_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
    utils::statics::reset_file_lock_manager_for_tests();
    platform::shell::reset_global_app_handle_for_tests();
    platform::log::capture_start();

    TempDir dir;
    auto settings = fresh_settings(dir.path() / "appdata.db");
    ASSERT_TRUE(settings->set_setting("minimize_to_tray_on_close", "true"));
    ASSERT_TRUE(settings->set_setting("ui.language", "de"));

    ipc::CommandRegistry registry;
    app::register_commands(registry);
    ShellHarness harness;
    harness.setup.handlers.on_ipc_call =
        ipc::Dispatcher::handler(std::make_shared<const ipc::Dispatcher>(std::move(registry), nullptr));
    harness.setup.register_state = [](Shell& shell) { app::register_shared_state(shell); };
    std::vector<std::string> fatal;
    std::vector<std::string> order;
    harness.setup.setup_hook = [&](const std::shared_ptr<Shell>& shell) {
        setup_handlers::SetupSteps steps;
        steps.fatal = [&](std::string_view message) { fatal.emplace_back(message); };
        // The database step of start-up is covered on its own; here it hands over a ready database.
        steps.critical_phase = [&](setup_handlers::AppPtr app) -> platform::async::Task<Result<void>> {
            order.push_back("critical");
            app->manage(settings);
            co_return Result<void>{};
        };
        auto result = setup_handlers::setup_app_with(shell, std::move(steps));
        order.push_back("hook returned");
        return result;
    };

    DesktopBusFake panel({"--watcher"});
    ASSERT_TRUE(panel.ready());
    int terminated_status = 0;
    const int status = harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return shell.get_window("main") && *shell.get_window("main")->is_visible(); }));
        EXPECT_EQ(order, (std::vector<std::string>{"critical", "hook returned"}));
        EXPECT_TRUE(fatal.empty());
        EXPECT_EQ(utils::statics::bg_prefs_get(), (utils::statics::BgPrefs{.minimize_to_tray_on_close = true}));
        EXPECT_TRUE(panel.next("registered"));
        EXPECT_TRUE(shell.try_state<tray::TrayController>());
        EXPECT_EQ(commands::application::language::messages(shell).quit_label, "Beenden");
        EXPECT_EQ(platform::shell::global_app_handle().get(), &shell);
        // The deferred phase finds no server and ends early.
        EXPECT_TRUE(harness.wait_for([] {
            return platform::log::capture_peek().find(
                       "No selected server URL or saved region found; skipping API client initialization") !=
                   std::string::npos;
        }));
        // The listeners exist from the start.
        auto id = shell.listen("device-link-status", [&](std::string_view payload) {
            if (payload.find("terminated") != std::string_view::npos) ++terminated_status;
        });
        (void)shell.emit("terminate-connections", nullptr);
        EXPECT_TRUE(harness.wait_for([&] { return terminated_status == 1; }));
        shell.unlisten(id);
    });
    EXPECT_EQ(status, 0);
    // As the program does once its shell has stopped: the services in the
    // handle's state and the handle let go of each other, on this thread,
    // with the main loop gone.
    auto handle = platform::shell::global_app_handle();
    ASSERT_TRUE(handle);
    handle->clear_state();
    EXPECT_FALSE(handle->try_state<tray::TrayController>());
    EXPECT_FALSE(handle->try_state<db_utils::SettingsRepository>());
    handle.reset();
    (void)platform::log::capture_take();
    utils::statics::reset_bg_prefs_for_tests();
    utils::statics::reset_file_lock_manager_for_tests();
    platform::shell::reset_global_app_handle_for_tests();
}

} // namespace
} // namespace tovalo::testing::shell

#endif
