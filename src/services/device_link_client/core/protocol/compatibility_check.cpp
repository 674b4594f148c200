/*
 * Posts this desktop's version to the server and turns the answer into success or an error. The
 * coroutine sends the request and then filters the outcome in stages: a transport failure, a
 * status outside 2xx and an unreadable body each log a warning and end in success. A body that
 * parses goes to the verdict function, and an error from there becomes the coroutine's result. No
 * state is kept between calls.
 */
#include "db_utils/error_log_writer.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "services/device_link_client/core/protocol/compatibility.hpp"

#include <fmt/format.h>

namespace tovalo::services::device_link_client::core::protocol::compatibility {

namespace {
constexpr std::string_view kCompatibilityLogTarget = "app::services::device_link_client::core::protocol::compatibility";
constexpr std::string_view kCheckPath = "/public/compatibility/check";
constexpr std::string_view kPlatform = "linux";
} // namespace

std::optional<AppError> verdict(const CompatibilityCheckResponse& response, std::string_view current_version) {
    // Without a desktop result the answer passes whatever `compatible` says; the dereference below
    // relies on this early return.
    if (!response.desktop) {
        LOG_WARN(kCompatibilityLogTarget, "Desktop compatibility response did not include desktop result");
        return std::nullopt;
    }
    const auto& desktop = *response.desktop;
    // All three flags must hold: compatible = true with protocol_supported = false still ends in
    // the error below.
    if (response.compatible && desktop.known_version && desktop.protocol_supported) {
        LOG_INFO(kCompatibilityLogTarget, "Desktop compatibility preflight passed: decision={}, policy={}",
                 response.decision, response.policy_version);
        return std::nullopt;
    }
    // Shows the version sent and the version the server reports side by side, so a mismatch is
    // visible in the text; a missing required protocol reads "unknown".
    return AppError::compatibility_error(fmt::format(
        "{} Current desktop version: {}. Reported desktop version: {}. Required relay protocol: {}.", response.message,
        current_version, desktop.app_version, response.required_relay_protocol_version.value_or("unknown")));
}

// `server_url` is taken by value so the coroutine frame owns it, however long the task outlives
// the caller's string.
platform::async::Task<Result<void>> check_desktop_compatibility(std::string server_url,
                                                                std::chrono::milliseconds limit) {
    const std::string current_version(db_utils::kAppVersion);
    auto client = platform::net::HttpClient::create(
        platform::net::HttpClient::Options{.connect_timeout = limit, .request_timeout = limit});
    // The one local failure that is returned as an error: no request has been sent at this point.
    if (!client) {
        co_return Err(AppError::network_error(
            fmt::format("Failed to create compatibility HTTP client: {}", client.error().detail())));
    }
    auto request = platform::net::HttpRequest::post(fmt::format("{}{}", server_url, kCheckPath));
    request.header("X-Client-Type", "desktop");
    // Only the version is set here; platform and relay protocol version come from the descriptor's
    // member defaults, so a protocol change belongs there.
    request.text_body(write_request(CompatibilityCheckRequest{ClientCompatibilityDescriptor{current_version}}),
                      "application/json");
    auto outcome = co_await (*client)->send_classified_async(std::move(request));
    if (!outcome.result) {
        LOG_WARN(kCompatibilityLogTarget, "Desktop compatibility check unavailable for {} {}: {}", kPlatform,
                 current_version, outcome.result.error().to_string());
        co_return Result<void>{};
    }
    // Refers into `outcome`, which must stay alive until the body has been parsed.
    const auto& response = *outcome.result;
    if (response.status < 200 || response.status > 299) {
        LOG_WARN(kCompatibilityLogTarget, "Desktop compatibility check returned non-success status: {}",
                 platform::net::status_text(response.status));
        co_return Result<void>{};
    }
    auto parsed = read_response_text(std::string_view(response.body.data(), response.body.size()));
    if (!parsed) {
        LOG_WARN(kCompatibilityLogTarget, "Failed to parse desktop compatibility response: {}", parsed.error().detail());
        co_return Result<void>{};
    }
    if (auto refused = verdict(*parsed, current_version)) co_return Err(std::move(*refused));
    co_return Result<void>{};
}

} // namespace tovalo::services::device_link_client::core::protocol::compatibility
