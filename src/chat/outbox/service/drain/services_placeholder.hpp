// Stands in for the outbox drain, the operation ledger and the send attempts
// until they are built: every service answers that it is not available yet,
// so a drain ends with its warning and leaves the outbox as it is, and a
// submission that needs the ledger is refused.
#pragma once

#include "chat/outbox/service/drain/services.hpp"

#include <string_view>

namespace tovalo::chat::outbox::service::drain {

inline constexpr std::string_view kDrainUnavailable = "The chat outbox drain is not available yet.";

class PlaceholderOutboxDrainServices final : public OutboxDrainServices {
public:
    platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(
        AppPtr app, std::string session_id, Entry entry, std::int64_t now,
        std::optional<PrevalidatedSend> prevalidated) override;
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
