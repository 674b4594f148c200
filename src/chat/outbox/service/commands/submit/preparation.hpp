// A new submission, prepared and stored under the chat-settings authority:
// the session's agent and selection are checked, the entry is built, and it
// is stored with its operation identity (and the message from another
// session, when there is one) in one transaction under the session's lock.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "chat/session_messages/origin.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::outbox::service::commands::submit::preparation {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;
using Request = model::records::WorkspaceChatOutboxSubmitRequest;
using CommandResult = model::records::WorkspaceChatOutboxCommandResult;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// The message from another session that a submission carries; the hold
// reason is set when the recipient must approve it first.
struct SessionMessageSubmission {
    session_messages::SessionMessageOrigin origin;
    std::optional<std::string> hold_reason;
};

struct SubmissionIntent {
    std::string session_id;
    Entry entry;
    std::string fingerprint;
    model::records::WorkspaceChatOutboxSubmitIntent intent{};
};

struct StoredSubmission {
    std::string session_id;
    Entry entry;
    Entries entries;
    model::records::WorkspaceChatOutboxSubmitIntent intent{};
};

struct StoredEntries {
    Entries entries;
    bool duplicate = false;  // the same operation is already being sent
};

// Stored, or complete (nothing stored; the answer is the session's list).
using PreparationAnswer = std::variant<StoredSubmission, CommandResult>;

platform::async::Task<Result<PreparationAnswer>> prepare_and_store_submission(
    Request request, std::optional<SessionMessageSubmission> message, AppPtr app,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string fingerprint);

// The origin a client's entry carries: none for an ordinary operation id; for
// a "session-message-" id the existing entry's origin, approved unless the
// intent only enqueues it.
Result<std::optional<session_messages::SessionMessageOrigin>> client_session_message(
    std::string_view operation_id, const std::optional<session_messages::SessionMessageOrigin>& existing,
    model::records::WorkspaceChatOutboxSubmitIntent intent);

// The list unchanged with the duplicate flag when the operation is already
// being sent; a conflict for an edit of a sending message; else the upsert.
Result<StoredEntries> upsert_submission_entry_unless_sending_duplicate(Entries entries, Entry entry,
                                                                       std::optional<bool> placement);

// Under the session's persist lock, in one transaction; none when another
// fingerprint was recorded meanwhile (rolled back).
platform::async::Task<Result<std::optional<StoredEntries>>> store_submission_entry(
    AppPtr app, std::shared_ptr<db_utils::SettingsRepository> settings, SubmissionIntent intent);

} // namespace tovalo::chat::outbox::service::commands::submit::preparation
