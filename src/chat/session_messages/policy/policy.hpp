// Whether a message from another session may reach the recipient's agent
// without the user: a recipient whose access ranks above the sending turn's,
// or whose running turn's access cannot be confirmed, holds the message for
// the user's approval. An access that cannot be confirmed is always a reason
// to hold, never permission.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/session_messages/origin.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::session_messages::policy {

using outbox::model::records::WorkspaceChatAccessMode;
using outbox::model::records::WorkspaceChatOutboxEntry;

inline constexpr std::string_view kRunAccessUnconfirmed =
    "Waiting for your approval. The running turn's access could not be confirmed.";
inline constexpr std::string_view kMoreAccess =
    "Waiting for your approval. This session has more access than the session that sent the message.";
inline constexpr std::string_view kSessionUnreadable = "Waiting for your approval. The session could not be read.";
inline constexpr std::string_view kRecipientGone = "The recipient session no longer exists.";

// The access a recipient works with: the same two facts as a run's access.
struct RecipientAccess {
    std::string project_directory;
    WorkspaceChatAccessMode mode = WorkspaceChatAccessMode::ReadOnly;

    bool operator==(const RecipientAccess&) const = default;
};

// "unrestricted" 3, "full-access" 2, "full-auto" 1, "read-only" 0.
int access_rank(WorkspaceChatAccessMode mode);
// "unrestricted", "full-access" and "full-auto" name their mode; any other
// text, and none, count as "read-only".
WorkspaceChatAccessMode access_mode_named(std::optional<std::string_view> text);

// The session with the base id of `session_id`; none when there is no such
// session; the repository's error unchanged.
platform::async::Task<Result<std::optional<runtime::Session>>> recipient(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string session_id);

// Idle: the session's project directory and chat-settings mode. Running: the
// access recorded for the run, or the hold reason when none is recorded.
std::expected<RecipientAccess, std::string> recipient_access(const runtime::Session& recipient);

// None: the message may be delivered without the user.
std::optional<std::string> recipient_hold_reason(const SessionMessageOrigin& origin, const runtime::Session& recipient);

// For a queued entry with a message from another session: a copy with a new
// hold reason when the message must wait, else none. A failed read is the
// caller's to handle.
platform::async::Task<Result<std::optional<WorkspaceChatOutboxEntry>>> delivery_update(
    std::shared_ptr<platform::shell::AppHandle> app, WorkspaceChatOutboxEntry entry);

// Just before an entry with a message from another session is sent: the
// recipient's access mode, or a validation error whose text stops the delivery
// (the recipient is gone, its access cannot be confirmed, or it has more
// access than the sender and the user did not approve). Repository failures
// come back unchanged.
platform::async::Task<Result<WorkspaceChatAccessMode>> recipient_access_mode(
    std::shared_ptr<platform::shell::AppHandle> app, WorkspaceChatOutboxEntry entry);

} // namespace tovalo::chat::session_messages::policy
