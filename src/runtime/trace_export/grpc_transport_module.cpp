// The gRPC trace transport module (tovalo-trace-grpc.so): a unary call with
// the request bytes as they are, so no generated code is needed. The program
// checks the endpoint and headers and encodes the request; this only talks
// gRPC.
#include "runtime/trace_export/grpc_transport.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace tovalo::runtime::trace_export {

namespace {

struct Channel {
    explicit Channel(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)), stub(channel) {}
    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
};

std::string text_of(TovaloGrpcText text) { return text.size ? std::string(text.data, text.size) : std::string(); }

void* open_channel(TovaloGrpcText target, int tls) {
    try {
        auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
        auto channel = grpc::CreateChannel(text_of(target), credentials);
        if (!channel) return nullptr;
        return new Channel(std::move(channel));
    } catch (...) {
        return nullptr;
    }
}

void close_channel(void* channel) { delete static_cast<Channel*>(channel); }

int unary_call(void* channel, TovaloGrpcText method, TovaloGrpcText request, const TovaloGrpcMetadata* metadata,
               std::size_t metadata_count, std::int64_t timeout_ns, TovaloGrpcMessageSink sink, void* sink_context) {
    const auto fail = [&](int code, const std::string& message) {
        sink(sink_context, TovaloGrpcText{message.data(), message.size()});
        return code;
    };
    try {
        auto& stub = static_cast<Channel*>(channel)->stub;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::nanoseconds(timeout_ns)));
        for (std::size_t i = 0; i < metadata_count; ++i)
            context.AddMetadata(text_of(metadata[i].key), text_of(metadata[i].value));

        grpc::Slice slice(request.data, request.size);
        grpc::ByteBuffer bytes(&slice, 1);
        grpc::ByteBuffer response;
        // Shared with the callback, which may still be returning when the wait ends.
        auto done = std::make_shared<std::promise<grpc::Status>>();
        auto finished = done->get_future();
        // The call's deadline bounds the wait: gRPC completes it with
        // DEADLINE_EXCEEDED at the latest.
        stub.UnaryCall(&context, text_of(method), grpc::StubOptions(), &bytes, &response,
                       [done](grpc::Status status) { done->set_value(std::move(status)); });
        const grpc::Status status = finished.get();
        if (status.ok()) return 0;
        return fail(static_cast<int>(status.error_code()), status.error_message());
    } catch (const std::exception& e) {
        return fail(grpc::StatusCode::INTERNAL, e.what());
    }
}

constexpr TovaloGrpcTransport kTransport{kGrpcTransportVersion, open_channel, close_channel, unary_call};

} // namespace

} // namespace tovalo::runtime::trace_export

extern "C" __attribute__((visibility("default"))) const tovalo::runtime::trace_export::TovaloGrpcTransport*
tovalo_trace_grpc_transport() {
    return &tovalo::runtime::trace_export::kTransport;
}
