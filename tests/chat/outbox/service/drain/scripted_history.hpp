// A scripted agent history for the outbox's protocol reconciliation: per
// operation, the committed result, absence or a failed lookup; every lookup
// is recorded, and one may edit the outbox before it answers.
#pragma once

#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "platform/async/runtime.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::testing {

struct HistoryLookup {
    std::string session_id;
    std::string operation_id;
    std::optional<std::string> thread_id;

    bool operator==(const HistoryLookup&) const = default;
};

// An outbox change a lookup makes before it answers, as another writer would.
struct LookupEdit {
    std::string session_id;
    storage::persistence::EntriesChange change;
};

class ScriptedAgentHistory final : public agents::dispatch::send::OutboxOperationReconciler {
public:
    platform::async::Task<agents::dispatch::send::ReconciledOutboxOperation> reconcile_outbox_operation(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string operation_id,
        std::optional<std::string> thread_id) override {
        agents::dispatch::send::ReconciledOutboxOperation answer{std::optional<contracts::ChatSendResult>{}};
        std::optional<LookupEdit> edit;
        {
            std::lock_guard lock(mutex_);
            lookups_.push_back({session_id, operation_id, thread_id});
            if (auto it = answers.find(operation_id); it != answers.end()) answer = it->second;
            edit = std::exchange(edit_before_answer, std::nullopt);
        }
        if (edit) {
            auto edited = co_await storage::persistence::mutate_session_entries_by(app, edit->session_id, false,
                                                                                   std::move(edit->change));
            (void)edited;
        }
        co_return answer;
    }

    std::vector<HistoryLookup> lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

    // Absent from the history unless listed here.
    std::map<std::string, agents::dispatch::send::ReconciledOutboxOperation> answers;
    std::optional<LookupEdit> edit_before_answer;

    static agents::dispatch::send::ReconciledOutboxOperation committed(std::string operation_id) {
        contracts::ChatSendResult result;
        result.status = contracts::ChatSendStatus::Sent;
        result.operation_id = std::move(operation_id);
        result.run_id = "run-history";
        return std::optional<contracts::ChatSendResult>(std::move(result));
    }
    static agents::dispatch::send::ReconciledOutboxOperation failed(std::string text) {
        return agents::dispatch::send::ReconciledOutboxOperation(std::unexpected(std::move(text)));
    }

private:
    mutable std::mutex mutex_;
    std::vector<HistoryLookup> lookups_;
};

} // namespace tovalo::chat::outbox::testing
