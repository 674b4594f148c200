/*
 * Collects spans and hands finished ones to a process-wide provider, which initialize_tracing
 * builds from the OTLP environment variables. Span::open takes a shared reference to the provider
 * installed at that moment, and end moves the record into that same provider. A span that outlives
 * the guard therefore still has a live provider to call, and changing the receiver affects only
 * spans opened later. The receiver has one mutex and each span has its own; no function here holds
 * both at once.
 */
#include "runtime/tracing.hpp"

#include "error/app_error.hpp"
#include "runtime/trace_export/exporter.hpp"
#include "runtime/trace_export/provider.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace tovalo::runtime {

namespace {

using trace_export::SpanRecord;
using trace_export::TracerProvider;

// The process-wide receiver of spans: the provider of the tracer named
// kTracerName. Spans opened while none is installed record nothing.
std::mutex receiver_mutex;
// Read and written only under receiver_mutex.
std::shared_ptr<TracerProvider> receiver;

// Returns a copy, so the lock covers only the pointer copy and the caller's reference stays valid
// if another thread resets the receiver.
std::shared_ptr<TracerProvider> installed_receiver() {
    std::lock_guard lock(receiver_mutex);
    return receiver;
}

void install_receiver(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard lock(receiver_mutex);
    receiver = std::move(provider);
}

std::uint64_t now_unix_nano() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Each thread has its own engine, seeded once from random_device, so ids are drawn without a lock.
template <std::size_t N>
void fill_random_id(std::array<std::uint8_t, N>& id) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // An all-zero id is invalid in a trace.
    do {
        // Each draw yields 64 bits and the cast keeps the low 8, so a 16-byte trace id takes 16
        // draws.
        for (auto& byte : id) byte = static_cast<std::uint8_t>(engine());
    } while (all_zero(id));
}

void print_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Present, valid Unicode and not blank; the value itself is returned untrimmed.
std::optional<std::string> non_blank_env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to blanks or to invalid UTF-8 counts as unset, so callers go on to their next
    // variable or default.
    if (!value || !utils::text::is_valid_utf8(value) || utils::text::is_blank(value)) return std::nullopt;
    return std::string(value);
}

} // namespace

// Exists only while a span is open and recording. The mutex guards record and flags between event,
// context and parent calls. Span::end detaches the state without taking it, so no other call may
// be running on the span at that time.
struct Span::State {
    std::shared_ptr<TracerProvider> provider;
    mutable std::mutex mutex;
    SpanRecord record;
    std::uint8_t flags = kTraceFlagSampled;
};

Span Span::open(std::string_view name, TraceFields fields) {
    Span span;
    auto provider = installed_receiver();
    if (!provider) return span;
    span.state_ = std::make_unique<State>();
    span.state_->provider = std::move(provider);
    auto& record = span.state_->record;
    // A new span is the root of a trace of its own. set_remote_parent may later replace the trace
    // id, while the span id made here stays.
    fill_random_id(record.trace_id);
    fill_random_id(record.span_id);
    record.name = std::string(name);
    record.attributes = std::move(fields);
    record.start_unix_nano = now_unix_nano();
    return span;
}

// The moved-from span is left with a null state, so its destructor ends nothing. Defaulted here
// because State is complete only in this file.
Span::Span(Span&&) noexcept = default;

Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        // The span being replaced has to be ended first; assigning over state_ alone would free
        // its record without handing it to the provider.
        end();
        state_ = std::move(other.state_);
    }
    return *this;
}

Span::~Span() { end(); }

void Span::record_event(std::string_view name, TraceFields fields) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The time is read under the lock, so events stand in the order in which their callers got it.
    state_->record.events.push_back({now_unix_nano(), std::string(name), std::move(fields)});
}

// Both ids are checked before anything is written, so a refused parent leaves the span as it was.
// Of the parent's flags only bit 0 is kept: 0x03 becomes 0x01, while 0x02 becomes 0x00 and end
// then discards the span.
bool Span::set_remote_parent(const SpanContext& parent, std::string trace_state) {
    if (!state_ || all_zero(parent.trace_id) || all_zero(parent.span_id)) return false;
    std::lock_guard lock(state_->mutex);
    auto& record = state_->record;
    record.trace_id = parent.trace_id;
    record.parent_span_id = parent.span_id;
    record.trace_state = std::move(trace_state);
    // Sampled as the caller's span is, the default of every OpenTelemetry SDK.
    state_->flags = parent.flags & kTraceFlagSampled;
    return true;
}

