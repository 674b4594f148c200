// One queued message of a session's outbox and the records it holds. The JSON
// form written here is the wire form every outbox result carries and the
// starting point of the stored form.
#pragma once

#include "chat/outbox/model/records/enums.hpp"
#include "chat/session_messages/origin.hpp"
#include "error/app_error.hpp"
#include "runtime/chat_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::records {

struct WorkspaceChatOutboxAttachment {
    std::string path;
    std::string name;
    std::string kind;  // as the interface names it; not restricted here
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> size_bytes;

    bool operator==(const WorkspaceChatOutboxAttachment&) const = default;
};

// The run, thread and turn that accepted the entry's operation.
struct WorkspaceChatOutboxAcceptance {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    std::int64_t accepted_at = 0;  // epoch milliseconds

    bool operator==(const WorkspaceChatOutboxAcceptance&) const = default;
};

// A stop-and-send-now handoff under way: where the input was taken back from,
// bound to the entry by its fingerprint.
struct WorkspaceChatOutboxHandoff {
    std::string source_run_id;
    std::string source_thread_id;
    std::string source_turn_id;
    std::string fingerprint;
    WorkspaceChatOutboxHandoffStage phase = WorkspaceChatOutboxHandoffStage::Requested;

    bool operator==(const WorkspaceChatOutboxHandoff&) const = default;
};

// The bytes of the stored array element an entry was loaded from. The storage
// writer puts them back for an entry it holds, so that an element that does
// not verify survives every later write exactly as it was stored. Equality
// and every JSON form ignore it.
struct StoredElementText {
    std::optional<std::string> text;

    bool operator==(const StoredElementText&) const { return true; }
};

// Equality covers every field but the stored element: the compare-and-set
// callers (the drain's claim, stop-and-send-now, the interrupt hold) rely on it.
struct WorkspaceChatOutboxEntry {
    std::string queue_id;
    std::string operation_id;
    std::string session_id;
    std::optional<std::string> thread_id;
    std::string user_text;
    std::string prompt_text;
    std::vector<WorkspaceChatOutboxAttachment> attachments;
    std::optional<tovalo::runtime::SessionChatSettingsPair> selection_snapshot;
    WorkspaceChatSpeedMode speed_mode = WorkspaceChatSpeedMode::Standard;
    std::optional<WorkspaceChatAccessMode> access_mode;
    bool auto_drain = true;
    bool rollback_before_send = false;
    // The turn the rollback before this entry's send reverts, stored before
    // the revert is asked for: a retry after a crash then sees whether that
    // turn is gone already, and never reverts one more. Kept in the stored
    // outbox only; the page is not told.
    std::optional<std::string> rollback_turn_id;
    WorkspaceChatOutboxSendMode send_mode = WorkspaceChatOutboxSendMode::Queue;
    std::optional<std::string> expected_active_run_id;
    WorkspaceChatOutboxSource source = WorkspaceChatOutboxSource::Queue;
    WorkspaceChatOutboxStatus status = WorkspaceChatOutboxStatus::Queued;
    std::int64_t created_at = 0;  // epoch milliseconds
    std::int64_t updated_at = 0;  // epoch milliseconds
    std::optional<std::string> error;
    std::optional<std::string> hold_reason;
    std::optional<WorkspaceChatOutboxAcceptance> accepted;
    std::optional<WorkspaceChatOutboxHandoff> handoff;
    std::optional<std::string> message_preview;
    // Set for a message another session sent; written as the presentation of
    // the received message under "message", never as itself.
    std::optional<session_messages::SessionMessageOrigin> session_message;
    StoredElementText stored_element;

    bool operator==(const WorkspaceChatOutboxEntry&) const = default;
};

// Compact text and JSON values with the same keys, order and omissions.
std::string to_json_text(const WorkspaceChatOutboxAttachment& attachment);
nlohmann::json to_json_value(const WorkspaceChatOutboxAttachment& attachment);
nlohmann::ordered_json to_ordered_json(const WorkspaceChatOutboxAttachment& attachment);
std::string to_json_text(const WorkspaceChatOutboxAcceptance& acceptance);
nlohmann::json to_json_value(const WorkspaceChatOutboxAcceptance& acceptance);
nlohmann::ordered_json to_ordered_json(const WorkspaceChatOutboxAcceptance& acceptance);
std::string to_json_text(const WorkspaceChatOutboxHandoff& handoff);
nlohmann::json to_json_value(const WorkspaceChatOutboxHandoff& handoff);
nlohmann::ordered_json to_ordered_json(const WorkspaceChatOutboxHandoff& handoff);
std::string to_json_text(const WorkspaceChatOutboxEntry& entry);
nlohmann::json to_json_value(const WorkspaceChatOutboxEntry& entry);
nlohmann::ordered_json to_ordered_json(const WorkspaceChatOutboxEntry& entry);

// An attachment inside a request: the object (other keys ignored) or an array
// of exactly its five values; "mimeType" and "sizeBytes" may be null.
Result<WorkspaceChatOutboxAttachment> read_workspace_chat_outbox_attachment(const nlohmann::json& value);

// The text trimmed of Unicode white space; nothing when that leaves it empty.
std::optional<std::string> normalize_optional_id(std::string text);

} // namespace tovalo::chat::outbox::model::records
