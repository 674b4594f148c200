/*
 * Turns stored outbox JSON back into entries and computes the digests that tie an entry and its
 * handoff to their content. normalize_loaded_entry reads the members through small readers that
 * give nothing when a value does not verify, then recomputes the payload fingerprint from the
 * entry it has built. blocked_loaded_entry instead builds a substitute from whatever can still be
 * read, with automatic draining off and an error text. The fingerprint functions feed
 * FingerprintWriter in a fixed member order, so a change of order, key or null handling makes
 * digests stored earlier stop matching.
 */
#include "chat/outbox/model/persisted.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tovalo::chat::outbox::model::persisted {

namespace {

using platform::json::Json;
using records::WorkspaceChatOutboxAcceptance;
using records::WorkspaceChatOutboxAttachment;
using records::WorkspaceChatOutboxEntry;
using records::WorkspaceChatOutboxHandoff;
using records::WorkspaceChatOutboxSendMode;
using records::WorkspaceChatOutboxSource;

// The value of a check, or leave the enclosing reader with nothing: the
// element does not verify.
#define TOVALO_VERIFIED(expr)                                                                  \
    ({                                                                                         \
        auto&& tovalo_verified_ = (expr);                                                      \
        if (!tovalo_verified_) return std::nullopt;                                            \
        std::move(*tovalo_verified_);                                                          \
    })

// The pointer leads into the object and is valid only while that object lives unchanged. Null
// means that the key is missing; a stored JSON null gives a pointer to that null.
const Json* find(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// The view refers to the JSON value's own string, so callers copy it before keeping it.
std::optional<std::string_view> string_of(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

// A string that is not blank: trimmed.
std::optional<std::string> required_string(const Json& object, std::string_view key) {
    const auto text = string_of(find(object, key));
    if (!text) return std::nullopt;
    const auto trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Any string, exactly as stored.
std::optional<std::string> required_text(const Json& object, std::string_view key) {
    // Unlike required_string, an empty or blank text passes, and surrounding white space stays
    // part of the message.
    const auto text = string_of(find(object, key));
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Absent, null or blank: none; a string: trimmed; any other kind does not verify.
std::optional<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    // The outer optional tells whether the value verifies, the inner one whether there is a value.
    // Here the outer one is filled and the inner one empty; returning std::nullopt instead would
    // make TOVALO_VERIFIED reject the whole entry. The other readers with nested optionals follow
    // the same rule.
    if (absent_or_null(value)) return std::optional<std::string>();
    const auto text = string_of(value);
    if (!text) return std::nullopt;
    const auto trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// Gives nothing for a missing value, a fraction such as 1.0, or a number above the signed range:
// 9223372036854775807 passes, 9223372036854775808 does not.
std::optional<std::int64_t> integer_i64(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // Must come before the signed test, because the library's is_number_integer is also true for
    // unsigned numbers and the conversion would then wrap large ones.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> required_i64(const Json& object, std::string_view key) {
    return integer_i64(find(object, key));
}

// Only a JSON true or false counts; 0, 1 and "true" give nothing.
std::optional<bool> required_bool(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Passes the stored name on untrimmed, as a view into the object. The converters in records
// receive std::nullopt when the key is missing or holds no string.
std::optional<std::string_view> required_name(const Json& object, std::string_view key) {
    return string_of(find(object, key));
}

std::optional<std::optional<std::uint64_t>> size_bytes(const Json& object) {
    const Json* value = find(object, "sizeBytes");
    if (absent_or_null(value)) return std::optional<std::uint64_t>();
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    // Covers a non-negative number held as signed; a negative size does not verify, and neither
    // does a fraction.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
    }
    return std::nullopt;
}

// One member that does not verify rejects the attachment, and with it the list and the entry that
// hold it.
std::optional<WorkspaceChatOutboxAttachment> attachment(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    WorkspaceChatOutboxAttachment out;
    out.path = TOVALO_VERIFIED(required_string(element, "path"));
    out.name = TOVALO_VERIFIED(required_string(element, "name"));
    // Any kind, exactly as stored: entries carry the interface's kind as free
    // text, and an entry the writer stored must read back as itself.
    out.kind = std::string(TOVALO_VERIFIED(required_name(element, "kind")));
    out.mime_type = TOVALO_VERIFIED(optional_string(element, "mimeType"));
    out.size_bytes = TOVALO_VERIFIED(size_bytes(element));
    return out;
}

std::optional<std::vector<WorkspaceChatOutboxAttachment>> attachments(const Json& object) {
    const Json* value = find(object, "attachments");
    // The list itself is required: a missing or null list does not verify, while an empty array
    // does.
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<WorkspaceChatOutboxAttachment> out;
    out.reserve(value->size());
    // The macro returns from the whole function, so the first bad attachment ends the loop and no
    // shortened list is passed off as complete.
    for (const auto& element : *value) out.push_back(TOVALO_VERIFIED(attachment(element)));
    return out;
}

// Both members or no snapshot at all: an object with a model but a blank reasoningEffort does not
// verify.
std::optional<std::optional<tovalo::runtime::SessionChatSettingsPair>> selection_snapshot(const Json& object) {
    const Json* value = find(object, "selectionSnapshot");
    if (absent_or_null(value)) return std::optional<tovalo::runtime::SessionChatSettingsPair>();
    if (!value->is_object()) return std::nullopt;
    auto model = TOVALO_VERIFIED(required_string(*value, "model"));
    auto effort = TOVALO_VERIFIED(required_string(*value, "reasoningEffort"));
    return std::optional<tovalo::runtime::SessionChatSettingsPair>(
        tovalo::runtime::SessionChatSettingsPair{std::move(model), std::move(effort)});
}

std::optional<std::optional<records::WorkspaceChatAccessMode>> access_mode(const Json& object) {
    const Json* value = find(object, "accessMode");
    if (absent_or_null(value)) return std::optional<records::WorkspaceChatAccessMode>();
    // A value that is not a string reaches the converter as std::nullopt, and an empty result from
    // the converter rejects the entry.
    const auto mode = TOVALO_VERIFIED(records::access_mode_from_persisted_value(string_of(value)));
    return std::optional<records::WorkspaceChatAccessMode>(mode);
}

// The converter's own answer is returned, so it also decides what a missing sendMode means.
std::optional<WorkspaceChatOutboxSendMode> send_mode(const Json& object) {
    return records::send_mode_from_persisted_value(required_name(object, "sendMode"));
}

// Absent or null means that no acceptance is recorded. Once the object is there, all three ids and
// the time are required, so a partial acceptance rejects the entry instead of being read as none.
std::optional<std::optional<WorkspaceChatOutboxAcceptance>> acceptance(const Json& object) {
    const Json* value = find(object, "accepted");
    if (absent_or_null(value)) return std::optional<WorkspaceChatOutboxAcceptance>();
    if (!value->is_object()) return std::nullopt;
    WorkspaceChatOutboxAcceptance out;
    out.run_id = TOVALO_VERIFIED(required_string(*value, "runId"));
    out.thread_id = TOVALO_VERIFIED(required_string(*value, "threadId"));
    out.turn_id = TOVALO_VERIFIED(required_string(*value, "turnId"));
    out.accepted_at = TOVALO_VERIFIED(required_i64(*value, "acceptedAt"));
    return std::optional<WorkspaceChatOutboxAcceptance>(std::move(out));
}

// Takes the enclosing entry, not the handoff object, because the fingerprint also covers the
// entry's own ids.
std::optional<std::optional<WorkspaceChatOutboxHandoff>> handoff(const Json& object) {
    const Json* value = find(object, "handoff");
    if (absent_or_null(value)) return std::optional<WorkspaceChatOutboxHandoff>();
    if (!value->is_object()) return std::nullopt;
    WorkspaceChatOutboxHandoff out;
    out.phase = TOVALO_VERIFIED(records::handoff_stage_from_persisted_value(required_name(*value, "phase")));
    out.source_run_id = TOVALO_VERIFIED(required_string(*value, "sourceRunId"));
    out.source_thread_id = TOVALO_VERIFIED(required_string(*value, "sourceThreadId"));
    out.source_turn_id = TOVALO_VERIFIED(required_string(*value, "sourceTurnId"));
    out.fingerprint = TOVALO_VERIFIED(required_string(*value, "fingerprint"));
    // The digest is recomputed from the three source ids just read and from the entry's ids as
    // they are stored. A handoff copied into an entry with another queueId therefore fails here,
    // and the entry fails with it.
    if (out.fingerprint != handoff_fingerprint(out.source_run_id, out.source_thread_id, out.source_turn_id, object)) {
        return std::nullopt;
    }
    return std::optional<WorkspaceChatOutboxHandoff>(std::move(out));
}

std::optional<std::string> message_preview(const Json& object) {
    const auto text = string_of(find(object, "messagePreview"));
    if (!text) return std::nullopt;
    // The preview is derived again from the stored preview text, not from the user text.
    return runtime::preview_for_text(*text);
}

std::optional<std::optional<session_messages::SessionMessageOrigin>> session_message(const Json& object) {
    const Json* value = find(object, "sessionMessage");
    if (absent_or_null(value)) return std::optional<session_messages::SessionMessageOrigin>();
    // A message origin that is present but cannot be read rejects the entry; it is not dropped
    // silently.
    auto origin = session_messages::SessionMessageOrigin::deserialize_struct(*value);
    if (!origin) return std::nullopt;
    return std::optional<session_messages::SessionMessageOrigin>(std::move(*origin));
}

// Gives the trimmed stored id, or the prefix followed by the position when the element is no
// object or the id is missing, blank or no string. Position 2 gives "corrupt-outbox-entry-2", so
// elements at different positions get different substitutes.
std::string id_or_fallback(const Json& element, std::string_view key, std::string_view fallback_prefix,
                           std::size_t position) {
    if (element.is_object()) {
        if (auto id = required_string(element, key)) return std::move(*id);
    }
    return fmt::format("{}{}", fallback_prefix, position);
}

std::optional<std::string> text_member(const Json& element, std::string_view key) {
    if (!element.is_object()) return std::nullopt;
    return required_text(element, key);
}

} // namespace

// All or nothing: the result is either a complete entry or std::nullopt, with no hint of which
// member failed. Ids are trimmed and blank optional texts become none before the fingerprint and
// the cross-checks below see them.
std::optional<WorkspaceChatOutboxEntry> normalize_loaded_entry(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    WorkspaceChatOutboxEntry entry;
    entry.queue_id = TOVALO_VERIFIED(required_string(element, "queueId"));
    entry.operation_id = TOVALO_VERIFIED(required_string(element, "operationId"));
    entry.session_id = TOVALO_VERIFIED(required_string(element, "sessionId"));
    entry.source = TOVALO_VERIFIED(records::source_from_persisted_value(required_name(element, "source")));
    entry.thread_id = TOVALO_VERIFIED(optional_string(element, "threadId"));
    // A composer entry must not name a thread. A blank threadId has already become none and
    // passes.
    if (entry.source == WorkspaceChatOutboxSource::Composer && entry.thread_id) return std::nullopt;
    // Both texts stay exactly as stored because they are hashed below; trimming them would change
    // the digest of a message that ends in a line break.
    entry.user_text = TOVALO_VERIFIED(required_text(element, "userText"));
    entry.prompt_text = TOVALO_VERIFIED(required_text(element, "promptText"));
    entry.attachments = TOVALO_VERIFIED(attachments(element));
    entry.selection_snapshot = TOVALO_VERIFIED(selection_snapshot(element));
    entry.speed_mode = TOVALO_VERIFIED(records::speed_mode_from_persisted_value(required_name(element, "speedMode")));
    entry.access_mode = TOVALO_VERIFIED(access_mode(element));
    entry.auto_drain = TOVALO_VERIFIED(required_bool(element, "autoDrain"));
    entry.rollback_before_send = TOVALO_VERIFIED(required_bool(element, "rollbackBeforeSend"));
    entry.send_mode = TOVALO_VERIFIED(send_mode(element));
    entry.expected_active_run_id = TOVALO_VERIFIED(optional_string(element, "expectedActiveRunId"));
    entry.status = TOVALO_VERIFIED(records::status_from_persisted_value(required_name(element, "status")));
    entry.created_at = TOVALO_VERIFIED(required_i64(element, "createdAt"));
    entry.updated_at = TOVALO_VERIFIED(required_i64(element, "updatedAt"));
    entry.error = TOVALO_VERIFIED(optional_string(element, "error"));
    entry.hold_reason = TOVALO_VERIFIED(optional_string(element, "holdReason"));
    entry.rollback_turn_id = TOVALO_VERIFIED(optional_string(element, "rollbackTurnId"));
    entry.accepted = TOVALO_VERIFIED(acceptance(element));
    entry.handoff = TOVALO_VERIFIED(handoff(element));
    // The one member read without TOVALO_VERIFIED: a missing or malformed preview leaves the field
    // empty and does not reject the entry.
    entry.message_preview = message_preview(element);
    entry.session_message = TOVALO_VERIFIED(session_message(element));

    // The stored digest is compared exactly, without trimming, and an entry without one does not
    // verify.
    const auto stored_fingerprint = TOVALO_VERIFIED(string_of(find(element, "payloadFingerprint")));
    // Hashes the values as normalised above, so the stored digest must have been made from trimmed
    // ids. Members outside the fingerprint, such as status, updatedAt and error, can differ
    // without failing here.
    if (stored_fingerprint != persisted_entry_fingerprint(entry)) return std::nullopt;

    const bool steers = entry.send_mode == WorkspaceChatOutboxSendMode::SteerRunning;
    // The two must go together: steering a running turn needs the id of the expected run, and any
    // other send mode must not carry one.
    if (steers != entry.expected_active_run_id.has_value()) return std::nullopt;
    return entry;
}

// Always gives an entry, even for an element that is no object, so that a caller can show what was
// stored in place of losing it. Members not set here keep the record's defaults.
WorkspaceChatOutboxEntry blocked_loaded_entry(const Json& element, std::string_view session_key,
                                              std::size_t position) {
    WorkspaceChatOutboxEntry entry;
    entry.queue_id = id_or_fallback(element, "queueId", "corrupt-outbox-entry-", position);
    entry.operation_id = id_or_fallback(element, "operationId", "corrupt-operation-", position);
    // Taken from the caller's key, not from the element, whose own sessionId may be missing or
    // wrong.
    entry.session_id = std::string(session_key);
    entry.user_text = text_member(element, "userText").value_or(std::string());
    // Falls back to the user text only when promptText is missing or no string; a stored empty
    // prompt stays empty.
    entry.prompt_text = text_member(element, "promptText").value_or(entry.user_text);
    // Set explicitly, whatever the element stored, because its content did not verify.
    entry.auto_drain = false;
    // Both times are the moment of loading; the stored ones are not used.
    entry.created_at = runtime::now_epoch_ms();
    entry.updated_at = runtime::now_epoch_ms();
    entry.error = std::string(kUnverifiedEntryError);
    entry.message_preview = runtime::preview_for_text(entry.user_text);
    return entry;
}

// An absent mimeType or sizeBytes leaves its key out altogether, where the entry's threadId is
// written as null. The two forms give different digests, so the choice must stay as it is for each
// key.
void write_fingerprint_attachment(FingerprintWriter& writer, const WorkspaceChatOutboxAttachment& attachment) {
    writer.begin_object();
    writer.key("path").string(attachment.path);
    writer.key("name").string(attachment.name);
    writer.key("kind").string(attachment.kind);
    if (attachment.mime_type) writer.key("mimeType").string(*attachment.mime_type);
    if (attachment.size_bytes) writer.key("sizeBytes").unsigned_integer(*attachment.size_bytes);
    writer.end_object();
}

// Covers what is to be sent and how, plus the entry's ids and creation time. Members that change
// while the entry waits, such as status, updatedAt, error, accepted and handoff, are left out, so
// updating them does not invalidate the stored digest. autoDrain is outside it too.
std::string persisted_entry_fingerprint(const WorkspaceChatOutboxEntry& entry) {
    FingerprintWriter writer;
    writer.begin_object();
    writer.key("queueId").string(entry.queue_id);
    writer.key("operationId").string(entry.operation_id);
    writer.key("sessionId").string(entry.session_id);
    writer.key("threadId").nullable_string(entry.thread_id);
    writer.key("userText").string(entry.user_text);
    writer.key("promptText").string(entry.prompt_text);
    writer.key("attachments").begin_array();
    // Attachments are hashed in list order, so the same files in another order give another
    // digest.
    for (const auto& attachment : entry.attachments) write_fingerprint_attachment(writer, attachment);
    writer.end_array();
    writer.key("selectionSnapshot");
    if (entry.selection_snapshot) {
        writer.begin_object();
        writer.key("model").string(entry.selection_snapshot->model);
        writer.key("reasoningEffort").string(entry.selection_snapshot->reasoning_effort);
        writer.end_object();
    } else {
        writer.null();
    }
    writer.key("speedMode").string(records::wire_name(entry.speed_mode));
    writer.key("accessMode");
    if (entry.access_mode) {
        writer.string(records::wire_name(*entry.access_mode));
    } else {
        writer.null();
    }
    writer.key("rollbackBeforeSend").boolean(entry.rollback_before_send);
    writer.key("sendMode").string(records::wire_name(entry.send_mode));
    // Left out when absent, not written as null; only a steering entry that passed the loader's
    // check has this key.
    if (entry.expected_active_run_id) writer.key("expectedActiveRunId").string(*entry.expected_active_run_id);
    writer.key("source").string(records::wire_name(entry.source));
    writer.key("createdAt").integer(entry.created_at);
    writer.end_object();
    return writer.digest();
}

// Must write the same keys in the same order as handoff_fingerprint below. For stored ids that are
// strings equal to the entry's, both give the same digest, and that is what lets a handoff verify
// when it is loaded.
std::string handoff_fingerprint_for_entry(const WorkspaceChatOutboxEntry& entry, std::string_view run_id,
                                          std::string_view thread_id, std::string_view turn_id) {
    FingerprintWriter writer;
    writer.begin_object();
    writer.key("operationId").string(entry.operation_id);
    writer.key("queueId").string(entry.queue_id);
    writer.key("sessionId").string(entry.session_id);
    writer.key("sourceRunId").string(run_id);
    writer.key("sourceThreadId").string(thread_id);
    writer.key("sourceTurnId").string(turn_id);
    writer.end_object();
    return writer.digest();
}

// Works on the raw stored entry, so ids are hashed untrimmed and whatever their kind: a stored "
// q1 " is hashed with its blanks, and a number as a number.
std::string handoff_fingerprint(std::string_view run_id, std::string_view thread_id, std::string_view turn_id,
                                const Json& stored_entry) {
    // Static because the lambda below returns a reference, which must still be valid after the
    // lambda has ended.
    static const Json kMissing = nullptr;
    const auto stored = [&](std::string_view key) -> const Json& {
        // A missing key, or an entry that is no object, is hashed as null, so this function gives
        // a digest for any input and leaves the rejection to the comparison.
        const Json* value = stored_entry.is_object() ? find(stored_entry, key) : nullptr;
        return value ? *value : kMissing;
    };
    FingerprintWriter writer;
    writer.begin_object();
    writer.key("operationId").value(stored("operationId"));
    writer.key("queueId").value(stored("queueId"));
    writer.key("sessionId").value(stored("sessionId"));
    writer.key("sourceRunId").string(run_id);
    writer.key("sourceThreadId").string(thread_id);
    writer.key("sourceTurnId").string(turn_id);
    writer.end_object();
    return writer.digest();
}

#undef TOVALO_VERIFIED

} // namespace tovalo::chat::outbox::model::persisted
