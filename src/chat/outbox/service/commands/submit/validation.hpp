// Whether a submitted message may be stored, whether a request that reuses
// an operation id is the same submission as the entry already queued under
// it, and which model selection the stored entry carries. Pure functions:
// the submission flow owns every lock, read and write around them.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::commands::submit::validation {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Request = model::records::WorkspaceChatOutboxSubmitRequest;

inline constexpr std::string_view kChangedMessage = "A changed queued message requires a new operationId.";
inline constexpr std::string_view kConcreteExpectation =
    "expectedChatSettings must contain a concrete model and reasoning effort";

// The first failing check of seven, in order, as an invalid-argument error.
Result<void> validate_outbox_submit_request(const Request& request);

// The entry with the request's queue id, unless the operation id belongs to
// an entry with another queue id (a conflict).
Result<std::optional<Entry>> existing_entry_for_submit(const std::vector<Entry>& entries, const Request& request);

// For an existing entry of the same operation id: the same expected run, the
// same payload and the same expected selection.
Result<void> validate_existing_operation_payload(const std::optional<Entry>& existing, const Request& request);

// A recorded expected run may not change; an absent or blank one may be set.
Result<void> validate_operation_target_transition(const std::optional<std::string>& existing,
                                                  const std::optional<std::string>& requested);

// The existing entry's snapshot for the same operation, else the request's
// expectation, else the session's current pair.
Result<tovalo::runtime::SessionChatSettingsPair> resolve_submission_selection_snapshot(
    const std::optional<Entry>& existing, const Request& request,
    const tovalo::runtime::SessionChatSettingsPair& session_pair);

// The request's thread id as it reaches the entry: trimmed, and only for a
// queue-source request with a non-blank value.
std::optional<std::string> request_thread_id(const Request& request);

} // namespace tovalo::chat::outbox::service::commands::submit::validation
