// W3C Trace Context for relay requests: the caller's "traceparent" and
// "tracestate" become the remote parent of the request's span, and responses
// carry the span's own context back out.
#pragma once

#include "runtime/tracing.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::device_link_client::core::trace_context {

using runtime::SpanContext;

// Valid when neither id is all zeros.
bool is_valid(const SpanContext& context);

// "{version}-{trace id}-{span id}-{flags}" in lower-case hex. Version "00"
// has exactly these four fields; a later version may add fields after a
// hyphen; version "ff" is invalid. All-zero ids are refused.
std::optional<SpanContext> parse_traceparent(std::string_view text);
// Version "00".
std::string format_traceparent(const SpanContext& context);

// The key grammar of a tracestate member.
bool valid_tracestate_key(std::string_view key);
// Piece `index` of a tracestate split at ",", `last` being the index of the
// last piece: the first piece may not be empty nor start with a space or tab,
// later ones lose leading spaces and tabs, all but the last lose trailing ones;
// an empty member is refused.
std::optional<std::string_view> normalized_tracestate_member(std::string_view piece, std::size_t index,
                                                             std::size_t last);
// At most 512 bytes and 32 members, each "key=value" with a valid key, a value
// of at most 256 printable ASCII characters other than "," and "=" that does
// not end in a space, and no key twice.
bool valid_tracestate(std::string_view tracestate);

struct RemoteParent {
    SpanContext context;
    std::optional<std::string> tracestate;  // as received, when given and not blank
};

// The remote parent a relay request names: none without a valid
// "traceparent", and none at all (the traceparent ignored too) when a
// non-blank "tracestate" breaks the rules above.
std::optional<RemoteParent> extract_remote_parent(const std::optional<std::string>& traceparent,
                                                  const std::optional<std::string>& tracestate);

// Makes the caller's span, as the request names it (extract_remote_parent),
// the parent of `span`; true when one was set. An inert span (no trace
// receiver installed) takes none.
bool set_remote_parent(runtime::Span& span, const std::optional<std::string>& traceparent,
                       const std::optional<std::string>& tracestate);

struct InjectedContext {
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;
    bool operator==(const InjectedContext&) const = default;
};

// The span's own context as "traceparent" and "tracestate", each only when
// it is not empty; both absent when the span's context is invalid (an inert
// span's is).
InjectedContext inject_span(const runtime::Span& span);

} // namespace tovalo::services::device_link_client::core::trace_context
