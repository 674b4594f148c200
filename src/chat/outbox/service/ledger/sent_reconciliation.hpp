// Sent-ledger reconciliation: a message can be delivered while its outbox
// entry survives (the process stopped between the ledger's record and the
// removal, or another session of the scope sent the same operation). Entries
// of operations the ledger proves sent leave the session's stored outbox.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/scope/entries.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::ledger {

// Without sent proof: the snapshot as it came, nothing read again, written or
// emitted. With proof: the removal applied to the list read under the
// session's persist lock, which is written, cached and announced even when
// nothing was left to remove; `removed` tells whether an entry went.
platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::shared_ptr<platform::shell::AppHandle> app,
    std::string session_id);

// The write step: one read-modify-write of the session's outbox that removes
// the entries of those operations.
platform::async::Task<Result<ReconciledEntries>> reconcile_ledger_sent_entries(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, scope::OperationIds sent_operation_ids);

} // namespace tovalo::chat::outbox::service::ledger
