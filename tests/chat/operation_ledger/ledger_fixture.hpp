// A real database for the operation ledger's tests, with the memory fallback
// emptied around each test and ways to make the table fail.
#pragma once

#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/db_test.hpp"

#include <memory>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovalo::chat::operation_ledger::testing {

using contracts::ChatOperationLedgerEntry;

inline ChatOperationLedgerEntry ledger_entry(std::string status, std::int64_t at) {
    ChatOperationLedgerEntry e;
    e.status = std::move(status);
    e.updated_at = at;
    return e;
}

// The value of a ledger outcome; a failure ends the test with its text.
template <class T>
T ok(std::expected<T, std::string> outcome) {
    if (!outcome) throw std::runtime_error(outcome.error());
    return std::move(*outcome);
}

class LedgerDbTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        repo = std::make_shared<db_utils::SettingsRepository>(pool_);
        memory::clear_operation_ledger_memory_fallback_for_tests();
    }
    void TearDown() override { memory::clear_operation_ledger_memory_fallback_for_tests(); }

    std::optional<db_utils::OperationLedgerRow> row(const std::string& session, const std::string& op) {
        return MUST(repo->load_operation_ledger_row(session, op));
    }
    void put(const std::string& session, const std::string& op, const std::string& status,
             std::optional<std::string> result_json, std::int64_t at) {
        exec("INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, result_json, updated_at) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (app_session_id, operation_id) DO UPDATE SET "
             "status = excluded.status, result_json = excluded.result_json, updated_at = excluded.updated_at",
             {session, op, status, result_json, at});
    }
    // Every insert and update of the table fails; reads go on.
    void fail_writes() {
        exec("CREATE TRIGGER ledger_insert_fails BEFORE INSERT ON chat_operation_ledger "
             "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
        exec("CREATE TRIGGER ledger_update_fails BEFORE UPDATE ON chat_operation_ledger "
             "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    }
    void allow_writes() {
        exec("DROP TRIGGER ledger_insert_fails");
        exec("DROP TRIGGER ledger_update_fails");
    }
    // Reads and writes fail while the table is away.
    void hide_table() { exec("ALTER TABLE chat_operation_ledger RENAME TO chat_operation_ledger_away"); }
    void restore_table() { exec("ALTER TABLE chat_operation_ledger_away RENAME TO chat_operation_ledger"); }

    std::shared_ptr<db_utils::SettingsRepository> repo;
};

} // namespace tovalo::chat::operation_ledger::testing
