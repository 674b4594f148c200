// The caller's W3C trace context through a relay request: the request's span
// joins the caller's trace when "traceparent" (and "tracestate") are valid,
// and the response carries the span's own context back. Without a trace
// receiver (no tracing started) spans are inert and responses carry none.
#include "runtime/tracing.hpp"
#include "services/device_link_client/relay/relay_rpc_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/otlp_collector.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc {
namespace {

using namespace tovalo::testing::relay;
using nlohmann::json;

constexpr const char* kCallerTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kCallerSpan = "00f067aa0ba902b7";
// The W3C layout is version, trace id, parent span id and flags, joined by dashes; flags 01 mean
// that the caller sampled the trace.
const std::string kCallerParent = std::string("00-") + kCallerTrace + "-" + kCallerSpan + "-01";

// Unset by the tests that start tracing, so that settings in the developer's or the build
// machine's environment cannot decide where spans are sent.
constexpr std::array<const char*, 8> kOtlpVariables = {
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT",      "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
    "OTEL_EXPORTER_OTLP_PROTOCOL",        "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",  "OTEL_EXPORTER_OTLP_TIMEOUT",
};

// Builds a valid list of distinct keys, for example members(3) gives "k0=v,k1=v,k2=v".
std::string members(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",k" : "k") + std::to_string(i) + "=v";
    return out;
}

// Without overrides the scripted entry answers each request at once, so these tests look just at
// the context that goes in and the one that comes back.
class RelayRpcTraceTest : public RelayRpcFixture {
protected:
    core::types::RpcRequestPayload traced(std::string id, std::optional<std::string> traceparent,
                                          std::optional<std::string> tracestate) {
        auto payload = request(std::move(id), "system.ping");
        payload.traceparent = std::move(traceparent);
        payload.tracestate = std::move(tracestate);
        return payload;
    }
    // Sends one request and waits for its response before returning, so with one request under way
    // at a time the next frame belongs to it.
    json answer(core::types::RpcRequestPayload payload) {
        auto handled = handle(std::move(payload));
        EXPECT_TRUE(handled.has_value());
        return next_response();
    }
};

// The caller's context is valid here, so it is the lack of tracing alone that keeps both members
// off the response; the request is answered all the same.
TEST_F(RelayRpcTraceTest, WithoutATraceReceiverTheResponseCarriesNoContext) {
    const auto response = answer(traced("r-1", kCallerParent, "congo=t61"));
    EXPECT_FALSE(response.contains("traceparent"));
    EXPECT_FALSE(response.contains("tracestate"));
    EXPECT_EQ(response.at("id"), "r-1");
}

