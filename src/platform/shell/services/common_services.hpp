// The shell services that need no window: the application's name and
// version, the platform name, the notification-permission query, the HTTP
// fetch, the key-value store and start at login. The GTK shell adds the
// windowed ones (dialogs, opener, window state and drag) itself.
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell::services {

class Autostart;
class KeyValueStores;
class PageFetches;
class ServiceRouter;

struct CommonServices {
    std::string product_name;
    std::string version;
    std::shared_ptr<PageFetches> fetches;
    std::shared_ptr<KeyValueStores> stores;
    std::shared_ptr<Autostart> autostart;
};

// The platform name the pages are told.
inline constexpr const char* kPlatformName = "linux";

Result<void> register_common_services(ServiceRouter& router, const CommonServices& services);

} // namespace tovalo::platform::shell::services
