// The OTLP trace request ("ExportTraceServiceRequest" of
// opentelemetry/proto/collector/trace/v1) in protobuf wire format, written by
// hand: one resource, one scope, internal spans with attributes and events.
#pragma once

#include "runtime/trace_export/span_record.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tovalo::runtime::trace_export {

std::string encode_export_request(std::span<const SpanRecord> spans, std::string_view scope_name);

} // namespace tovalo::runtime::trace_export
