/*
 * Builds responses and converts them to and from their JSON form. The two factories fill either
 * the result or the error, the writer puts out both keys each time, and the reader reverses this.
 */
#include "remote_api/types.hpp"

#include "platform/json/json.hpp"

namespace tovalo::remote_api {

// The braces fill the members in declaration order, so reordering the struct's fields means
// changing both factories.
RpcResponse RpcResponse::success(std::string correlation_id, nlohmann::json result) {
    return {std::move(correlation_id), std::nullopt, std::move(result), true};
}

RpcResponse RpcResponse::failure(std::string correlation_id, RpcError error) {
    return {std::move(correlation_id), std::move(error), std::nullopt, true};
}

nlohmann::ordered_json to_json_value(const RpcResponse& response) {
    nlohmann::ordered_json out;
    out["correlationId"] = response.correlation_id;
    // Both branches must have one type, hence the explicit conversions. A successful response
    // whose result is JSON null is written just like an absent result and reads back as absent.
    out["result"] = response.result ? nlohmann::ordered_json(*response.result) : nlohmann::ordered_json(nullptr);
    out["error"] = response.error ? to_json_value(*response.error) : nlohmann::ordered_json(nullptr);
    out["isFinal"] = response.is_final;
    return out;
}

std::string to_json_text(const RpcResponse& response) { return platform::json::dump(to_json_value(response)); }

Result<RpcResponse> read_rpc_response(const nlohmann::json& value) {
    // TRY returns the first failure at once, so a partly filled response never leaves this
    // function.
    auto reader = TRY(platform::json::ObjectReader::open(value, "struct RpcResponse"));
    RpcResponse response;
    response.correlation_id = TRY(reader.string("correlationId"));
    response.result = TRY(reader.optional_field("result", [](const nlohmann::json& v) -> Result<nlohmann::json> { return v; }));
    response.error = TRY(reader.optional_field("error", read_rpc_error));
    response.is_final = TRY(reader.boolean("isFinal"));
    return response;
}

Result<RpcResponse> read_rpc_response_text(std::string_view text) {
    return platform::json::read_text(text, [](const nlohmann::json& v) { return read_rpc_response(v); });
}

} // namespace tovalo::remote_api
