// The shell services that the pages call through the bridge, by name
// ("dialog|open"). Every call is checked against the capability table of the
// calling window's label (taken from the webview it came through) before its
// handler runs; a service that is registered but not granted is refused like
// an unknown one is answered: with a text naming it.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tovalo::platform::shell::services {

struct ServiceCall {
    std::string window_label;
    nlohmann::json args = nlohmann::json::object();
    IpcResponder responder;
};

// Answers through call.responder, from any thread, exactly once.
using ServiceHandler = std::function<void(ServiceCall call)>;

class ServiceRouter {
public:
    // A second handler for one name is refused.
    Result<void> add(std::string name, ServiceHandler handler);
    bool has(std::string_view name) const;

    // Refuses with "The shell service {name} does not exist." or "The window
    // {label} may not use the shell service {name}."; otherwise runs the
    // handler, turning an exception into an answer.
    void call(std::string_view name, ServiceCall call) const;

private:
    std::map<std::string, ServiceHandler, std::less<>> handlers_;
};

// Resolves with the value or rejects with the error's text.
void answer(const IpcResponder& responder, const Result<nlohmann::json>& result);

} // namespace tovalo::platform::shell::services
