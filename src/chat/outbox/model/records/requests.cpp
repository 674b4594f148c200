/*
 * Reads the JSON of two outbox commands into request records, writes receipts and results back to
 * JSON, and turns a submit request into a queued entry. Each reader opens the record against its
 * key list, refuses undeclared keys, then reads the members one by one and returns the first error
 * through TRY. The writers are templates over the JSON type, so one body gives both the ordered
 * and the generic form. into_entry is the step from a request that was read to an entry the outbox
 * list can hold.
 */
#include "chat/outbox/model/records/requests.hpp"

#include "chat/contracts/writer.hpp"
#include "chat/outbox/model/records/json_support.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <utility>

namespace tovalo::chat::outbox::model::records {

namespace {

using json_support::defaulted_member;
using json_support::member;
using json_support::nested;
using json_support::optional_member;
using platform::json::Json;
using platform::json::ObjectReader;
using platform::json::OrderedJson;
using platform::json::read_i64;
using platform::json::read_string;

// The order is the position of each value in the array form, so "source" has to stay last: a
// fifteen-value array ends at "expectedActiveRunId" and leaves the source to its default. A new
// key must be added here as well as read below, or the reader refuses it as undeclared.
constexpr std::array<std::string_view, 16> kSubmitFields{
    "queueId",   "operationId", "sessionId", "threadId",  "userText", "promptText",
    "attachments", "expectedChatSettings", "speedMode", "accessMode", "createdAt", "updatedAt",
    "intent",    "sendMode",    "expectedActiveRunId", "source"};

// "sessionId" comes first here but third in the submit list; the array form depends on that order.
constexpr std::array<std::string_view, 6> kStopAndSendNowFields{
    "sessionId", "queueId", "operationId", "expectedRunId", "expectedThreadId", "expectedTurnId"};

Result<std::vector<WorkspaceChatOutboxAttachment>> read_attachments(const Json& value) {
    return platform::json::read_array(value, read_workspace_chat_outbox_attachment);
}

template <class J>
J build_entries(const std::vector<WorkspaceChatOutboxEntry>& entries) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which is
    // what a default-constructed value would give.
    J out = J::array();
    for (const auto& entry : entries) out.push_back(nested<J>(entry));
    return out;
}

// With the ordered JSON type the keys appear in the order of these assignments, so moving a line
// changes the text that is written.
template <class J>
J build(const WorkspaceChatOutboxReceipt& receipt) {
    J out = J::object();
    out["queueId"] = receipt.queue_id;
    out["operationId"] = receipt.operation_id;
    return out;
}

template <class J>
J build(const WorkspaceChatOutboxSubmitResult& result) {
    J out = J::object();
    out["entries"] = build_entries<J>(result.entries);
    out["receipt"] = build<J>(result.receipt);
    return out;
}

template <class J>
J build(const WorkspaceChatOutboxCommandResult& result) {
    J out = J::object();
    out["entries"] = build_entries<J>(result.entries);
    out["outcome"] = wire_name(result.outcome);
    // The key is left out when there is no accepted operation; it is not written as null.
    if (result.accepted_operation) out["acceptedOperation"] = nested<J>(*result.accepted_operation);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxReceipt)
TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxSubmitResult)
TOVALO_CHAT_RECORD_WRITERS(WorkspaceChatOutboxCommandResult)

