/*
 * Turns protobuf bytes into spans without generated message classes, and runs a gRPC server that
 * keeps the raw bytes it is sent. Decoding is layered: one generic parser splits a message into
 * fields, and the functions above it pick fields by number and parse nested messages again. The
 * server does not decode; a caller takes a recorded body and passes it to the decoder. gRPC
 * threads add calls while test threads read or wait for them, so the list is shared under one
 * mutex.
 */
#include "support/otlp_collector.hpp"

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <bit>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tovalo::testing {

namespace {

// One field of a protobuf message: a number for varint and fixed fields, the
// bytes for length-delimited ones.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::uint64_t number_value = 0;
    // Points into the parsed buffer, so a Field must not outlive it.
    std::string_view bytes;
};

// Takes the bytes it reads off the front of `in`, seven value bits per byte, lowest group first.
// For example AC 02 gives 0x2C + (2 << 7) = 300. False means the input ended early or a tenth byte
// still had its continuation bit set.
bool read_varint(std::string_view& in, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        const auto byte = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Splits one message level into its fields, in wire order and with repeats kept. The key byte
// 0x0A, for example, is field 1 (10 >> 3) of wire type 2 (10 & 7). Empty input is a valid message
// with no fields; a truncated field or another wire type, such as a group, rejects the whole
// message.
std::optional<std::vector<Field>> parse_message(std::string_view in) {
    std::vector<Field> fields;
    while (!in.empty()) {
        std::uint64_t key = 0;
        if (!read_varint(in, key)) return std::nullopt;
        Field f;
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire_type = static_cast<std::uint32_t>(key & 7);
        switch (f.wire_type) {
        case 0:
            if (!read_varint(in, f.number_value)) return std::nullopt;
            break;
        case 1:
        case 5: {
            const std::size_t n = f.wire_type == 1 ? 8 : 4;
            if (in.size() < n) return std::nullopt;
            // Fixed fields are little-endian on the wire; shifting byte by byte gives the same
            // value on any host.
            for (std::size_t i = 0; i < n; ++i) f.number_value |= std::uint64_t{static_cast<std::uint8_t>(in[i])} << (8 * i);
            in.remove_prefix(n);
            break;
        }
        case 2: {
            std::uint64_t length = 0;
            if (!read_varint(in, length) || length > in.size()) return std::nullopt;
            f.bytes = in.substr(0, length);
            in.remove_prefix(length);
            break;
        }
        default: return std::nullopt;
        }
        fields.push_back(f);
    }
    return fields;
}

// Only the first field counts, and its number tells the type: string, bool, integer or double.
// Negative integers arrive as 64-bit two's complement, hence the signed cast. An empty value, an
// array or any other kind yields nothing.
std::optional<std::string> any_value_text(std::string_view bytes) {
    auto fields = parse_message(bytes);
    if (!fields || fields->empty()) return std::nullopt;
    const Field& f = fields->front();
    switch (f.number) {
    case 1: return std::string(f.bytes);
    case 2: return std::string(f.number_value ? "true" : "false");
    case 3: return std::to_string(static_cast<std::int64_t>(f.number_value));
    case 4: return fmt::format("{}", std::bit_cast<double>(f.number_value));
    default: return std::nullopt;
    }
}

// Fails when the value is absent or has no text form, and the callers then reject the whole
// request. A repeated key keeps its last value.
bool add_attribute(std::string_view key_value, std::map<std::string, std::string>& out) {
    auto fields = parse_message(key_value);
    if (!fields) return false;
    std::string key;
    std::optional<std::string> value;
    for (const auto& f : *fields) {
        if (f.number == 1) key = f.bytes;
        if (f.number == 2) value = any_value_text(f.bytes);
    }
    if (!value) return false;
    out[key] = *value;
    return true;
}

// Copies every field it keeps into strings, so the span outlives `bytes`. Field numbers not listed
// are skipped, but a malformed attribute or event discards the span.
std::optional<ExportedSpan> decode_span(std::string_view bytes, const std::string& scope) {
    auto fields = parse_message(bytes);
    if (!fields) return std::nullopt;
    ExportedSpan span;
    span.scope_name = scope;
    for (const auto& f : *fields) {
        switch (f.number) {
        case 1: span.trace_id = f.bytes; break;
        case 2: span.span_id = f.bytes; break;
        case 3: span.trace_state = f.bytes; break;
        case 4: span.parent_span_id = f.bytes; break;
        case 5: span.name = f.bytes; break;
        case 6: span.kind = f.number_value; break;
        case 7: span.start_unix_nano = f.number_value; break;
        case 8: span.end_unix_nano = f.number_value; break;
        case 9:
            if (!add_attribute(f.bytes, span.attributes)) return std::nullopt;
            break;
        case 11: {
            auto event_fields = parse_message(f.bytes);
            if (!event_fields) return std::nullopt;
            ExportedEvent event;
            for (const auto& e : *event_fields) {
                if (e.number == 2) event.name = e.bytes;
                if (e.number == 3 && !add_attribute(e.bytes, event.attributes)) return std::nullopt;
            }
            span.events.push_back(std::move(event));
            break;
        }
        default: break;
        }
    }
    return span;
}

} // namespace

std::optional<ExportRequest> decode_otlp_traces(std::string_view bytes) {
    auto request = parse_message(bytes);
    if (!request) return std::nullopt;
    ExportRequest out;
    for (const auto& rs : *request) {
        if (rs.number != 1) continue;
        auto resource_spans = parse_message(rs.bytes);
        if (!resource_spans) return std::nullopt;
        for (const auto& part : *resource_spans) {
            if (part.number == 1) {
                auto resource = parse_message(part.bytes);
                if (!resource) return std::nullopt;
                for (const auto& attr : *resource)
                    if (attr.number == 1 && !add_attribute(attr.bytes, out.resource_attributes)) return std::nullopt;
            } else if (part.number == 2) {
                auto scope_spans = parse_message(part.bytes);
                if (!scope_spans) return std::nullopt;
                std::string scope;
                // The scope's name is looked up in a pass of its own, because protobuf fields may
                // come in any order and each span needs the name when it is decoded.
                for (const auto& s : *scope_spans) {
                    if (s.number != 1) continue;
                    auto scope_fields = parse_message(s.bytes);
                    if (!scope_fields) return std::nullopt;
                    for (const auto& sf : *scope_fields)
                        if (sf.number == 1) scope = sf.bytes;
                }
                for (const auto& s : *scope_spans) {
                    if (s.number != 2) continue;
                    auto span = decode_span(s.bytes, scope);
                    if (!span) return std::nullopt;
                    out.spans.push_back(std::move(*span));
                }
            }
        }
    }
    return out;
}

// The server is declared last and so destroyed first, while the mutex and the list its callbacks
// use still exist.
struct GrpcTraceCollector::State : grpc::CallbackGenericService {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Call> calls;
    int port = 0;
    std::unique_ptr<grpc::Server> server;

    void record(Call call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        changed.notify_all();
    }

    // Reads the one request message, records it and answers with an empty message.
    class Reactor : public grpc::ServerGenericBidiReactor {
    public:
        // Metadata keys and values are views without a terminator, so they are copied by length. A
        // key sent more than once keeps one value.
        Reactor(State* state, grpc::GenericCallbackServerContext* context) : state_(state) {
            call_.method = context->method();
            for (const auto& [key, value] : context->client_metadata())
                call_.metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
            StartRead(&request_);
        }
        void OnReadDone(bool ok) override {
            // No message came before the client closed its side: the call ends well but is not
            // recorded.
            if (!ok) {
                Finish(grpc::Status::OK);
                return;
            }
            std::vector<grpc::Slice> slices;
            (void)request_.Dump(&slices);
            for (const auto& s : slices) call_.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
            // Recording precedes the answer, so a client that has its response can rely on the
            // call being in the list.
            state_->record(std::move(call_));
            grpc::Slice empty;
            // One empty slice makes a valid message of zero bytes, which a default-constructed
            // buffer is not. The buffer is a member because it must live until the write has
            // finished.
            response_ = grpc::ByteBuffer(&empty, 1);
            StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
        }
        // The last callback gRPC makes on a reactor, so the object from CreateReactor can free
        // itself here.
        void OnDone() override { delete this; }

    private:
        State* state_;
        Call call_;
        grpc::ByteBuffer request_;
        grpc::ByteBuffer response_;
    };

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new Reactor(this, context);
    }
};

GrpcTraceCollector::GrpcTraceCollector() : state_(std::make_unique<State>()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; the chosen number is stored in the state during BuildAndStart
    // and stays 0 if binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &state_->port);
    builder.RegisterCallbackGenericService(state_.get());
    state_->server = builder.BuildAndStart();
    if (!state_->server || state_->port == 0) throw std::runtime_error("the gRPC collector did not start");
}

GrpcTraceCollector::~GrpcTraceCollector() {
    // Open calls get two seconds before they are cancelled. Wait then blocks until the shutdown is
    // complete, so no callback touches the state while it is destroyed.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    state_->server->Wait();
}

int GrpcTraceCollector::port() const { return state_->port; }

std::string GrpcTraceCollector::endpoint() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::vector<GrpcTraceCollector::Call> GrpcTraceCollector::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// Counts all calls since construction, not new ones, so it returns true at once if enough have
// already come. False means the time ran out.
bool GrpcTraceCollector::wait_for_calls(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->calls.size() >= count; });
}

} // namespace tovalo::testing
