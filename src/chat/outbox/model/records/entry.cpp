/*
 * Builds the JSON form of outbox records and reads one of them, the attachment, back. Each record
 * has one `build` template that fixes its keys, their order and what is omitted, and the JSON type
 * is its parameter, so the forms built from it cannot drift apart. The entry's `build` calls the
 * other three for its attachments, acceptance and handoff. Reading takes the attachment member by
 * member through an ObjectReader and hands back the first error.
 */
#include "chat/outbox/model/records/entry.hpp"

#include "chat/contracts/writer.hpp"
#include "chat/outbox/model/records/json_support.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <array>

namespace tovalo::chat::outbox::model::records {

namespace {

using json_support::nested;
using json_support::put_optional;
using platform::json::Json;
using platform::json::ObjectReader;
using platform::json::OrderedJson;

// An attachment sent as a bare array carries no keys, so its values can be told apart only by
// their place in this list. Keep the order equal to that of the keys written by `build`.
constexpr std::array<std::string_view, 5> kAttachmentFields{"path", "name", "kind", "mimeType", "sizeBytes"};

// In an OrderedJson the keys keep the order of these assignments, so moving a line changes the
// text that is written.
template <class J>
J build(const WorkspaceChatOutboxAttachment& attachment) {
    J out = J::object();
    out["path"] = attachment.path;
    out["name"] = attachment.name;
    out["kind"] = attachment.kind;
    put_optional(out, "mimeType", attachment.mime_type);
    put_optional(out, "sizeBytes", attachment.size_bytes);
    return out;
}

template <class J>
J build(const WorkspaceChatOutboxAcceptance& acceptance) {
    J out = J::object();
    out["runId"] = acceptance.run_id;
    out["threadId"] = acceptance.thread_id;
    out["turnId"] = acceptance.turn_id;
    out["acceptedAt"] = acceptance.accepted_at;
    return out;
}

template <class J>
J build(const WorkspaceChatOutboxHandoff& handoff) {
    J out = J::object();
    out["sourceRunId"] = handoff.source_run_id;
    out["sourceThreadId"] = handoff.source_thread_id;
    out["sourceTurnId"] = handoff.source_turn_id;
    // Written as held, not computed here: code that changes an id the fingerprint covers has to
    // set a matching fingerprint before writing.
    out["fingerprint"] = handoff.fingerprint;
    out["phase"] = wire_name(handoff.phase);
    return out;
}

// A new field has to be added here by hand. `rollback_turn_id` and `stored_element` are left out
// on purpose, so the stored form must add the former itself. An entry with nothing optional set
// still gets twelve keys, from "queueId" to "updatedAt".
template <class J>
J build(const WorkspaceChatOutboxEntry& entry) {
    J out = J::object();
    out["queueId"] = entry.queue_id;
    out["operationId"] = entry.operation_id;
    out["sessionId"] = entry.session_id;
    put_optional(out, "threadId", entry.thread_id);
    out["userText"] = entry.user_text;
    out["promptText"] = entry.prompt_text;
    // Starts as an array, not a default J, which would be null: an entry without attachments
    // writes [].
    J attachments = J::array();
    for (const auto& attachment : entry.attachments) attachments.push_back(build<J>(attachment));
    out["attachments"] = std::move(attachments);
    if (entry.selection_snapshot) out["selectionSnapshot"] = nested<J>(*entry.selection_snapshot);
    // Standard is never written, so a missing "speedMode" stands for it. "accessMode" differs:
    // every set value is written, "unrestricted" included, and a missing key means that none was
    // chosen.
    if (entry.speed_mode == WorkspaceChatSpeedMode::Fast) out["speedMode"] = wire_name(entry.speed_mode);
    if (entry.access_mode) out["accessMode"] = wire_name(*entry.access_mode);
    out["autoDrain"] = entry.auto_drain;
    // Written only when true, while "autoDrain" above is written either way.
    if (entry.rollback_before_send) out["rollbackBeforeSend"] = true;
    out["sendMode"] = wire_name(entry.send_mode);
    put_optional(out, "expectedActiveRunId", entry.expected_active_run_id);
    out["source"] = wire_name(entry.source);
    out["status"] = wire_name(entry.status);
    out["createdAt"] = entry.created_at;
    out["updatedAt"] = entry.updated_at;
    put_optional(out, "error", entry.error);
    put_optional(out, "holdReason", entry.hold_reason);
    if (entry.accepted) out["accepted"] = build<J>(*entry.accepted);
    if (entry.handoff) out["handoff"] = build<J>(*entry.handoff);
    put_optional(out, "messagePreview", entry.message_preview);
    if (entry.session_message) {
        // Only the sender goes into the presentation; nothing else of the stored origin is passed
        // on.
        out["message"] = nested<J>(presentation::messages::received_session_message(entry.session_message->sender));
    }
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxAttachment)
TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxAcceptance)
TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxHandoff)
TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxEntry)

OrderedJson to_ordered_json(const WorkspaceChatOutboxAttachment& attachment) { return build<OrderedJson>(attachment); }
OrderedJson to_ordered_json(const WorkspaceChatOutboxAcceptance& acceptance) { return build<OrderedJson>(acceptance); }
OrderedJson to_ordered_json(const WorkspaceChatOutboxHandoff& handoff) { return build<OrderedJson>(handoff); }
OrderedJson to_ordered_json(const WorkspaceChatOutboxEntry& entry) { return build<OrderedJson>(entry); }

// A failing member ends the read at once, and the half-filled attachment is discarded. A null
// "sizeBytes" leaves `size_bytes` empty, which is not the same as a size of 0.
Result<WorkspaceChatOutboxAttachment> read_workspace_chat_outbox_attachment(const Json& value) {
    const auto r = TRY(ObjectReader::open_record(value, "struct WorkspaceChatOutboxAttachment", kAttachmentFields));
    WorkspaceChatOutboxAttachment attachment;
    attachment.path = TRY(json_support::member(r, "path", platform::json::read_string));
    attachment.name = TRY(json_support::member(r, "name", platform::json::read_string));
    attachment.kind = TRY(json_support::member(r, "kind", platform::json::read_string));
    attachment.mime_type = TRY(json_support::optional_member(r, "mimeType", platform::json::read_string));
    attachment.size_bytes = TRY(json_support::optional_member(r, "sizeBytes", platform::json::read_u64));
    return attachment;
}

std::optional<std::string> normalize_optional_id(std::string text) {
    const auto trimmed = utils::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // Equal length means nothing was trimmed, so the argument itself is returned without a copy. "
    // ab " has 4 bytes against 2 after trimming and gets a new string "ab".
    if (trimmed.size() == text.size()) return text;
    return std::string(trimmed);
}

} // namespace tovalo::chat::outbox::model::records
