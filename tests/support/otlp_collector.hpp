// What an OpenTelemetry collector receives: a decoder of the OTLP trace
// request (protobuf wire format) and a small gRPC collector on 127.0.0.1
// that records every call. The HTTP transport is served by
// LoopbackHttpServer; its request bodies go through the same decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

struct ExportedEvent {
    std::string name;
    // Values as text: strings as they are, numbers in decimal, "true"/"false".
    std::map<std::string, std::string> attributes;
};

struct ExportedSpan {
    std::string scope_name;
    std::string name;
    std::string trace_id; // raw bytes
    std::string span_id;  // raw bytes
    std::string trace_state;
    std::string parent_span_id; // raw bytes, empty for a root span
    std::uint64_t kind = 0;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    std::map<std::string, std::string> attributes;
    std::vector<ExportedEvent> events;
};

struct ExportRequest {
    std::map<std::string, std::string> resource_attributes;
    std::vector<ExportedSpan> spans;
};

// Nothing when the bytes are not a well-formed request.
std::optional<ExportRequest> decode_otlp_traces(std::string_view bytes);

class GrpcTraceCollector {
public:
    struct Call {
        std::string method;
        std::map<std::string, std::string> metadata;
        std::string body;
    };

    // Listens on a port the system picks; answers every call with an empty message.
    GrpcTraceCollector();
    ~GrpcTraceCollector();
    GrpcTraceCollector(const GrpcTraceCollector&) = delete;
    GrpcTraceCollector& operator=(const GrpcTraceCollector&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>".
    std::string endpoint() const;
    std::vector<Call> calls() const;
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds bound) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tovalo::testing
