// The gRPC transport: a unary call of the trace service's Export method with
// the request bytes as they are, so no generated code is needed.
#include "runtime/trace_export/exporter.hpp"

#include "platform/text/ascii.hpp"
#include "runtime/trace_export/otlp_protobuf.hpp"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <future>

namespace tovalo::runtime::trace_export {

namespace {

constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

bool is_metadata_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

class GrpcExporter final : public SpanExporter {
public:
    GrpcExporter(OtlpSettings settings, std::shared_ptr<grpc::Channel> channel)
        : settings_(std::move(settings)), channel_(std::move(channel)), stub_(channel_) {}

    Result<void> export_batch(std::span<const SpanRecord> spans,
                              std::chrono::steady_clock::time_point deadline) override {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return Err(AppError::network_error(
                fmt::format("the export time-out of {} ms elapsed", settings_.timeout.count())));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
        for (const auto& [key, value] : settings_.headers) context.AddMetadata(key, value);

        const std::string bytes = encode_export_request(spans, kTracerName);
        grpc::Slice slice(bytes.data(), bytes.size());
        grpc::ByteBuffer request(&slice, 1);
        grpc::ByteBuffer response;
        // Shared with the callback, which may still be returning when the wait ends.
        auto done = std::make_shared<std::promise<grpc::Status>>();
        auto finished = done->get_future();
        // The call's deadline bounds the wait: gRPC completes it with
        // DEADLINE_EXCEEDED at the latest.
        stub_.UnaryCall(&context, std::string(kExportMethod), grpc::StubOptions(), &request, &response,
                        [done](grpc::Status status) { done->set_value(std::move(status)); });
        const grpc::Status status = finished.get();
        if (!status.ok())
            return Err(AppError::network_error(
                fmt::format("gRPC export failed ({}): {}", static_cast<int>(status.error_code()), status.error_message())));
        return {};
    }

    std::chrono::milliseconds timeout() const override { return settings_.timeout; }

private:
    OtlpSettings settings_;
    std::shared_ptr<grpc::Channel> channel_;
    grpc::GenericStub stub_;
};

} // namespace

Result<std::unique_ptr<SpanExporter>> make_grpc_exporter(OtlpSettings settings) {
    std::string_view endpoint = settings.endpoint;
    bool tls = false;
    if (endpoint.starts_with("https://")) {
        tls = true;
        endpoint.remove_prefix(8);
    } else if (endpoint.starts_with("http://")) {
        endpoint.remove_prefix(7);
    } else {
        return Err(AppError::config_error(fmt::format("invalid OTLP endpoint {}: expected an http or https URL",
                                                      error::quote_input(settings.endpoint))));
    }
    // The channel target is the authority; a path is not part of a gRPC address.
    const std::string target(endpoint.substr(0, endpoint.find('/')));
    if (target.empty() || std::any_of(target.begin(), target.end(),
                                      [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return Err(AppError::config_error(
            fmt::format("invalid OTLP endpoint {}: no host", error::quote_input(settings.endpoint))));
    for (auto& [key, value] : settings.headers) {
        for (auto& c : key) c = platform::text::ascii_lower(c);
        if (!is_metadata_key(key) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Err(AppError::config_error(fmt::format("invalid OTLP header {}", error::quote_input(key))));
    }
    auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
    auto channel = grpc::CreateChannel(target, credentials);
    if (!channel) return Err(AppError::config_error("failed to create the gRPC channel"));
    return std::unique_ptr<SpanExporter>(new GrpcExporter(std::move(settings), std::move(channel)));
}

} // namespace tovalo::runtime::trace_export
