/*
 * Writes timeline rows as JSON and reads the members that all row types share. Each writer is a
 * template over the JSON type J, so one body serves both the sorted tree and the tree that keeps
 * insertion order. A whole row goes through build, which visits the variant and picks the
 * build_row overload for its type; that overload calls put_head first, then adds its own members
 * and nests smaller records through the other writers. The accessors visit the same variant
 * without changing it, while fill_missing_envelope_from is the one method here that alters a row.
 */
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <type_traits>

namespace tovalo::chat::presentation::models::timeline_blocks {

namespace {

using contracts::writer::embed;
using contracts::writer::embed_list;
using contracts::writer::put_optional;
using platform::json::Json;
using platform::json::OrderedJson;

template <class J>
J build(const ChatTimelineRowAttachment& a) {
    J out = J::object();
    out["id"] = a.id;
    out["path"] = a.path;
    out["name"] = a.name;
    out["kind"] = contracts::to_string(a.kind);
    out["source"] = contracts::to_string(a.source);
    put_optional(out, "mimeType", a.mime_type);
    put_optional(out, "displayPath", a.display_path);
    return out;
}

template <class J>
J build(const TurnMetadata& m) {
    J out = J::object();
    out["turnId"] = m.turn_id;
    put_optional(out, "model", m.model);
    put_optional(out, "reasoningEffort", m.reasoning_effort);
    return out;
}

template <class J>
J build(const ChatTimelineApproval& a) {
    J out = J::object();
    out["requestId"] = a.request_id.to_json();
    out["threadId"] = a.thread_id;
    out["turnId"] = a.turn_id;
    out["itemId"] = a.item_id;
    out["kind"] = wire_name(a.kind);
    out["status"] = wire_name(a.status);
    put_optional(out, "command", a.command);
    put_optional(out, "cwd", a.cwd);
    put_optional(out, "environmentId", a.environment_id);
    put_optional(out, "reason", a.reason);
    put_optional(out, "grantRoot", a.grant_root);
    put_optional(out, "networkHost", a.network_host);
    put_optional(out, "networkProtocol", a.network_protocol);
    // write_permissions is not told which J is in use, so its result is converted to J here.
    if (a.permissions) out["permissions"] = J(approvals::permissions::write_permissions(*a.permissions));
    put_optional(out, "broadAccessRule", a.broad_access_rule);
    // An empty list is written as no member at all, so a reader must take a missing
    // "availableDecisions" as an empty list.
    if (!a.available_decisions.empty()) out["availableDecisions"] = a.available_decisions;
    return out;
}

// Shared by user and agent reply rows. The member is either missing or holds at least one entry,
// in the order of the vector.
template <class J>
void put_attachments(J& out, const std::vector<ChatTimelineRowAttachment>& attachments) {
    if (attachments.empty()) return;
    J list = J::array();
    for (const auto& attachment : attachments) list.push_back(build<J>(attachment));
    out["attachments"] = std::move(list);
}

// Has to run before any other member is set on a new object: the ordered JSON type keeps insertion
// order, and "type" must come first in the text. The type passed in must equal the row's entry in
// kTypeNames, because type() reads that table and not this argument.
template <class J>
void put_head(J& out, std::string_view type, const std::string& id, ChatTimelineBlockOrigin origin,
              const std::optional<std::string>& run_id) {
    out["type"] = type;
    out["id"] = id;
    out["origin"] = wire_name(origin);
    put_optional(out, "runId", run_id);
}

template <class J>
J build_row(const ChatTimelineUserBlock& b) {
    J out = J::object();
    put_head(out, "user", b.id, b.origin, b.run_id);
    out["text"] = b.text;
    out["timestamp"] = b.timestamp;
    put_attachments(out, b.attachments);
    if (b.status) out["status"] = blocks::wire_name(*b.status);
    put_optional(out, "operationId", b.operation_id);
    // Title and message are tested separately, so the rule that they appear together must be kept
    // by whoever fills the row.
    put_optional(out, "title", b.title);
    if (b.message) out["message"] = embed<J>(*b.message);
    out["sourceOrder"] = embed<J>(b.source_order);
    return out;
}

template <class J>
J build_row(const ChatTimelineSystemBlock& b) {
    J out = J::object();
    put_head(out, "system", b.id, b.origin, b.run_id);
    out["text"] = b.text;
    out["timestamp"] = b.timestamp;
    out["sourceOrder"] = embed<J>(b.source_order);
    return out;
}

// This row has no text or status of its own; its content is the nested activity record, and the
// members before it are extras that may be absent.
template <class J>
J build_row(const ChatTimelineActivityBlock& b) {
    J out = J::object();
    put_head(out, "activity", b.id, b.origin, b.run_id);
    out["timestamp"] = b.timestamp;
    put_optional(out, "durationMs", b.duration_ms);
    if (b.turn_metadata) out["turnMetadata"] = build<J>(*b.turn_metadata);
    if (b.approval) out["approval"] = build<J>(*b.approval);
    out["activity"] = embed<J>(b.activity);
    out["sourceOrder"] = embed<J>(b.source_order);
    return out;
}

template <class J>
J build_row(const ChatTimelineAgentReplyBlock& b) {
    J out = J::object();
    put_head(out, "agent-reply", b.id, b.origin, b.run_id);
    out["text"] = b.text;
    // Written even when false, unlike the optional members, so a reader can count on finding the
    // flag.
    out["hasVisibleText"] = b.has_visible_text;
    out["timestamp"] = b.timestamp;
    put_attachments(out, b.attachments);
    out["status"] = blocks::wire_name(b.status);
    if (b.delivery) out["delivery"] = contracts::to_string(*b.delivery);
    if (!b.questions.empty()) out["questions"] = embed_list<J>(b.questions);
    if (b.turn_metadata) out["turnMetadata"] = build<J>(*b.turn_metadata);
    out["sourceOrder"] = embed<J>(b.source_order);
    return out;
}

template <class J>
J build_row(const ChatTimelineThinkingBlock& b) {
    J out = J::object();
    put_head(out, "thinking", b.id, b.origin, b.run_id);
    out["timestamp"] = b.timestamp;
    out["startedAt"] = b.started_at;
    put_optional(out, "phaseLabel", b.phase_label);
    put_optional(out, "latestActivityAt", b.latest_activity_at);
    out["sourceOrder"] = embed<J>(b.source_order);
    return out;
}

template <class J>
J build(const ChatTimelineBlock& block) {
    // Every alternative needs a build_row overload: a new row type without one stops the build
    // here, while kTypeNames must be extended by hand.
    return std::visit([](const auto& row) { return build_row<J>(row); }, block.value);
}

// Indexed by the variant's alternative number, so the order must follow the variant: an agent
// reply is alternative 3 and reads "agent-reply". Reordering one of the two alone would mislabel
// rows, and with them the sort order and the identity keys.
constexpr std::array<std::string_view, 5> kTypeNames{"user", "system", "activity", "agent-reply", "thinking"};

} // namespace

std::string_view ChatTimelineBlock::type() const { return kTypeNames[value.index()]; }

// The lambda names its reference return type because plain deduction would return a copy, and the
// caller's reference would then point to a destroyed string. source_order() and run_id() do the
// same for that reason.
const std::string& ChatTimelineBlock::id() const {
    return std::visit([](const auto& row) -> const std::string& { return row.id; }, value);
}

std::int64_t ChatTimelineBlock::timestamp() const {
    return std::visit([](const auto& row) { return row.timestamp; }, value);
}

const TimelineSourceOrder& ChatTimelineBlock::source_order() const {
    return std::visit([](const auto& row) -> const TimelineSourceOrder& { return row.source_order; }, value);
}

const std::optional<std::string>& ChatTimelineBlock::run_id() const {
    return std::visit([](const auto& row) -> const std::optional<std::string>& { return row.run_id; }, value);
}

ChatTimelineBlockOrigin ChatTimelineBlock::origin() const {
    return std::visit([](const auto& row) { return row.origin; }, value);
}

// Presence decides, not value: a duration of 0 here stays 0 even when the other row has 250. Turn
// metadata and approval are taken whole or not at all, so metadata here that lacks a model does
// not gain the other row's model. Ids are not compared, so the caller must pair rows that belong
// together.
void ChatTimelineBlock::fill_missing_envelope_from(const ChatTimelineBlock& other) {
    auto* self = std::get_if<ChatTimelineActivityBlock>(&value);
    const auto* from = std::get_if<ChatTimelineActivityBlock>(&other.value);
    // get_if gives null for a row of another type, so this one test covers a mismatch on either
    // side.
    if (!self || !from) return;
    if (!self->run_id) self->run_id = from->run_id;
    if (!self->duration_ms) self->duration_ms = from->duration_ms;
    if (!self->turn_metadata) self->turn_metadata = from->turn_metadata;
    if (!self->approval) self->approval = from->approval;
}

// The header declares an ordered tree for the whole block alone, hence its extra line; the smaller
// records have the text form and the sorted tree.
TOVALO_CHAT_RECORD_WRITERS(ChatTimelineBlock)
TOVALO_CHAT_ORDERED_WRITER(ChatTimelineBlock)
TOVALO_CHAT_RECORD_WRITERS(ChatTimelineRowAttachment)
TOVALO_CHAT_RECORD_WRITERS(TurnMetadata)
TOVALO_CHAT_RECORD_WRITERS(ChatTimelineApproval)

} // namespace tovalo::chat::presentation::models::timeline_blocks
