// The gRPC transport: a unary call of the trace service's Export method with
// the request bytes as they are, made by the transport module
// (grpc_transport.hpp), which is opened on the first gRPC exporter.
#include "runtime/trace_export/exporter.hpp"

#include "platform/dl/shared_library.hpp"
#include "platform/text/ascii.hpp"
#include "runtime/trace_export/grpc_transport.hpp"
#include "runtime/trace_export/otlp_protobuf.hpp"
#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tovalo::runtime::trace_export {

namespace {

// gRPC addresses a method as a slash, the full service name, a slash and the method name.
constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// gRPC metadata keys are lower case, so capitals fail here; make_grpc_exporter lowers each key
// before asking.
bool is_metadata_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// Borrows the text without copying it: the characters must outlive every use of the result, and
// they need not end in a NUL.
TovaloGrpcText grpc_text(std::string_view text) { return {text.data(), text.size()}; }

// The module beside the program, as the program's other companion files are
// found; opened once for the process.
Result<const TovaloGrpcTransport*> load_grpc_transport() {
    // The first outcome is kept for the life of the process, a failure included: later calls
    // return the same error and do not look for the module again. call_once also makes concurrent
    // first callers wait for that outcome.
    static std::once_flag once;
    static Result<const TovaloGrpcTransport*> loaded = Err(AppError::config_error("not loaded"));
    std::call_once(once, [] {
        const auto failed = [](std::string_view why) {
            return Err(AppError::config_error(fmt::format("the gRPC transport cannot be loaded: {}", why)));
        };
        const auto path = utils::binaries::resolve_bundled_binary_path(kGrpcTransportModule);
        if (!path) {
            loaded = failed(fmt::format("{} is not installed beside Tovalo", kGrpcTransportModule));
            return;
        }
        auto library = platform::dl::open_library(path->string());
        if (!library) {
            loaded = failed(library.error());
            return;
        }
        platform::dl::SymbolBinder binder(*library);
        // Starts as null, so that a symbol the binder does not find can be told from one it does.
        TovaloGrpcTransportEntry entry = nullptr;
        binder.bind(entry, kGrpcTransportEntry);
        if (!entry) {
            loaded = failed(binder.error());
            return;
        }
        // The version is compared before any function pointer of the table is used, since a table
        // of another version may have other members or signatures behind it.
        const TovaloGrpcTransport* transport = entry();
        if (!transport || transport->version != kGrpcTransportVersion) {
            loaded = failed(fmt::format("{} belongs to another build of Tovalo", path->string()));
            return;
        }
        loaded = transport;
    });
    return loaded;
}

// Owns one open channel and closes it on destruction. Copying is deleted because two owners would
// close the same channel twice, and because a copied metadata_ would still point into the headers
// of the first exporter.
class GrpcExporter final : public SpanExporter {
public:
    GrpcExporter(OtlpSettings settings, const TovaloGrpcTransport* transport, void* channel)
        : settings_(std::move(settings)), transport_(transport), channel_(channel) {
        // Reads the member settings_, not the parameter, which has been moved from by now; the
        // views point at strings that live as long as the exporter.
        for (const auto& [key, value] : settings_.headers) metadata_.push_back({grpc_text(key), grpc_text(value)});
    }
    ~GrpcExporter() override { transport_->close_channel(channel_); }
    GrpcExporter(const GrpcExporter&) = delete;
    GrpcExporter& operator=(const GrpcExporter&) = delete;

    Result<void> export_batch(std::span<const SpanRecord> spans,
                              std::chrono::steady_clock::time_point deadline) override {
        // The module takes a duration, not a point in time, so the deadline on this process's
        // steady clock is turned into the time left just before the call.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return Err(AppError::network_error(
                fmt::format("the export time-out of {} ms elapsed", settings_.timeout.count())));
        // Held in a local because the call gets only a view of it; unary_call blocks until the
        // call is over, so the bytes live long enough.
        const std::string bytes = encode_export_request(spans, kTracerName);
        // Filled by the sink when the call fails. The sink has no captures, as a plain function
        // pointer requires, and reaches this string through the context pointer; it copies the
        // text, which belongs to the module.
        std::string message;
        const int code = transport_->unary_call(
            channel_, grpc_text(kExportMethod), grpc_text(bytes), metadata_.data(), metadata_.size(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
            [](void* context, TovaloGrpcText text) { static_cast<std::string*>(context)->assign(text.data, text.size); },
            &message);
        if (code != 0) return Err(AppError::network_error(fmt::format("gRPC export failed ({}): {}", code, message)));
        return {};
    }

    std::chrono::milliseconds timeout() const override { return settings_.timeout; }

private:
    OtlpSettings settings_;
    // Views of settings_.headers, which stay as they are.
    std::vector<TovaloGrpcMetadata> metadata_;
    const TovaloGrpcTransport* transport_;
    void* channel_;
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
    // Refuses blanks and control characters. The cast to unsigned char keeps bytes from 0x80 up
    // from counting as negative and so as control characters.
    if (target.empty() || std::any_of(target.begin(), target.end(),
                                      [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return Err(AppError::config_error(
            fmt::format("invalid OTLP endpoint {}: no host", error::quote_input(settings.endpoint))));
    // Iterates by reference because the lowered keys must end up in the settings that the exporter
    // keeps: "X-Api-Key" is sent as "x-api-key".
    for (auto& [key, value] : settings.headers) {
        for (auto& c : key) c = platform::text::ascii_lower(c);
        if (!is_metadata_key(key) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Err(AppError::config_error(fmt::format("invalid OTLP header {}", error::quote_input(key))));
    }
    // Comes after the checks, so a bad endpoint or header is reported without opening the module.
    const TovaloGrpcTransport* transport = TRY(load_grpc_transport());
    void* channel = transport->open_channel(grpc_text(target), tls ? 1 : 0);
    if (!channel) return Err(AppError::config_error("failed to create the gRPC channel"));
    // From here the exporter is responsible for closing the channel.
    return std::unique_ptr<SpanExporter>(new GrpcExporter(std::move(settings), transport, channel));
}

} // namespace tovalo::runtime::trace_export
