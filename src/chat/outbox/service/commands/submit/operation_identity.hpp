// The identity of a submitted operation: the request fingerprint recorded once
// per (base session, operation id), the comparison of a later submission with
// it, and the answer a repeated submission converges on.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::outbox::service::commands::submit::operation_identity {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Request = model::records::WorkspaceChatOutboxSubmitRequest;
using CommandResult = model::records::WorkspaceChatOutboxCommandResult;

inline constexpr std::string_view kLogTarget = "app::chat::outbox::service::commands::submit::operation_identity";
inline constexpr std::string_view kDeadOperationError =
    "The active run stopped before this message reached the agent. Review and send it again.";

// SHA-256 of the compact version-3 document, 64 lower-case hexadecimal digits.
Result<std::string> request_fingerprint(const Request& request);

// The fingerprint recorded for (base session id, operation id), read on the
// blocking pool.
platform::async::Task<Result<std::optional<std::string>>> load_recorded_fingerprint(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string base_session_id, std::string operation_id);

// True when the same fingerprint is recorded, false when none is; a conflict
// when another one is.
platform::async::Task<Result<bool>> recorded_identity_matches(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                              Request request, std::string fingerprint);

// The sending entries of the request's operation become held for the user.
// The submission itself no longer holds them; entries held so are still
// recognised by holds_operation_for_user.
std::vector<Entry> block_dead_accepted_operation(std::vector<Entry> entries, const Request& request);

// Whether the session holds an entry of the operation for the user's review:
// queued, not drained, with the unconfirmed-delivery or dead-operation text.
bool holds_operation_for_user(const std::vector<Entry>& entries, std::string_view operation_id);

// For a recorded, equal fingerprint: the session's visible entries when the
// operation was sent, is still owned by a live run, has an acceptance without
// a live owner (left as it is for the outbox's reconciliation), is held for
// the user, or is gone; none when it is still in an outbox of the scope and
// the submission goes on.
platform::async::Task<Result<std::optional<CommandResult>>> converged_submit_result(
    std::shared_ptr<platform::shell::AppHandle> app, Request request);

// The command result over the visible entries, without an accepted operation.
CommandResult complete(const std::vector<Entry>& entries);

} // namespace tovalo::chat::outbox::service::commands::submit::operation_identity
