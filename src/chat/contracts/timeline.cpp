/*
 * Turns the timeline's small records and enumerations into JSON, computes the keys by which
 * timeline rows sort, and reads a sent attachment back from JSON. Each record has one `build`
 * template over the JSON type, and records that hold others call the `build` of the inner type.
 * With `nlohmann::json` the keys come out sorted by name; with `ordered_json` they keep the order
 * of the assignments here. The only mutable state is a pair of process-wide counters that number
 * live and synthetic rows.
 */
#include "chat/contracts/timeline.hpp"

#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <atomic>
#include <utility>

namespace tovalo::chat::contracts {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;
using writer::put_optional;

// Indexed by `ChatFileChangeKind::Type`, so the order must stay Add, Delete, Update.
constexpr std::array<std::string_view, 3> kFileChangeTypes{"add", "delete", "update"};

// Atomic, so concurrent callers never draw the same number. A live and a synthetic row may share a
// number; the first element of their keys, 2 or 3, keeps them apart.
std::atomic<std::uint64_t> next_live_sequence{0};
std::atomic<std::uint64_t> next_synthetic_sequence{0};

template <class J, class E>
    requires std::is_enum_v<E>
J build(E value) {
    return J(to_string(value));
}

// Must stand above the builder for questions: a helper in this unnamed namespace is found there
// only if already declared.
template <class J>
J build(const ChatAgentQuestionOption& option) {
    J out = J::object();
    out["label"] = option.label;
    put_optional(out, "description", option.description);
    return out;
}

template <class J>
J build(const ChatAgentQuestion& question) {
    J out = J::object();
    out["title"] = question.title;
    if (!question.options.empty()) {
        J options = J::array();
        for (const auto& option : question.options) options.push_back(build<J>(option));
        out["options"] = std::move(options);
    }
    if (question.multi_select) out["multiSelect"] = true;
    put_optional(out, "answer", question.answer);
    return out;
}

template <class J>
J build(const CapturedBrowserMarkdown& page) {
    J out = J::object();
    out["markdown"] = page.markdown;
    out["url"] = page.url;
    put_optional(out, "title", page.title);
    put_optional(out, "capturedAt", page.captured_at);
    return out;
}

template <class J>
J build(const ChatFileChangeKind& kind) {
    J out = J::object();
    out["type"] = kFileChangeTypes[static_cast<std::size_t>(kind.type)];
    // A move path set on an add or delete is dropped, so two kinds that compare unequal can write
    // the same JSON.
    if (kind.type == ChatFileChangeKind::Type::Update) put_optional(out, "movePath", kind.move_path);
    return out;
}

template <class J>
J build(const ChatFileChange& change) {
    J out = J::object();
    out["path"] = change.path;
    out["kind"] = build<J>(change.kind);
    out["diff"] = change.diff;
    put_optional(out, "initialModifiedLineNumber", change.initial_modified_line_number);
    return out;
}

// Written as a bare array, not an object: `positioned(true, 7, 2)` becomes [0,1,7,2].
template <class J>
J build(const TimelineSourceOrder& order) {
    return J(order.ordering_key());
}

template <class T>
Json nullable_member(const std::optional<T>& value) {
    return value ? build<Json>(*value) : Json(nullptr);
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatAgentQuestionOption)
TOVALO_CHAT_RECORD_WRITERS(ChatAgentQuestion)
TOVALO_CHAT_RECORD_WRITERS(CapturedBrowserMarkdown)
TOVALO_CHAT_RECORD_WRITERS(ChatFileChangeKind)
TOVALO_CHAT_RECORD_WRITERS(ChatFileChange)
TOVALO_CHAT_RECORD_WRITERS(TimelineSourceOrder)
TOVALO_CHAT_ORDERED_WRITER(ChatAgentQuestion)
TOVALO_CHAT_ORDERED_WRITER(CapturedBrowserMarkdown)
TOVALO_CHAT_ORDERED_WRITER(ChatFileChange)
TOVALO_CHAT_ORDERED_WRITER(TimelineSourceOrder)
TOVALO_CHAT_ENUM_WRITERS(ChatAgentMessageDelivery)
TOVALO_CHAT_ENUM_WRITERS(ChatTimelineActivityMarkerKind)
TOVALO_CHAT_ENUM_WRITERS(ChatPatchStatus)
TOVALO_CHAT_ENUM_WRITERS(ChatStorageFormat)
TOVALO_CHAT_ENUM_WRITERS(ChatTimelineAttachmentKind)
TOVALO_CHAT_ENUM_WRITERS(ChatTimelineAttachmentSource)

Json to_json_value(const std::optional<ChatPatchStatus>& status) { return nullable_member(status); }
Json to_json_value(const std::optional<ChatAgentMessageDelivery>& delivery) { return nullable_member(delivery); }
Json to_json_value(const std::optional<ChatTimelineActivityMarkerKind>& kind) { return nullable_member(kind); }
Json to_json_value(const std::optional<CapturedBrowserMarkdown>& page) { return nullable_member(page); }

TimelineSourceOrder TimelineSourceOrder::positioned(bool form_one, std::uint64_t position, std::uint32_t sub_position) {
    return {form_one ? Form::Positioned1 : Form::Positioned0, position, sub_position};
}
TimelineSourceOrder TimelineSourceOrder::live(std::uint64_t sequence) { return {Form::Live, sequence, 0}; }
TimelineSourceOrder TimelineSourceOrder::synthetic(std::uint64_t sequence) { return {Form::Synthetic, sequence, 0}; }
// `fetch_add` returns the value before the increment, so the first call gives the key [2, 0].
TimelineSourceOrder TimelineSourceOrder::next_live() { return live(next_live_sequence.fetch_add(1)); }
TimelineSourceOrder TimelineSourceOrder::next_synthetic() { return synthetic(next_synthetic_sequence.fetch_add(1)); }

// Both comparison operators go through this key, so a change here alters sorting and equality
// together. The form outranks the position: `positioned(false, 9, 0)` gives {0, 0, 9, 0} and sorts
// before `positioned(true, 1, 0)` with {0, 1, 1, 0}.
std::vector<std::uint64_t> TimelineSourceOrder::ordering_key() const {
    switch (form_) {
    case Form::Positioned0: return {0, 0, first_, second_};
    case Form::Positioned1: return {0, 1, first_, second_};
    case Form::Live: return {2, first_};
    case Form::Synthetic: return {3, first_};
    }
    // Reached only if `form_` holds none of the four enumerators; such a row sorts among the
    // synthetic ones.
    return {3, first_};
}

// Binds the name table, leaving a one-argument reader that can be handed to `field` below.
Result<ChatTimelineAttachmentKind> read_attachment_kind(const Json& value) {
    return platform::json::read_enum<ChatTimelineAttachmentKind>(value, kChatTimelineAttachmentKindNames);
}

// The first field that fails ends the read with its error, so a partly filled attachment is never
// returned.
Result<SentAttachment> read_sent_attachment(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct SentAttachment"));
    SentAttachment attachment;
    attachment.path = TRY(r.string("path"));
    attachment.name = TRY(r.string("name"));
    attachment.kind = TRY(r.field("kind", read_attachment_kind));
    attachment.mime_type = TRY(r.optional_string("mimeType"));
    return attachment;
}

} // namespace tovalo::chat::contracts