TEST_F(RelayRpcTraceTest, AValidContextMakesTheCallerTheParentAndComesBackOnTheResponse) {
    // Declared before the tracing guard, so the guard ends first and the variables stay unset
    // until it has.
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> cleared;
    for (const auto* name : kOtlpVariables) cleared.push_back(std::make_unique<tovalo::testing::ScopedEnv>(name, nullptr));
    // Has to stay alive while the requests run: spans have a context to return just as long as
    // tracing is on.
    runtime::TracingGuard tracing = runtime::initialize_tracing();

    // Makes a multi-tenant key, tenant@system. The W3C limit for the system part is 14 characters,
    // so key_of(3, 14) is accepted and key_of(3, 15) is not.
    const auto key_of = [](std::size_t tenant, std::size_t system) {
        return std::string(tenant, 't') + "@" + std::string(system, 's') + "=v";
    };
    // An invalid tracestate discards the whole context, valid traceparent included, and the
    // request starts a trace of its own. A tracestate of spaces counts as absent instead, so the
    // trace is still joined. The size cases sit on the limit: 2 + 254 + 3 + 253 characters make
    // 512, and one more w makes 513.
    const struct {
        const char* name;
        std::optional<std::string> traceparent;
        std::optional<std::string> tracestate;
        bool joined;
        std::optional<std::string> state_back;
    } cases[] = {
        {"traceparent alone", kCallerParent, std::nullopt, true, std::nullopt},
        {"with a tracestate", kCallerParent, "congo=t61,rojo=00f067aa0ba902b7", true,
         "congo=t61,rojo=00f067aa0ba902b7"},
        {"spaces around a comma", kCallerParent, "congo=t61 , \trojo=1", true, "congo=t61 , \trojo=1"},
        {"a tracestate of spaces only", kCallerParent, "   ", true, std::nullopt},
        {"32 members", kCallerParent, members(32), true, members(32)},
        {"a system part of 14", kCallerParent, key_of(3, 14), true, key_of(3, 14)},
        {"512 bytes", kCallerParent, "k=" + std::string(254, 'v') + ",l=" + std::string(253, 'w'), true,
         "k=" + std::string(254, 'v') + ",l=" + std::string(253, 'w')},
        {"513 bytes", kCallerParent, "k=" + std::string(254, 'v') + ",l=" + std::string(254, 'w'), false,
         std::nullopt},
        {"33 members", kCallerParent, members(33), false, std::nullopt},
        {"a duplicate key", kCallerParent, "congo=1,rojo=2,congo=3", false, std::nullopt},
        {"an upper-case key", kCallerParent, "Congo=1", false, std::nullopt},
        {"a leading space", kCallerParent, " congo=1", false, std::nullopt},
        {"a system part of 15", kCallerParent, key_of(3, 15), false, std::nullopt},
        {"no traceparent", std::nullopt, "congo=1", false, std::nullopt},
        {"a malformed traceparent", "00-xyz", std::nullopt, false, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = answer(traced("r-" + std::to_string(++n), c.traceparent, c.tracestate));
        // Present in the refused cases too, since the request then has a span in a new trace.
        ASSERT_TRUE(response.contains("traceparent")) << response.dump();
        const auto back = response.at("traceparent").get<std::string>();
        // 2 + 1 + 32 + 1 + 16 + 1 + 2 characters. The offsets used below follow from that: the
        // trace id starts at 3, the span id at 36 and the dash before the flags is at 52.
        ASSERT_EQ(back.size(), 55u) << back;
        EXPECT_EQ(back.substr(0, 3), "00-");
        EXPECT_EQ(back.substr(52), "-01");
        EXPECT_NE(back.substr(36, 16), kCallerSpan) << "the response names the desktop's own span";
        // Compared with the expected flag, so a refused context that was joined anyway fails just
        // like an accepted one that was not.
        EXPECT_EQ(back.substr(3, 32) == kCallerTrace, c.joined) << back;
        if (c.state_back) {
            EXPECT_EQ(response.at("tracestate"), *c.state_back);
        } else {
            EXPECT_FALSE(response.contains("tracestate"));
        }
    }
}

// The decision not to sample is the caller's and is passed on: the trace id is still the caller's,
// but the flags come back as 00, not as the 01 seen in the test above.
TEST_F(RelayRpcTraceTest, AnUnsampledCallerGetsItsOwnFlagsBack) {
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> cleared;
    for (const auto* name : kOtlpVariables) cleared.push_back(std::make_unique<tovalo::testing::ScopedEnv>(name, nullptr));
    runtime::TracingGuard tracing = runtime::initialize_tracing();
    const auto response = answer(traced("r-1", std::string("00-") + kCallerTrace + "-" + kCallerSpan + "-00", std::nullopt));
    const auto back = response.at("traceparent").get<std::string>();
    EXPECT_EQ(back.substr(3, 32), kCallerTrace);
    EXPECT_EQ(back.substr(52), "-00");
}

TEST_F(RelayRpcTraceTest, TheDispatchSpanIsExportedUnderTheCallersSpan) {
    // Takes the place of an OTLP receiver. The exporter is given just the base address and appends
    // /v1/traces itself, which is the path served here.
    tovalo::testing::LoopbackHttpServer collector(std::vector<tovalo::testing::Route>{
        {"POST", "/v1/traces", {tovalo::testing::Reply::status(200)}}});
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> env;
    for (const auto* name : kOtlpVariables) env.push_back(std::make_unique<tovalo::testing::ScopedEnv>(name, nullptr));
    // Set after the loop, which has just cleared the same variable.
    env.push_back(std::make_unique<tovalo::testing::ScopedEnv>("OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin().c_str()));
    {
        // Lives in an inner scope so that its end, and the export it causes, comes before the
        // collector's requests are read.
        runtime::TracingGuard tracing = runtime::initialize_tracing();
        auto payload = traced("r-9", kCallerParent, "congo=t61");
        // The spaces are there to show that the client id reaches the span exactly as received.
        payload.client_id = " phone-2 ";
        const auto response = answer(std::move(payload));
        ASSERT_TRUE(response.contains("traceparent"));
        // The span ends with its task; the guard's end exports it.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.calls().size() == 1; }));
        // Waits for the request tasks to finish. Having the response is not enough, as the span
        // may still be open when the frame is queued.
        tovalo::testing::run(*runtime_, client_->finish_relay_rpc_shutdown());
    }
    ASSERT_EQ(collector.requests().size(), 1u);
    auto exported = tovalo::testing::decode_otlp_traces(collector.requests()[0].body);
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->spans.size(), 1u);
    const auto& span = exported->spans[0];
    EXPECT_EQ(span.name, "relay_rpc_dispatch");
    // Compared as a whole map, so an additional attribute would fail the test as well.
    EXPECT_EQ(span.attributes, (std::map<std::string, std::string>{
                                   {"correlation_id", "r-9"},
                                   {"rpc_method", "system.ping"},
                                   {"source_client_id", " phone-2 "},
                               }));
    // The ids are exported as raw bytes. Two digits per byte keep the leading zeros, without which
    // the span id's first bytes 00 and f0 would give "0f0" and not "00f0".
    const auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
        return out;
    };
    EXPECT_EQ(hex(span.trace_id), kCallerTrace);
    // The caller's span is the direct parent, with no other span of the desktop in between.
    EXPECT_EQ(hex(span.parent_span_id), kCallerSpan);
    EXPECT_EQ(span.trace_state, "congo=t61");
}

} // namespace
} // namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc
