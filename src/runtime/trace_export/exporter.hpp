// OTLP span exporters over HTTP with protobuf and over gRPC, configured from
// the standard OTLP environment variables.
#pragma once

#include "error/app_error.hpp"
#include "runtime/trace_export/span_record.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::runtime::trace_export {

enum class Transport { Grpc, HttpProtobuf };

inline constexpr std::chrono::milliseconds kDefaultExportTimeout{10'000};

struct OtlpSettings {
    // HTTP: the full URL of the trace endpoint; gRPC: the collector's URL.
    std::string endpoint;
    // Sent with every export; treated as credentials (never logged).
    std::vector<std::pair<std::string, std::string>> headers;
    // Bounds each export.
    std::chrono::milliseconds timeout = kDefaultExportTimeout;
};

// The settings the OTLP variables give for `transport`. The endpoint comes
// from the trace endpoint value as it is, else from the generic one followed
// by "/v1/traces" (HTTP) or as it is (gRPC), else from the transport's
// default; headers from "OTEL_EXPORTER_OTLP_TRACES_HEADERS", else
// "OTEL_EXPORTER_OTLP_HEADERS" ("name=value" pairs separated by commas,
// values percent-decoded); the time-out in milliseconds from
// "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", else "OTEL_EXPORTER_OTLP_TIMEOUT"
// (10 s when absent, unreadable or not more than zero).
OtlpSettings otlp_settings_from_env(Transport transport, const std::optional<std::string>& traces_endpoint,
                                    const std::optional<std::string>& generic_endpoint);

class SpanExporter {
public:
    virtual ~SpanExporter();
    // Sends one batch; gives up at `deadline`.
    virtual Result<void> export_batch(std::span<const SpanRecord> spans,
                                      std::chrono::steady_clock::time_point deadline) = 0;
    virtual std::chrono::milliseconds timeout() const = 0;
};

// Fail when the endpoint or a header cannot be used.
Result<std::unique_ptr<SpanExporter>> make_http_exporter(OtlpSettings settings);
Result<std::unique_ptr<SpanExporter>> make_grpc_exporter(OtlpSettings settings);

} // namespace tovalo::runtime::trace_export
