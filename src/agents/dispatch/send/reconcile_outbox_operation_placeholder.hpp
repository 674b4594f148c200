// Stands in until the agent dispatch reads the agents' saved histories.
#pragma once

#include "agents/dispatch/send/reconcile_outbox_operation.hpp"

namespace tovalo::agents::dispatch::send {

class PlaceholderOutboxOperationReconciler final : public OutboxOperationReconciler {
public:
    platform::async::Task<ReconciledOutboxOperation>
    reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                               std::string operation_id, std::optional<std::string> thread_id) override;
};

} // namespace tovalo::agents::dispatch::send
