#include "platform/shell/services/service_router.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/services/capabilities.hpp"

#include <fmt/format.h>

#include <exception>

namespace tovalo::platform::shell::services {

namespace {
constexpr std::string_view kServiceRouterLogTarget = "tovalo::platform::shell::services";
}

Result<void> ServiceRouter::add(std::string name, ServiceHandler handler) {
    if (handlers_.contains(name)) {
        return Err(AppError::internal_error(fmt::format("The shell service {} is registered twice", name)));
    }
    handlers_.emplace(std::move(name), std::move(handler));
    return {};
}

bool ServiceRouter::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

void ServiceRouter::call(std::string_view name, ServiceCall call) const {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        call.responder.reject_message(fmt::format("The shell service {} does not exist.", name));
        return;
    }
    if (!window_may_use(call.window_label, name)) {
        LOG_WARN(kServiceRouterLogTarget, "Refused the shell service {} to window {}", name, call.window_label);
        call.responder.reject_message(
            fmt::format("The window {} may not use the shell service {}.", call.window_label, name));
        return;
    }
    const IpcResponder responder = call.responder;
    try {
        it->second(std::move(call));
    } catch (const std::exception& e) {
        LOG_ERROR(kServiceRouterLogTarget, "The shell service {} failed with an exception: {}", name, e.what());
        responder.reject_message(fmt::format("The shell service {} failed.", name));
    }
}

void answer(const IpcResponder& responder, const Result<nlohmann::json>& result) {
    if (result) {
        responder.resolve(*result);
    } else {
        responder.reject_message(result.error().detail());
    }
}

} // namespace tovalo::platform::shell::services
