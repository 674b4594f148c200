/*
 * Runs trace export end to end against local collectors and checks what arrives there and what is
 * printed to standard error. Each fixture test sets OTLP variables, initialises tracing, opens
 * spans and lets the guard go; dropping the guard flushes the spans. The environment must
 * therefore be set before initialisation, and the collector has to outlive the guard. The last
 * test looks at the settings read from the environment without exporting anything.
 */
#include "runtime/tracing.hpp"

#include "platform/log/log.hpp"
#include "runtime/trace_export/exporter.hpp"
#include "support/loopback_http_server.hpp"
#include "support/otlp_collector.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace tovalo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ExportedSpan;
using testing::GrpcTraceCollector;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::Route;
using testing::ScopedEnv;

// The first variable of each pair is specific to traces and takes precedence over the general one
// that follows it.
constexpr std::array<const char*, 8> kOtlpVariables = {
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT",      "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
    "OTEL_EXPORTER_OTLP_PROTOCOL",        "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",  "OTEL_EXPORTER_OTLP_TIMEOUT",
};

// Every OTLP variable cleared for the test, then set as it asks.
class TraceExport : public ::testing::Test {
protected:
    // Variables already present in the environment of the test run could otherwise redirect an
    // export or change its protocol.
    void SetUp() override {
        for (auto name : kOtlpVariables) cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    // The entry is stored in the fixture, because a local ScopedEnv would end with this call and
    // take the setting with it.
    void set(const char* name, const std::string& value) {
        set_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }

    // These names and values are repeated in expect_dispatch_span, so the two must be changed
    // together. The span ends when it leaves scope on return, which makes it ready for export.
    static void record_dispatch() {
        auto span = Span::open("relay_rpc_dispatch", {{"correlation_id", std::string("c-1")},
                                                      {"rpc_method", std::string("session.list")},
                                                      {"source_client_id", std::string("phone-7")}});
        // The record is written while the span is open, the moment at which it could be attached.
        // The check for a single event proves that it was not.
        LOG_WARN("app::relay", "a log record stays out of the trace");
        // One integer, one boolean and one fraction exercise three attribute types; the decoder
        // shows them as "2", "true" and "0.5".
        span.record_event("dispatched", {{"attempt", std::int64_t{2}}, {"ok", true}, {"share", 0.5}});
    }

    // Initialises, records one dispatch span, shuts down; returns standard error.
    std::string run_once() {
        ::testing::internal::CaptureStderr();
        {
            // The guard lives in an inner block so that its shutdown, and any message from it,
            // happens before the captured output is collected.
            TracingGuard guard = initialize_tracing();
            record_dispatch();
        }
        return without_log_records(::testing::internal::GetCapturedStderr());
    }

    // The logger writes to standard error too; only the export's own lines count here.
    static std::string without_log_records(const std::string& printed) {
        std::string kept;
        std::size_t start = 0;
        // The text is taken apart line by line, keeping each line break. For "a\nb" the first
        // round takes "a\n" and moves to position 2; the second finds no line break, takes "b" and
        // sets the position to the end, which stops the loop.
        while (start < printed.size()) {
            const auto end = printed.find('\n', start);
            const auto line = printed.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
            // Only lines from the target used in record_dispatch are dropped. Output under any
            // other target would stay and fail the comparisons with an empty string.
            if (line.find(" app::relay: ") == std::string::npos) kept += line;
            start = end == std::string::npos ? printed.size() : end + 1;
        }
        return kept;
    }

    static std::vector<ExportedSpan> spans_of(const std::string& body) {
        auto request = testing::decode_otlp_traces(body);
        // An ASSERT is not possible in a function that returns a value, so a failed decode is
        // recorded here and an empty list is returned. The size check of the caller then fails as
        // well.
        EXPECT_TRUE(request.has_value());
        return request ? request->spans : std::vector<ExportedSpan>{};
    }

    static void expect_dispatch_span(const std::vector<ExportedSpan>& spans) {
        // ASSERT leaves only this helper, not the test that called it. It is here to protect the
        // access to the first element.
        ASSERT_EQ(spans.size(), 1u);
        const auto& span = spans[0];
        EXPECT_EQ(span.scope_name, "tovalo-desktop");
        EXPECT_EQ(span.name, "relay_rpc_dispatch");
        EXPECT_EQ(span.attributes, (std::map<std::string, std::string>{
                                       {"correlation_id", "c-1"},
                                       {"rpc_method", "session.list"},
                                       {"source_client_id", "phone-7"},
                                   }));
        // The ids are raw bytes, 16 for the trace and 8 for the span, not hexadecimal text of
        // twice that length.
        EXPECT_EQ(span.trace_id.size(), 16u);
        EXPECT_EQ(span.span_id.size(), 8u);
        // Equal times are allowed, as the span may be shorter than the clock can resolve.
        EXPECT_LE(span.start_unix_nano, span.end_unix_nano);
        ASSERT_EQ(span.events.size(), 1u);
        EXPECT_EQ(span.events[0].name, "dispatched");
        EXPECT_EQ(span.events[0].attributes,
                  (std::map<std::string, std::string>{{"attempt", "2"}, {"ok", "true"}, {"share", "0.5"}}));
    }

    static LoopbackHttpServer collector() {
        // A second reply is available, so an unexpected second export is still answered and then
        // shows up in the request count of the test.
        return LoopbackHttpServer(std::vector<Route>{{"POST", "/v1/traces", {Reply::status(200), Reply::status(200)}}});
    }

    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
    std::vector<std::unique_ptr<ScopedEnv>> set_;
};

TEST_F(TraceExport, OffWithoutAnEndpoint) {
    LoopbackHttpServer server(std::vector<Reply>{});
    // The protocol variables are not even read: a bad one prints nothing.
    set("OTEL_EXPORTER_OTLP_PROTOCOL", "bogus");
    set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "bogus");
    EXPECT_EQ(run_once(), "");
    set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", " \t ");
    // An endpoint made up of white space counts as unset, so export stays off without a message.
    EXPECT_EQ(run_once(), "");
    EXPECT_TRUE(server.requests().empty());
    // Spans opened once the guard is gone are discarded.
    record_dispatch();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TraceExport, HttpProtobufCarriesTheSpansAndTheirEvents) {
    // The endpoint set below ends in a slash. The target checked further down must still be
    // /v1/traces, without a doubled slash.
    LoopbackHttpServer server = collector();
    set("OTEL_EXPORTER_OTLP_ENDPOINT", server.origin() + "/");
    set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=secret%20one, x-tenant = blue ,broken");
    EXPECT_EQ(run_once(), "");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/traces");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-protobuf");
    // Percent escapes in header values are decoded, so %20 arrives as a space. Spaces around names
    // and values are trimmed, and the entry without an equals sign is skipped without a message.
    EXPECT_EQ(seen[0].header("x-api-key"), "secret one");
    EXPECT_EQ(seen[0].header("x-tenant"), "blue");
    auto request = testing::decode_otlp_traces(seen[0].body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->resource_attributes.at("service.name"), "unknown_service");
    expect_dispatch_span(request->spans);
    EXPECT_EQ(request->spans[0].kind, 1u); // internal
}

