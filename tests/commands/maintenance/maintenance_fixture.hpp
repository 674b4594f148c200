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

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // Before any call: a data folder whose name is not valid UTF-8.
    void use_data_folder_not_utf8() {
        auto dirs = shell_->directories();
        dirs.local_data = dir_.path() / "data-\xff";
        shell_->set_directories(dirs);
    }

    std::filesystem::path data_dir() const { return shell_->directories().local_data; }
    std::filesystem::path database_path() const { return data_dir() / "appdata.db"; }

    // The database file, its pool and the error log, as start-up leaves them.
    // `file` is the data folder's "appdata.db" unless a test needs the pool's
    // file elsewhere.
    void open_database(std::optional<std::filesystem::path> file = std::nullopt) {
        const auto path = file.value_or(database_path());
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        auto applied = db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema);
        ASSERT_TRUE(applied) << applied.error().to_string();
        shell_->manage(pool_);
        shell_->manage(std::make_shared<db_utils::ErrorLogRepository>(pool_));
    }

    // Two rows that break NOT NULL constraints, made by tightening the table's
    // schema after they were written: "PRAGMA integrity_check" reports each
    // (also on a read-only connection, which skips CHECK constraints), and
    // VACUUM copies them as they are. Answers the check's rows.
    std::vector<std::string> write_not_null_violations() {
        auto conn = pool_->acquire();
        EXPECT_TRUE(conn);
        if (!conn) return {};
        EXPECT_TRUE((*conn)->execute_batch("CREATE TABLE loose (x INTEGER, y INTEGER);"
                                           "INSERT INTO loose VALUES (NULL, 1), (2, NULL);"));
        auto version = (*conn)->query_one("PRAGMA schema_version");
        EXPECT_TRUE(version);
        if (!version) return {};
        // The new schema version makes every pooled connection read the schema again.
        EXPECT_TRUE((*conn)->execute_batch(fmt::format(
            "PRAGMA writable_schema = ON;"
            "UPDATE sqlite_schema SET sql = 'CREATE TABLE loose (x INTEGER NOT NULL, y INTEGER NOT NULL)' "
            "WHERE name = 'loose';"
            "PRAGMA schema_version = {};"
            "PRAGMA writable_schema = OFF;",
            *version->at(0).integer() + 1)));
        conn->release();
        std::vector<std::string> texts;
        auto rows = pool_->query("PRAGMA integrity_check");
        EXPECT_TRUE(rows);
        if (rows) {
            for (const auto& row : *rows) texts.push_back(*row.at(0).text());
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"NULL value in loose.x", "NULL value in loose.y"}));
        return texts;
    }

    // A child row whose parent is missing, written with foreign keys off on one
    // connection (on again before it goes back).
    void write_foreign_key_violation() {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                           "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id));"
                                           "PRAGMA foreign_keys = OFF;"
                                           "INSERT INTO child VALUES (7);"
                                           "PRAGMA foreign_keys = ON;"));
    }

    // Whether the answer resolved, and its body as the page reads it.
    std::pair<bool, std::string> call_raw(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                                          std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
        if (!answer) {
            ADD_FAILURE() << "no answer";
            return {false, "null"};
        }
        return {answer->ok, answer->json};
    }

    std::pair<bool, nlohmann::json> call(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                                         std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        auto [ok, raw] = call_raw(std::move(command), args, wait);
        return {ok, nlohmann::json::parse(raw)};
    }

    // The members of an answer object in the order the page receives them.
    static std::vector<std::string> keys_in_order(const std::string& raw) {
        std::vector<std::string> keys;
        const auto object = nlohmann::ordered_json::parse(raw);
        for (const auto& item : object.items()) keys.push_back(item.key());
        return keys;
    }

    testing::TempDir dir_;
    platform::async::Runtime runtime_{platform::async::Runtime::Options{2, 2, nullptr}};
    std::shared_ptr<testing::FakeShell> shell_;
    std::shared_ptr<const ipc::Dispatcher> dispatcher_;
    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::commands::maintenance