SpanContext Span::context() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return SpanContext{state_->record.trace_id, state_->record.span_id, state_->flags};
}

std::string Span::trace_state() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->record.trace_state;
}

void Span::end() {
    if (!state_) return;
    // Detaching the state first makes the span inert, so an explicit end followed by the
    // destructor hands the record over once.
    auto state = std::move(state_);
    // The caller's trace does not sample this one: its context travelled, its record does not.
    if ((state->flags & kTraceFlagSampled) == 0) return;
    state->record.end_unix_nano = now_unix_nano();
    state->provider->on_end(std::move(state->record));
}

TracingGuard::TracingGuard(std::shared_ptr<TracerProvider> provider) : provider_(std::move(provider)) {}

TracingGuard::TracingGuard(TracingGuard&&) noexcept = default;

TracingGuard& TracingGuard::operator=(TracingGuard&& other) noexcept {
    if (this != &other) {
        // The provider held so far is flushed and uninstalled before its reference is replaced.
        shutdown();
        provider_ = std::move(other.provider_);
    }
    return *this;
}

TracingGuard::~TracingGuard() { shutdown(); }

void TracingGuard::shutdown() {
    // Emptying the member makes a second call, or the destructor after an explicit shutdown,
    // return at the next line. The local reference keeps the provider alive through the flush.
    auto provider = std::move(provider_);
    if (!provider) return;
    // Spans opened from now on are inert again (they were discarded anyway),
    // unless a later start installed a receiver of its own.
    {
        std::lock_guard lock(receiver_mutex);
        // With guards A and B from two starts, B's provider is the receiver, so shutting A down
        // leaves it installed. The lock is released before the flush, which may take long and
        // would otherwise block every Span::open.
        if (receiver == provider) receiver.reset();
    }
    if (auto done = provider->shutdown(); !done)
        print_line(fmt::format("failed to flush OpenTelemetry traces during shutdown: {}", done.error().detail()));
}

TracingGuard initialize_tracing() {
    // Each variable is read at most once, and the protocol ones only when
    // export is on.
    auto traces_endpoint = non_blank_env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
    std::optional<std::string> generic_endpoint;
    // The general endpoint is looked up only when the trace-specific one is missing. The two are
    // passed on separately, so otlp_settings_from_env can tell which was set.
    if (!traces_endpoint) generic_endpoint = non_blank_env("OTEL_EXPORTER_OTLP_ENDPOINT");

    std::shared_ptr<TracerProvider> provider;
    if (traces_endpoint || generic_endpoint) {
        auto protocol = non_blank_env("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL");
        if (!protocol) protocol = non_blank_env("OTEL_EXPORTER_OTLP_PROTOCOL");
        auto transport = trace_export::Transport::HttpProtobuf;
        // An unset protocol compares unequal to the literal and also skips the branch below, so
        // HTTP is used without a message. A value such as "http/json" prints the message and uses
        // HTTP too.
        if (protocol == "grpc") {
            transport = trace_export::Transport::Grpc;
        } else if (protocol && *protocol != "http/protobuf") {
            print_line(fmt::format("unsupported OTLP trace protocol {}; falling back to http/protobuf",
                                   error::debug_quote(*protocol)));
        }
        auto settings = trace_export::otlp_settings_from_env(transport, traces_endpoint, generic_endpoint);
        auto exporter = transport == trace_export::Transport::Grpc
                            ? trace_export::make_grpc_exporter(std::move(settings))
                            : trace_export::make_http_exporter(std::move(settings));
        if (exporter) {
            provider = std::make_shared<TracerProvider>(
                std::make_unique<trace_export::BatchSpanProcessor>(std::move(*exporter)));
        } else {
            print_line(fmt::format("failed to configure OpenTelemetry trace exporter; continuing without export: {}",
                                   exporter.error().detail()));
        }
    }
    // Reached without an endpoint or after a failed exporter set-up. Spans still get ids and a
    // context to pass on, but their records are discarded.
    if (!provider) provider = std::make_shared<TracerProvider>();
    install_receiver(provider);
    // Guard and receiver share the same pointer, which the comparison in TracingGuard::shutdown
    // relies on.
    return TracingGuard(provider);
}

} // namespace tovalo::runtime
