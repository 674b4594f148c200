// The outbox's storage fixture with the operation ledger's table written
// directly, accepted send results, and runs placed in the real registry for
// the test's own sessions (removed again afterwards).
#pragma once

#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/log/log.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::chat::outbox::testing {

// Tests derive from this to place ledger rows and live runs beside the stored outboxes. The runs
// started through it are remembered in runs_, so teardown can end whatever a test leaves running.
class OutboxLedgerTest : public OutboxStorageTest {
public:
    void SetUp() override {
        // The base fixture is prepared first, because second_child is built from its child id.
        OutboxStorageTest::SetUp();
        second_child = child + "::run-2";
        other = "s-other-" + utils::ids::new_v4_uuid();
        platform::log::capture_start();
    }
    void TearDown() override {
        // The registry is not part of the test database, so leftover runs are ended here, before
        // the storage fixture goes away.
        for (const auto& [session, run_id] : runs_) runs::registry::finish_chat_run(session, run_id);
        (void)platform::log::capture_take();
        OutboxStorageTest::TearDown();
    }

    void put(const std::string& session, const std::string& operation_id, const std::string& status,
             std::optional<std::string> result_json = std::nullopt, std::int64_t at = 10) {
        // An upsert keyed on session and operation: a second put for the same pair replaces the
        // row instead of failing. Leaving out result_json also overwrites a result stored earlier.
        exec("INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, result_json, updated_at) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (app_session_id, operation_id) DO UPDATE SET "
             "status = excluded.status, result_json = excluded.result_json, updated_at = excluded.updated_at",
             {session, operation_id, status, result_json, at});
    }

    static contracts::ChatSendResult send_result(contracts::ChatSendStatus status, std::string operation_id,
                                                 std::optional<std::int64_t> accepted_at,
                                                 std::optional<std::string> run_id) {
        contracts::ChatSendResult result;
        result.status = status;
        result.operation_id = std::move(operation_id);
        result.accepted_at = accepted_at;
        result.run_id = std::move(run_id);
        return result;
    }
    static std::string payload(const contracts::ChatSendResult& result) {
        operation_ledger::repository::DurableOperationLedgerPayload stored;
        stored.result = result;
        // The repository's own serializer writes the payload, so a test row has the form the
        // ledger code itself produces.
        return operation_ledger::repository::payload_json(stored);
    }
    // A "sending" row whose result the agent accepted for `run_id`.
    void put_accepted(const std::string& session, const std::string& operation_id, const std::string& run_id,
                      std::int64_t at = 10) {
        put(session, operation_id, "sending",
            payload(send_result(contracts::ChatSendStatus::Sending, operation_id, 5, run_id)), at);
    }

    void start_run(const std::string& session, const std::string& run_id) {
        // A failed ASSERT returns from this helper only, not from the calling test. It also skips
        // the line below, so teardown never ends a run that was not started here.
        ASSERT_TRUE(runs::registry::restore_chat_run(session, run_id));
        runs_.emplace_back(session, run_id);
    }
    void stop_run(const std::string& session, const std::string& run_id) {
        runs::registry::finish_chat_run(session, run_id);
        // Forgetting the pair keeps teardown from finishing the same run a second time.
        std::erase(runs_, std::make_pair(session, run_id));
    }

    std::size_t occurrences(const std::string& text, const std::string& needle) {
        std::size_t count = 0;
        // The search resumes one character after each hit, so overlapping matches count: "aa"
        // occurs twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }

    std::string second_child;
    std::string other;

private:
    std::vector<std::pair<std::string, std::string>> runs_;
};

} // namespace tovalo::chat::outbox::testing
