/*
 * Chooses a lookup, the registered one or a new AgentHistoryReconciler, and awaits it. The
 * built-in one reads the stored session to learn its agent, then passes the same four arguments to
 * that agent's history. Errors travel as plain text, so those of the session lookup are converted
 * here, while the history's answer is returned as it came.
 */
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"

#include "agents/claude/history/reconcile.hpp"
#include "agents/codex/history/session_access/chat/history_reconciliation.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::send {

namespace {

// Holds no state, so an instance can be made for one call and dropped afterwards.
class AgentHistoryReconciler final : public OutboxOperationReconciler {
public:
    platform::async::Task<ReconciledOutboxOperation> reconcile_outbox_operation(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string operation_id,
        std::optional<std::string> thread_id) override {
        // Handle and session id are copied because the history lookup below takes them over.
        auto stored = co_await session(app, session_id);
        // A failed read must stay distinct from an empty result: the error says that nothing is
        // known, while a value holding no send result says that the operation did not reach the
        // agent.
        if (!stored) co_return std::unexpected(stored.error().to_string());
        switch (stored->agent) {
        case runtime::ChatAgent::Codex: {
            auto found = co_await codex::history::session_access::chat::history_reconciliation::
                reconcile_codex_outbox_operation(std::move(app), std::move(session_id), std::move(operation_id),
                                                 std::move(thread_id));
            co_return found;
        }
        case runtime::ChatAgent::Claude: {
            auto found = co_await claude::history::reconcile_operation(std::move(app), std::move(session_id),
                                                                       std::move(operation_id), std::move(thread_id));
            co_return found;
        }
        }
        // An unrecognized agent is likewise a failed lookup, not an operation that was not found.
        co_return std::unexpected(unknown_session_agent().to_string());
    }
};

} // namespace

OutboxOperationReconciler::~OutboxOperationReconciler() = default;

platform::async::Task<ReconciledOutboxOperation>
reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                           std::string operation_id, std::optional<std::string> thread_id) {
    // Must come before the handle is moved into the call below. The local pointer also keeps the
    // lookup alive until its task has finished.
    std::shared_ptr<OutboxOperationReconciler> reconciler = app->try_state<OutboxOperationReconciler>();
    if (!reconciler) reconciler = std::make_shared<AgentHistoryReconciler>();
    auto outcome = co_await reconciler->reconcile_outbox_operation(std::move(app), std::move(session_id),
                                                                   std::move(operation_id), std::move(thread_id));
    co_return outcome;
}

} // namespace tovalo::agents::dispatch::send
