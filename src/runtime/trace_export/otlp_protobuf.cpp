/*
 * Encodes a batch of spans as one protobuf request, built from the inside out. Since a nested
 * message is preceded by its length, each is finished in a Writer of its own and then copied into
 * its parent as a length-delimited field. The helpers follow that nesting: any_value feeds
 * attributes, attributes feeds span_message, and encode_export_request wraps the spans in scope,
 * resource and request. There is no shared state and no failure result.
 */
#include "runtime/trace_export/otlp_protobuf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

namespace tovalo::runtime::trace_export {

namespace {

// The wire type fills the low three bits of a tag and tells a reader how to find the end of the
// field, even one it does not know.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Field numbers of the messages written here.
namespace field {
constexpr std::uint32_t kRequestResourceSpans = 1;
constexpr std::uint32_t kResourceSpansResource = 1, kResourceSpansScopeSpans = 2;
constexpr std::uint32_t kResourceAttributes = 1;
constexpr std::uint32_t kScopeSpansScope = 1, kScopeSpansSpans = 2;
constexpr std::uint32_t kScopeName = 1;
constexpr std::uint32_t kSpanTraceId = 1, kSpanSpanId = 2, kSpanTraceState = 3, kSpanParentSpanId = 4,
                        kSpanName = 5, kSpanKind = 6, kSpanStart = 7, kSpanEnd = 8, kSpanAttributes = 9,
                        kSpanEvents = 11;
constexpr std::uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3;
constexpr std::uint32_t kKeyValueKey = 1, kKeyValueValue = 2;
constexpr std::uint32_t kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4;
} // namespace field

constexpr std::uint64_t kSpanKindInternal = 1;

// Appends fields to a buffer in call order. It does not check that a field number matches its type
// or is written once; that is up to the caller.
class Writer {
public:
    // Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
    // becomes AC 02. Zero still takes one byte.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<char>(value));
    }
    // Field 9 with type 2 gives 9 * 8 + 2 = 74, the single byte 4A; numbers from 16 up need two
    // bytes.
    void tag(std::uint32_t number, WireType type) { varint((std::uint64_t{number} << 3) | type); }
    void varint_field(std::uint32_t number, std::uint64_t value) {
        tag(number, kVarint);
        varint(value);
    }
    void fixed64_field(std::uint32_t number, std::uint64_t value) {
        tag(number, kFixed64);
        // Shifting gives the little-endian order protobuf asks for, whatever the byte order of the
        // machine.
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    // An empty text is still written, as a tag and a length of 0; a caller that wants the field
    // left out must skip the call.
    void bytes_field(std::uint32_t number, std::string_view bytes) {
        tag(number, kLengthDelimited);
        varint(bytes.size());
        out_.append(bytes);
    }
    // Moves the buffer out, so it is the last call on a Writer.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Writes exactly one member of the value's oneof. Zero, false and the empty string are written
// too, because the field's presence is what tells the reader the type.
std::string any_value(const TraceValue& value) {
    Writer w;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                w.bytes_field(field::kAnyString, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.varint_field(field::kAnyBool, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // A negative number goes out as its 64-bit two's complement, so -1 takes ten
                // bytes.
                w.varint_field(field::kAnyInt, static_cast<std::uint64_t>(v));
            } else {
                w.fixed64_field(field::kAnyDouble, std::bit_cast<std::uint64_t>(v));
            }
        },
        value);
    return w.take();
}

// Writes one key and value message per entry under the same field number, which is how protobuf
// repeats a field. The key "a" with the value true gives 0A 01 61 12 02 10 01; as a span attribute
// it is preceded by 4A 07.
void attributes(Writer& w, std::uint32_t number, const TraceFields& fields) {
    for (const auto& [key, value] : fields) {
        Writer kv;
        kv.bytes_field(field::kKeyValueKey, key);
        kv.bytes_field(field::kKeyValueValue, any_value(value));
        w.bytes_field(number, kv.take());
    }
}

template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& id) {
    // A view of the id's raw bytes, valid only while the array lives.
    return std::string_view(reinterpret_cast<const char*>(id.data()), N);
}

std::string span_message(const SpanRecord& span) {
    Writer w;
    w.bytes_field(field::kSpanTraceId, bytes_of(span.trace_id));
    w.bytes_field(field::kSpanSpanId, bytes_of(span.span_id));
    // Both stay out for a root span, as proto3 leaves out empty fields.
    if (!span.trace_state.empty()) w.bytes_field(field::kSpanTraceState, span.trace_state);
    // A parent id whose bytes are all zero stands for no parent.
    if (std::any_of(span.parent_span_id.begin(), span.parent_span_id.end(), [](std::uint8_t b) { return b != 0; }))
        w.bytes_field(field::kSpanParentSpanId, bytes_of(span.parent_span_id));
    w.bytes_field(field::kSpanName, span.name);
    w.varint_field(field::kSpanKind, kSpanKindInternal);
    w.fixed64_field(field::kSpanStart, span.start_unix_nano);
    w.fixed64_field(field::kSpanEnd, span.end_unix_nano);
    attributes(w, field::kSpanAttributes, span.attributes);
    for (const auto& event : span.events) {
        Writer e;
        e.fixed64_field(field::kEventTime, event.time_unix_nano);
        e.bytes_field(field::kEventName, event.name);
        attributes(e, field::kEventAttributes, event.attributes);
        w.bytes_field(field::kSpanEvents, e.take());
    }
    return w.take();
}

} // namespace

// An empty batch still gives a request with its resource and scope, only without spans.
std::string encode_export_request(std::span<const SpanRecord> spans, std::string_view scope_name) {
    Writer resource;
    // The default every OpenTelemetry SDK gives a service that names none.
    attributes(resource, field::kResourceAttributes, {{"service.name", std::string("unknown_service")}});

    Writer scope;
    scope.bytes_field(field::kScopeName, scope_name);
    Writer scope_spans;
    scope_spans.bytes_field(field::kScopeSpansScope, scope.take());
    // Spans keep the order of the batch.
    for (const auto& span : spans) scope_spans.bytes_field(field::kScopeSpansSpans, span_message(span));

    Writer resource_spans;
    resource_spans.bytes_field(field::kResourceSpansResource, resource.take());
    resource_spans.bytes_field(field::kResourceSpansScopeSpans, scope_spans.take());

    Writer request;
    request.bytes_field(field::kRequestResourceSpans, resource_spans.take());
    return request.take();
}

} // namespace tovalo::runtime::trace_export
