// The boundary between the program and its gRPC trace transport, a module of
// its own (tovalo-trace-grpc.so, built beside the program) that the program
// opens only when traces are exported over gRPC: gRPC, its Abseil and its
// other libraries take megabytes and many static initialisers that no other
// start would use. Plain C types only, so that nothing of either side's C++
// crosses it; the module links gRPC and nothing of the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovalo::runtime::trace_export {

inline constexpr const char* kGrpcTransportModule = "tovalo-trace-grpc.so";
// The one symbol the module exports: a function returning its table.
inline constexpr const char* kGrpcTransportEntry = "tovalo_trace_grpc_transport";
// Bumped whenever the table or its calls change, so that a module of another
// build is refused instead of called wrongly.
inline constexpr std::uint32_t kGrpcTransportVersion = 1;

extern "C" {

struct TovaloGrpcText {
    const char* data;
    std::size_t size;
};

struct TovaloGrpcMetadata {
    TovaloGrpcText key;
    TovaloGrpcText value;
};

// Receives the message of a failed call while the call returns.
typedef void (*TovaloGrpcMessageSink)(void* context, TovaloGrpcText message);

struct TovaloGrpcTransport {
    std::uint32_t version;
    // A channel to `target` (host and port), with TLS and the system's roots
    // when `tls` is non-zero; null when gRPC refuses to create one.
    void* (*open_channel)(TovaloGrpcText target, int tls);
    void (*close_channel)(void* channel);
    // One unary call of `method` with `request` as its bytes, its metadata,
    // and a deadline `timeout_ns` from now. 0 on success, else the gRPC
    // status code, whose message goes to `sink`.
    int (*unary_call)(void* channel, TovaloGrpcText method, TovaloGrpcText request,
                      const TovaloGrpcMetadata* metadata, std::size_t metadata_count, std::int64_t timeout_ns,
                      TovaloGrpcMessageSink sink, void* sink_context);
};

typedef const TovaloGrpcTransport* (*TovaloGrpcTransportEntry)();

} // extern "C"

} // namespace tovalo::runtime::trace_export