TEST_F(TraceExport, TheTracesEndpointIsUsedAsItIs) {
    // The route is the exact path from the variable, so appending /v1/traces would miss it. The
    // general endpoint set below points elsewhere and must lose to the traces one.
    LoopbackHttpServer server(std::vector<Route>{{"POST", "/custom/path", {Reply::status(200)}}});
    set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", server.url("/custom/path"));
    set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1");
    EXPECT_EQ(run_once(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    expect_dispatch_span(spans_of(server.requests()[0].body));
}

TEST_F(TraceExport, ProtocolChoice) {
    // Protocol names are matched exactly, so other case or a leading space makes them unknown and
    // HTTP is used with a message. A blank traces variable is different: it is skipped and the
    // general one decides. The message shows the value quoted, with inner quotes escaped.
    const struct {
        const char* name;
        std::optional<std::string> traces_protocol;
        std::optional<std::string> protocol;
        bool grpc;
        std::string printed;
    } cases[] = {
        {"no protocol: HTTP", std::nullopt, std::nullopt, false, ""},
        {"the traces variable wins", "http/protobuf", "grpc", false, ""},
        {"a blank traces variable gives way", "  ", "grpc", true, ""},
        {"grpc", "grpc", std::nullopt, true, ""},
        {"upper case is unknown", "GRPC", std::nullopt, false,
         "unsupported OTLP trace protocol \"GRPC\"; falling back to http/protobuf\n"},
        {"a leading space is unknown", std::nullopt, " grpc", false,
         "unsupported OTLP trace protocol \" grpc\"; falling back to http/protobuf\n"},
        {"quotes are escaped", "http/\"json\"", std::nullopt, false,
         "unsupported OTLP trace protocol \"http/\\\"json\\\"\"; falling back to http/protobuf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings of the previous case must go first, or its protocol variables would leak
        // into cases that leave them unset.
        set_.clear();
        // Both collectors run in every case, so each branch below can also prove that the other
        // one received nothing.
        LoopbackHttpServer server = collector();
        GrpcTraceCollector grpc;
        set("OTEL_EXPORTER_OTLP_ENDPOINT", c.grpc ? grpc.endpoint() : server.origin());
        if (c.traces_protocol) set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", *c.traces_protocol);
        if (c.protocol) set("OTEL_EXPORTER_OTLP_PROTOCOL", *c.protocol);
        EXPECT_EQ(run_once(), c.printed);
        if (c.grpc) {
            // The wait has to succeed before calls()[0] is read, because that element exists only
            // once a call has arrived.
            ASSERT_TRUE(grpc.wait_for_calls(1, 5s));
            const auto calls = grpc.calls();
            EXPECT_EQ(calls[0].method, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
            // The gRPC body decodes with the same function as the HTTP one, as both carry the same
            // message.
            expect_dispatch_span(spans_of(calls[0].body));
            EXPECT_TRUE(server.requests().empty());
        } else {
            ASSERT_EQ(server.requests().size(), 1u);
            expect_dispatch_span(spans_of(server.requests()[0].body));
            EXPECT_TRUE(grpc.calls().empty());
        }
    }
}

TEST_F(TraceExport, GrpcSendsTheHeadersAsMetadata) {
    GrpcTraceCollector grpc;
    set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", grpc.endpoint());
    set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc");
    set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Api-Key=k1");
    set("OTEL_EXPORTER_OTLP_HEADERS", "x-ignored=1");
    EXPECT_EQ(run_once(), "");
    ASSERT_TRUE(grpc.wait_for_calls(1, 5s));
    const auto call = grpc.calls()[0];
    // The name was set as X-Api-Key but arrives in lower case, as HTTP/2 requires of header names.
    EXPECT_EQ(call.metadata.at("x-api-key"), "k1");
    // The traces headers replace the general ones as a whole; the two lists are not merged.
    EXPECT_EQ(call.metadata.count("x-ignored"), 0u);
}

TEST_F(TraceExport, AnExporterThatCannotBeBuiltLeavesExportOff) {
    // The endpoint has no scheme, so neither exporter can be built. Both protocols must print the
    // same message, and recording a span afterwards must still work.
    for (const char* protocol : {"http/protobuf", "grpc"}) {
        set_.clear();
        set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "collector.local:4318");
        set("OTEL_EXPORTER_OTLP_PROTOCOL", protocol);
        EXPECT_EQ(run_once(), "failed to configure OpenTelemetry trace exporter; continuing without export: "
                              "invalid OTLP endpoint \"collector.local:4318\": expected an http or https URL\n")
            << protocol;
    }
}

TEST_F(TraceExport, AnUnreachableCollectorHoldsTheExitNoLongerThanTheExportTimeOut) {
    // This server never answers, so the export can only end through its time-out, set to 400
    // milliseconds below.
    LoopbackHttpServer silent([](const testing::SeenRequest&) { return Reply::silent(); });
    for (const char* protocol : {"http/protobuf", "grpc"}) {
        SCOPED_TRACE(protocol);
        set_.clear();
        set("OTEL_EXPORTER_OTLP_ENDPOINT", silent.origin());
        set("OTEL_EXPORTER_OTLP_PROTOCOL", protocol);
        set("OTEL_EXPORTER_OTLP_TIMEOUT", "400");
        ::testing::internal::CaptureStderr();
        // The guard is held by pointer so that its destruction can be triggered, and timed, at a
        // chosen point.
        auto guard = std::make_unique<TracingGuard>(initialize_tracing());
        record_dispatch();
        // The clock starts after the span was recorded, so only the shutdown is measured.
        const auto start = std::chrono::steady_clock::now();
        guard.reset();
        const auto held = std::chrono::steady_clock::now() - start;
        const auto printed = ::testing::internal::GetCapturedStderr();
        // The limit is five times the time-out, which leaves room for a slow machine but would
        // catch a wait of the default 10 seconds.
        EXPECT_LT(held, 2s);
        EXPECT_NE(printed.find("failed to flush OpenTelemetry traces during shutdown: "), std::string::npos)
            << printed;
    }
}

// A span that joins a caller's trace is exported in it, under the caller's
// span, with the caller's trace state; an unsampled caller's trace keeps the
// span's context but not its record; an inert span has no context at all.
TEST_F(TraceExport, ASpanWithARemoteParentIsExportedInTheCallersTrace) {
    // The ids are filled with rising bytes, from 0xa0 and from 0x10, so a swapped, shortened or
    // reordered id does not compare equal.
    SpanContext caller;
    for (std::size_t i = 0; i < caller.trace_id.size(); ++i) caller.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t i = 0; i < caller.span_id.size(); ++i) caller.span_id[i] = static_cast<std::uint8_t>(0x10 + i);
    caller.flags = kTraceFlagSampled;

    {
        // This block has to come before tracing is initialised, because a span opened without a
        // guard is inert. It refuses a parent and keeps an empty context and trace state.
        Span inert = Span::open("relay_rpc_dispatch");
        EXPECT_FALSE(inert.set_remote_parent(caller, "congo=t61"));
        EXPECT_EQ(inert.context(), SpanContext{});
        EXPECT_EQ(inert.trace_state(), "");
    }

    LoopbackHttpServer server = collector();
    set("OTEL_EXPORTER_OTLP_ENDPOINT", server.origin());
    {
        // Declared before the spans, the guard is destroyed after them, so spans still open at the
        // end of the block are finished before the flush.
        TracingGuard guard = initialize_tracing();
        Span root = Span::open("local_root");
        const auto own = root.context();
        EXPECT_NE(own.trace_id, SpanContext{}.trace_id);
        EXPECT_EQ(own.flags, kTraceFlagSampled);
        // Ended explicitly and before the child, since the checks below expect this span first in
        // the export.
        root.end();

        Span child = Span::open("relay_rpc_dispatch");
        // The refusal leaves the span usable: the next call joins it to a valid caller.
        EXPECT_FALSE(child.set_remote_parent(SpanContext{}, "congo=t61")) << "an invalid parent is refused";
        ASSERT_TRUE(child.set_remote_parent(caller, "congo=t61"));
        const auto joined = child.context();
        EXPECT_EQ(joined.trace_id, caller.trace_id);
        // Only the trace id is taken over. The span keeps an id of its own, and the caller's span
        // id becomes its parent.
        EXPECT_NE(joined.span_id, caller.span_id);
        EXPECT_EQ(joined.flags, kTraceFlagSampled);
        EXPECT_EQ(child.trace_state(), "congo=t61");
        child.end();

        SpanContext unsampled = caller;
        // Clearing the flags marks the caller's trace as not sampled, while its ids stay valid.
        unsampled.flags = 0;
        Span skipped = Span::open("not_sampled");
        ASSERT_TRUE(skipped.set_remote_parent(unsampled, ""));
        // The span takes over the unsampled state along with the trace id, so its context can
        // still be passed on.
        EXPECT_EQ(skipped.context().flags, 0);
        EXPECT_EQ(skipped.context().trace_id, caller.trace_id);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const auto spans = spans_of(server.requests()[0].body);
    // Three spans were opened under the guard, but the unsampled one is not exported.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "local_root");
    EXPECT_EQ(spans[0].parent_span_id, "");
    EXPECT_EQ(spans[0].trace_state, "");
    EXPECT_EQ(spans[1].name, "relay_rpc_dispatch");
    // The decoder gives ids as byte strings, while a context holds arrays, so they are converted
    // before comparing.
    const auto bytes = [](const auto& id) { return std::string(id.begin(), id.end()); };
    EXPECT_EQ(spans[1].trace_id, bytes(caller.trace_id));
    EXPECT_EQ(spans[1].parent_span_id, bytes(caller.span_id));
    EXPECT_EQ(spans[1].trace_state, "congo=t61");
}

TEST(OtlpSettings, FromTheStandardVariables) {
    using trace_export::Transport;
    // This test does not use the fixture, so it clears the variables itself and holds the entries
    // until it ends.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto name : kOtlpVariables) env.push_back(std::make_unique<ScopedEnv>(name, nullptr));

    auto http = trace_export::otlp_settings_from_env(Transport::HttpProtobuf, std::nullopt, std::string(" http://c:4318 "));
    // The spaces around the endpoint are trimmed and the traces path is added. For gRPC below, the
    // endpoint stays as given, because the method path comes with the call.
    EXPECT_EQ(http.endpoint, "http://c:4318/v1/traces");
    EXPECT_EQ(http.timeout, 10s);
    EXPECT_TRUE(http.headers.empty());
    auto grpc = trace_export::otlp_settings_from_env(Transport::Grpc, std::nullopt, std::string("http://c:4317"));
    EXPECT_EQ(grpc.endpoint, "http://c:4317");
    auto traces = trace_export::otlp_settings_from_env(Transport::HttpProtobuf, std::string("http://t/x"),
                                                       std::string("http://g"));
    // A traces endpoint wins over the general one and gets no path appended, even for HTTP.
    EXPECT_EQ(traces.endpoint, "http://t/x");

    // A null entry leaves the variable unset. Values are milliseconds, so "2500" gives 2.5 seconds
    // and " 42 " is trimmed to 42. A word, zero or a negative number is not used, and the default
    // of 10 seconds applies.
    const struct {
        const char* traces;
        const char* generic;
        std::chrono::milliseconds expected;
    } timeouts[] = {
        {nullptr, "2500", 2500ms}, {"700", "2500", 700ms}, {"soon", nullptr, 10s}, {"0", nullptr, 10s},
        {"-5", nullptr, 10s},      {" 42 ", nullptr, 42ms},
    };
    for (const auto& t : timeouts) {
        // Both settings are local to the loop body, so they end with each round and the next one
        // starts from cleared variables.
        ScopedEnv a("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", t.traces);
        ScopedEnv b("OTEL_EXPORTER_OTLP_TIMEOUT", t.generic);
        EXPECT_EQ(trace_export::otlp_settings_from_env(Transport::Grpc, std::nullopt, std::nullopt).timeout, t.expected)
            << (t.traces ? t.traces : "-") << " / " << (t.generic ? t.generic : "-");
    }
}

} // namespace
} // namespace tovalo::runtime