Result<WorkspaceChatOutboxSubmitRequest> read_workspace_chat_outbox_submit_request(const Json& value) {
    const auto r = TRY(ObjectReader::open_record(value, "struct WorkspaceChatOutboxSubmitRequest", kSubmitFields,
                                                 kSubmitFields.size() - 1));
    // Runs before the members are read, so an undeclared key is reported ahead of a missing or
    // mistyped one.
    TRY(r.refuse_unknown(kSubmitFields));
    WorkspaceChatOutboxSubmitRequest request;
    request.queue_id = TRY(member(r, "queueId", read_string));
    request.operation_id = TRY(member(r, "operationId", read_string));
    request.session_id = TRY(member(r, "sessionId", read_string));
    request.thread_id = TRY(optional_member(r, "threadId", read_string));
    request.user_text = TRY(member(r, "userText", read_string));
    request.prompt_text = TRY(member(r, "promptText", read_string));
    request.attachments =
        TRY(defaulted_member(r, "attachments", read_attachments, std::vector<WorkspaceChatOutboxAttachment>{}));
    request.expected_chat_settings =
        TRY(optional_member(r, "expectedChatSettings", ::tovalo::runtime::read_session_chat_settings));
    // Leaving "speedMode" out gives Standard, while an explicit null goes to the reader of the
    // value. "accessMode" below differs: missing and null both give none.
    request.speed_mode =
        TRY(defaulted_member(r, "speedMode", read_workspace_chat_speed_mode, WorkspaceChatSpeedMode::Standard));
    request.access_mode = TRY(optional_member(r, "accessMode", read_workspace_chat_access_mode));
    request.created_at = TRY(member(r, "createdAt", read_i64));
    request.updated_at = TRY(member(r, "updatedAt", read_i64));
    request.intent = TRY(member(r, "intent", read_workspace_chat_outbox_submit_intent));
    request.send_mode = TRY(member(r, "sendMode", read_workspace_chat_outbox_send_mode));
    request.expected_active_run_id = TRY(optional_member(r, "expectedActiveRunId", read_string));
    request.source =
        TRY(defaulted_member(r, "source", read_workspace_chat_outbox_source, WorkspaceChatOutboxSource::Queue));
    return request;
}

// No member has a fallback here, so the first one that is missing or mistyped ends the read.
Result<WorkspaceChatOutboxStopAndSendNowRequest> read_workspace_chat_outbox_stop_and_send_now_request(
    const Json& value) {
    const auto r = TRY(ObjectReader::open_record(value, "struct WorkspaceChatOutboxStopAndSendNowRequest",
                                                 kStopAndSendNowFields));
    TRY(r.refuse_unknown(kStopAndSendNowFields));
    WorkspaceChatOutboxStopAndSendNowRequest request;
    request.session_id = TRY(member(r, "sessionId", read_string));
    request.queue_id = TRY(member(r, "queueId", read_string));
    request.operation_id = TRY(member(r, "operationId", read_string));
    request.expected_run_id = TRY(member(r, "expectedRunId", read_string));
    request.expected_thread_id = TRY(member(r, "expectedThreadId", read_string));
    request.expected_turn_id = TRY(member(r, "expectedTurnId", read_string));
    return request;
}

// Consumes the request: the ids, texts and attachments are moved out, so the caller must not read
// them afterwards. No preview is set here; normalize_runtime_entry makes one from the user text.
WorkspaceChatOutboxEntry WorkspaceChatOutboxSubmitRequest::into_entry(
    std::optional<::tovalo::runtime::SessionChatSettingsPair> selection_snapshot) && {
    WorkspaceChatOutboxEntry entry;
    entry.queue_id = std::move(queue_id);
    entry.operation_id = std::move(operation_id);
    entry.session_id = std::move(session_id);
    // A composer request drops its thread id here. If it were kept, normalize_runtime_entry would
    // clear it later and also switch auto_drain off, and the message would be held.
    if (source != WorkspaceChatOutboxSource::Composer && thread_id) {
        entry.thread_id = normalize_optional_id(std::move(*thread_id));
    }
    entry.user_text = std::move(user_text);
    entry.prompt_text = std::move(prompt_text);
    entry.attachments = std::move(attachments);
    entry.selection_snapshot = std::move(selection_snapshot);
    entry.speed_mode = speed_mode;
    entry.access_mode = access_mode;
    entry.auto_drain = true;
    // Only ReplaceLatest asks for a rollback; with another intent the flag is false.
    entry.rollback_before_send = intent == WorkspaceChatOutboxSubmitIntent::ReplaceLatest;
    entry.send_mode = send_mode;
    if (expected_active_run_id) entry.expected_active_run_id = normalize_optional_id(std::move(*expected_active_run_id));
    entry.source = source;
    entry.status = WorkspaceChatOutboxStatus::Queued;
    entry.created_at = created_at;
    entry.updated_at = updated_at;
    return entry;
}

// Callable only on an expiring result, so the entries are moved through and not copied. The caller
// goes on with the returned value, as the old object is left moved-from.
WorkspaceChatOutboxCommandResult WorkspaceChatOutboxCommandResult::with_accepted_operation(
    std::optional<contracts::ChatSendResult> accepted) && {
    accepted_operation = std::move(accepted);
    return std::move(*this);
}

} // namespace tovalo::chat::outbox::model::records
