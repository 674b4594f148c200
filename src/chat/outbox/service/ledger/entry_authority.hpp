// Commit authority over a list of outbox entries: which of their operations
// the operation ledger proves were delivered (their entries leave the outbox,
// whatever it says) and which may have reached the agent without proof (their
// entries are held until the user has looked). Computed from a snapshot and
// without any lock; the callers apply it to the list they hold or read again.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/service/scope/entries.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::outbox::service::ledger {

inline constexpr std::string_view kCommitAuthorityLogTarget = "app::chat::outbox::service::ledger::commit_authority";

// Disjoint: an operation proven sent is never also in review.
struct EntryCommitAuthority {
    scope::OperationIds sent_operation_ids;
    scope::OperationIds review_operation_ids;
};

// The verdicts of one pass before the live owners are known.
struct InitialCommitAuthority {
    scope::OperationIds sent;
    scope::OperationIds accepted;  // accepted in flight; also in review
    scope::OperationIds review;
};

// Each distinct, non-blank operation id once, in entry order. A ledger that
// cannot be read puts the operation in review, with a warning.
platform::async::Task<InitialCommitAuthority> collect_initial_commit_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::vector<model::records::WorkspaceChatOutboxEntry> entries);

// The accepted operations whose accepted run is registered for a session of
// the scope, judged against one snapshot of the active runs. An accepted
// result that cannot be read leaves its operation out.
platform::async::Task<scope::OperationIds> live_accepted_operation_ids(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, scope::OperationIds accepted);

// Never fails: the errors of the ledger only withhold proof.
platform::async::Task<EntryCommitAuthority> commit_authority_for_entries(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::vector<model::records::WorkspaceChatOutboxEntry> entries);

} // namespace tovalo::chat::outbox::service::ledger
