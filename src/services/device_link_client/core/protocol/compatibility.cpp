#include "services/device_link_client/core/protocol/compatibility.hpp"

#include "platform/json/json.hpp"

namespace tovalo::services::device_link_client::core::protocol::compatibility {

namespace pj = platform::json;

std::string write_request(const CompatibilityCheckRequest& request) {
    pj::OrderedJson desktop = pj::OrderedJson::object();
    desktop["appVersion"] = request.desktop.app_version;
    desktop["platform"] = request.desktop.platform;
    desktop["relayProtocolVersion"] = request.desktop.relay_protocol_version;
    pj::OrderedJson out = pj::OrderedJson::object();
    out["desktop"] = std::move(desktop);
    return pj::dump(out);
}

namespace {

Result<ClientCompatibilityResult> read_result(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct ClientCompatibilityResult"));
    ClientCompatibilityResult result;
    result.app_version = TRY(r.string("appVersion"));
    result.known_version = TRY(r.boolean("knownVersion"));
    result.protocol_supported = TRY(r.boolean("protocolSupported"));
    return result;
}

} // namespace

Result<CompatibilityCheckResponse> read_response(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct CompatibilityCheckResponse"));
    CompatibilityCheckResponse response;
    response.compatible = TRY(r.boolean("compatible"));
    response.decision = TRY(r.string("decision"));
    response.message = TRY(r.string("message"));
    response.policy_version = TRY(r.string("policyVersion"));
    response.required_relay_protocol_version = TRY(r.optional_string("requiredRelayProtocolVersion"));
    response.desktop = TRY(r.optional_field("desktop", read_result));
    return response;
}

Result<CompatibilityCheckResponse> read_response_text(std::string_view text) {
    return pj::read_text(text, [](const pj::Json& v) { return read_response(v); });
}

} // namespace tovalo::services::device_link_client::core::protocol::compatibility
