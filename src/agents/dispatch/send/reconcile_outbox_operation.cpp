#include "agents/dispatch/send/reconcile_outbox_operation.hpp"

#include "agents/dispatch/send/reconcile_outbox_operation_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::send {

OutboxOperationReconciler::~OutboxOperationReconciler() = default;

platform::async::Task<ReconciledOutboxOperation>
PlaceholderOutboxOperationReconciler::reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle>,
                                                                 std::string, std::string,
                                                                 std::optional<std::string>) {
    co_return ReconciledOutboxOperation(std::unexpected(std::string(kAgentHistoryUnavailable)));
}

platform::async::Task<ReconciledOutboxOperation>
reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                           std::string operation_id, std::optional<std::string> thread_id) {
    std::shared_ptr<OutboxOperationReconciler> reconciler = app->try_state<OutboxOperationReconciler>();
    if (!reconciler) reconciler = std::make_shared<PlaceholderOutboxOperationReconciler>();
    auto outcome = co_await reconciler->reconcile_outbox_operation(std::move(app), std::move(session_id),
                                                                   std::move(operation_id), std::move(thread_id));
    co_return outcome;
}

} // namespace tovalo::agents::dispatch::send
