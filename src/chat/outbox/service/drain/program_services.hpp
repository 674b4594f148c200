// The program's outbox drain services, registered in the application's shared
// state at start-up. Built: the operation ledger's part (the two queries of a
// submission, commit authority and sent-ledger reconciliation), load-time
// recovery, the next drainable entry with its holds, protocol reconciliation
// of sending entries, the drain step and the exact selection preflight.
#pragma once

#include "chat/outbox/service/drain/services.hpp"

namespace tovalo::chat::outbox::service::drain {

class ProgramOutboxDrainServices final : public OutboxDrainServices {
public:
    platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(
        AppPtr app, std::string session_id, Entry entry, std::int64_t now,
        std::optional<PrevalidatedSend> prevalidated, bool steer_lane) override;
    platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id) override;
    platform::async::Task<Result<DrainableEntries>> next_drainable_entry(AppPtr app, std::string session_id,
                                                                         Entries entries) override;
    platform::async::Task<Result<ReconciledEntries>> reconcile_sending_entries_from_protocol(
        AppPtr app, std::string session_id, Entries entries) override;
    platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(AppPtr app,
                                                                                   std::string session_id,
                                                                                   Entries entries) override;
    platform::async::Task<Result<SelectionPreflight>> preflight_exact_entry_selection(AppPtr app,
                                                                                      std::string session_id,
                                                                                      Entry entry) override;
    platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(AppPtr app,
                                                                                  std::string session_id,
                                                                                  std::string operation_id) override;
    platform::async::Task<Result<std::optional<contracts::ChatSendResult>>>
    accepted_operation_result_for_session_scope(AppPtr app, std::string session_id,
                                                std::string operation_id) override;
    platform::async::Task<Result<CommitAuthoritySnapshot>> commit_authority_for_entries(AppPtr app,
                                                                                        std::string session_id,
                                                                                        Entries entries) override;
};

} // namespace tovalo::chat::outbox::service::drain
