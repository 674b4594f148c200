#include "auth/header_utils.hpp"

#include "auth/device_id_manager.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"

namespace tovalo::auth::header_utils {

Result<void> apply_device_binding_headers(platform::net::HttpRequest& request, const platform::shell::AppHandle& app) {
    const std::string id = TRY(device_id_manager::get_or_create(app));
    LOG_DEBUG("app::auth::header_utils", "Adding device binding headers with device_id: {}", id);
    request.header("X-Device-ID", id).header("X-Token-Binding", id);
    return {};
}

} // namespace tovalo::auth::header_utils
