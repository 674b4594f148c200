// The maintenance commands called as the page calls them: through the
// program's dispatcher over a fake shell whose data folder holds a real
// database with the full schema.
#pragma once

#include "app/program.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tovalo::commands::maintenance {

class MaintenanceCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = testing::FakeShell::create(dir_.path());
        shell_->add_window("main");
        ipc::CommandRegistry registry;
        app::register_commands(registry);
        dispatcher_ = std::make_shared<const ipc::Dispatcher>(std::move(registry), nullptr, &runtime_);
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(dispatcher_);
        shell_->install_handlers(std::move(handlers));
    }

    std::filesystem::path data_dir() const { return shell_->directories().local_data; }
    std::filesystem::path database_path() const { return data_dir() / "appdata.db"; }

    // The database file, its pool and the error log, as start-up leaves them.
    void open_database() {
        std::filesystem::create_directories(data_dir());
        ASSERT_TRUE(platform::sql::create_database_file(database_path()));
        auto pool = platform::sql::Pool::connect(database_path(), platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        auto applied = db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema);
        ASSERT_TRUE(applied) << applied.error().to_string();
        shell_->manage(pool_);
        shell_->manage(std::make_shared<db_utils::ErrorLogRepository>(pool_));
    }

    // The answer's body and whether it resolved.
    std::pair<bool, nlohmann::json> call(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                                         std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
        if (!answer) {
            ADD_FAILURE() << "no answer";
            return {false, nullptr};
        }
        return {answer->ok, nlohmann::json::parse(answer->json)};
    }

    testing::TempDir dir_;
    platform::async::Runtime runtime_{platform::async::Runtime::Options{2, 2, nullptr}};
    std::shared_ptr<testing::FakeShell> shell_;
    std::shared_ptr<const ipc::Dispatcher> dispatcher_;
    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::commands::maintenance
