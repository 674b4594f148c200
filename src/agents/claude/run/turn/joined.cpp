/*
 * Binds an outbox operation to a run through a database row keyed by session and operation id.
 * claim checks the attachments, inserts or reads the row, compares it with the request, asks the
 * saved history about a row left by another run, and at last records the operation as sending. The
 * queries on claude_operations go through spawn_blocking, so they do not block the coroutine's
 * thread. Refusals are unadmitted except when the saved history cannot be read, which is
 * uncertain.
 */
#include "agents/claude/run/turn/joined.hpp"

#include "agents/claude/history/reconcile.hpp"
#include "agents/claude/run/registry.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/send/input.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::claude::run::turn::joined {

namespace {

std::int64_t joined_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before the epoch gives 0 instead of a negative time.
    return std::max<std::int64_t>(since.count(), 0);
}

// The stored row of the claim; inserted by the first claim only.
Result<runtime::storage::ClaudeOperation> joined_insert_and_read(platform::sql::Pool& pool,
                                                                const chat::send::ChatSendRequest& request,
                                                                const std::string& display_text,
                                                                const std::string& attachments) {
    // On a repeated claim the conflict clause drops this insert with its fresh id, and the read
    // below returns the first row. Say run A stored id X: when run B claims the same operation it
    // gets back X and run A, so the Claude message id stays the same across attempts.
    TRY(pool.execute("INSERT INTO claude_operations(app_session_id, operation_id, native_message_id, run_id, "
                     "display_text, attachments, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(app_session_id, operation_id) DO NOTHING",
                     {request.session_id, request.operation_id, utils::ids::new_v4_uuid(), request.run_id, display_text,
                      attachments, joined_now_ms()}));
    auto row = TRY(pool.query_one("SELECT * FROM claude_operations WHERE app_session_id = ? AND operation_id = ?",
                                  {request.session_id, request.operation_id}));
    return runtime::storage::operation_from_row(row);
}

} // namespace

platform::async::Task<ClaimOutcome> claim(chat::send::ChatSendRequest request, std::string native_session_id) {
    const std::vector<nlohmann::json> values = request.attachments.value_or(std::vector<nlohmann::json>{});
    // Checked before the row is written, so a malformed attachment leaves nothing in the table.
    for (const auto& value : values) {
        auto read = chat::contracts::read_sent_attachment(value);
        if (!read) co_return run::unadmitted(read.error().to_string());
    }
    const std::string display_text = request.user_text.value_or(request.prompt_text);
    const std::string attachments = nlohmann::json(values).dump();
    std::shared_ptr<platform::sql::Pool> pool;
    if (request.app) pool = request.app->try_state<platform::sql::Pool>();
    if (!pool) co_return run::unadmitted(AppError::internal_error("the database pool is not registered yet").to_string());

    auto stored = co_await platform::async::spawn_blocking(
        [pool, request, display_text, attachments] { return joined_insert_and_read(*pool, request, display_text, attachments); });
    if (!stored) co_return run::unadmitted(stored.error().to_string());
    // The row of an earlier claim is kept as it was, so a request that reuses its operation id
    // with other text or attachments is refused here.
    if (stored->display_text != display_text || stored->attachments != values) {
        co_return run::unadmitted(AppError::conflict(std::string(kClaudeOperationDiffers)).to_string());
    }
    auto operation = std::move(*stored);
    // A fresh row carries this run's id and skips the block. Another id means an earlier run
    // claimed the message and may have sent it, so the history is asked first; only a clear
    // absence lets this run take the row over.
    if (operation.run_id != request.run_id) {
        auto reconciled = co_await history::reconcile_operation(request.app, request.session_id, request.operation_id,
                                                                native_session_id);
        if (!reconciled) co_return run::uncertain(reconciled.error());
        if (*reconciled) co_return DeliveredEarlier{std::move(**reconciled)};
        auto taken = co_await platform::async::spawn_blocking([pool, request] {
            return pool->execute("UPDATE claude_operations SET run_id = ? WHERE app_session_id = ? AND operation_id = ?",
                                 {request.run_id, request.session_id, request.operation_id});
        });
        if (!taken) co_return run::unadmitted(taken.error().to_string());
        operation.run_id = request.run_id;
    }
    auto recorded = co_await chat::send::operation_persistence::persist_sending_operation_if_needed(
        request.settings, request.session_id, request.operation_id, joined_now_ms());
    if (!recorded) co_return run::unadmitted(recorded.error());
    co_return Claimed{std::move(operation)};
}

std::string input_text(const chat::send::ChatSendRequest& request) {
    return chat::send::input::build_send_input(request.prompt_text, request.image_paths);
}

} // namespace tovalo::agents::claude::run::turn::joined
