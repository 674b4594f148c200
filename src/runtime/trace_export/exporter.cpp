/*
 * Turns the endpoint values handed in and the OTLP environment variables into settings, and posts
 * encoded span batches to a collector over HTTP. Reading the environment is lenient: an unusable
 * header pair is skipped and an unusable time-out becomes the default. make_http_exporter is the
 * strict step, refusing a bad endpoint or header before an exporter exists, so export_batch uses
 * its settings without checking them again. The time left for a request comes from the caller's
 * deadline, not from the configured time-out.
 */
#include "runtime/trace_export/exporter.hpp"

#include "platform/encoding/percent.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/trace_export/otlp_protobuf.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tovalo::runtime::trace_export {

namespace {

constexpr std::string_view kDefaultHttpEndpoint = "http://localhost:4318/v1/traces";
constexpr std::string_view kDefaultGrpcEndpoint = "http://localhost:4317";

// Text that is not valid UTF-8 counts as unset, so the caller moves on to its next variable or
// default.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !utils::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// "a=1,b=2": pairs without a name or an "=" are skipped.
std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> headers;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        // Without a comma the rest becomes empty and the loop ends; npos + 1 would wrap to 0 and
        // yield the same text for ever.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = utils::text::trim(pair.substr(0, eq));
        if (name.empty()) continue;
        // Decoding after the split keeps an encoded separator inside the value: "k=a%2Cb" gives
        // "k" and "a,b".
        headers.emplace_back(platform::encoding::percent_decode(name), platform::encoding::percent_decode(utils::text::trim(pair.substr(eq + 1))));
    }
    return headers;
}

// The whole trimmed text must be a positive number: "2500" gives 2500 ms, while "10s", "0", an
// empty text and a number too large for long long give the default.
std::chrono::milliseconds parse_timeout(const std::optional<std::string>& text) {
    if (!text) return kDefaultExportTimeout;
    const auto trimmed = utils::text::trim(*text);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), ms);
    if (ec != std::errc() || end != trimmed.data() + trimmed.size() || ms <= 0) return kDefaultExportTimeout;
    return std::chrono::milliseconds(ms);
}

// An HTTP header name is made of letters, digits and these symbols, so a blank, a colon or a line
// break is refused.
bool is_header_name(std::string_view name) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

std::string append_path(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}{}", base, path);
}

class HttpExporter final : public SpanExporter {
public:
    HttpExporter(OtlpSettings settings, std::shared_ptr<platform::net::HttpClient> client)
        : settings_(std::move(settings)), client_(std::move(client)) {}

    Result<void> export_batch(std::span<const SpanRecord> spans,
                              std::chrono::steady_clock::time_point deadline) override {
        // Rounded up, so 0.4 ms left becomes 1 ms; a count of 0 or less means that the deadline
        // has been reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Err(AppError::network_error(
                fmt::format("the export time-out of {} ms elapsed", settings_.timeout.count())));
        auto request = platform::net::HttpRequest::post(settings_.endpoint);
        for (const auto& [name, value] : settings_.headers) request.secret_header(name, value);
        request.text_body(encode_export_request(spans, kTracerName), "application/x-protobuf");
        request.timeout = left;
        request.max_body_bytes = std::size_t{1} << 20;
        auto response = client_->send(request);
        if (!response) return Err(std::move(response.error()));
        if (!response->is_success())
            return Err(AppError::network_error(fmt::format("the collector answered {}",
                                                           platform::net::status_text(response->status))));
        return {};
    }

    std::chrono::milliseconds timeout() const override { return settings_.timeout; }

private:
    OtlpSettings settings_;
    std::shared_ptr<platform::net::HttpClient> client_;
};

} // namespace

SpanExporter::~SpanExporter() = default;

OtlpSettings otlp_settings_from_env(Transport transport, const std::optional<std::string>& traces_endpoint,
                                    const std::optional<std::string>& generic_endpoint) {
    OtlpSettings settings;
    if (traces_endpoint)
        settings.endpoint = utils::text::trim(*traces_endpoint);
    else if (generic_endpoint)
        settings.endpoint = transport == Transport::HttpProtobuf
                                ? append_path(utils::text::trim(*generic_endpoint), "/v1/traces")
                                : std::string(utils::text::trim(*generic_endpoint));
    else
        settings.endpoint = transport == Transport::HttpProtobuf ? kDefaultHttpEndpoint : kDefaultGrpcEndpoint;

    auto headers = env("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
    if (!headers) headers = env("OTEL_EXPORTER_OTLP_HEADERS");
    if (headers) settings.headers = parse_headers(*headers);

    auto timeout = env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT");
    if (!timeout) timeout = env("OTEL_EXPORTER_OTLP_TIMEOUT");
    settings.timeout = parse_timeout(timeout);
    return settings;
}

Result<std::unique_ptr<SpanExporter>> make_http_exporter(OtlpSettings settings) {
    const std::string_view endpoint = settings.endpoint;
    const bool web = endpoint.starts_with("http://") || endpoint.starts_with("https://");
    const auto host_start = endpoint.find("://") + 3;
    if (!web || host_start >= endpoint.size() || endpoint[host_start] == '/' ||
        std::any_of(endpoint.begin(), endpoint.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return Err(AppError::config_error(fmt::format("invalid OTLP endpoint {}: expected an http or https URL",
                                                      error::quote_input(endpoint))));
    // The explicit length of 3 keeps the NUL in the searched set; a plain literal would end before
    // it. The error names the header but leaves out its value.
    for (const auto& [name, value] : settings.headers)
        if (!is_header_name(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Err(AppError::config_error(fmt::format("invalid OTLP header {}", error::quote_input(name))));
    // Connecting gets at most 10 s of the time-out: 3 s stays 3 s, 30 s gives 10 s.
    auto client = platform::net::HttpClient::create(
        {.connect_timeout = std::min(settings.timeout, std::chrono::milliseconds(10'000)),
         .request_timeout = settings.timeout});
    if (!client) return Err(std::move(client.error()));
    // endpoint is a view into settings and must not be used after this move.
    return std::unique_ptr<SpanExporter>(new HttpExporter(std::move(settings), std::move(*client)));
}

} // namespace tovalo::runtime::trace_export
