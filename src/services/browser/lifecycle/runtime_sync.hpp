// Starting and stopping the browser bridge to follow the user's switch.
//
// Until the bridge's lifecycle is built, the program holds no control: the
// switch is only stored, nothing runs, and the call logs at debug level. A
// BridgeRuntimeControl registered with the application handle takes the calls.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::browser::lifecycle {

class BridgeRuntimeControl {
public:
    virtual ~BridgeRuntimeControl() = default;
    // Starts the bridge when wanted (and allowed here), else stops it; the
    // error of a failed start.
    virtual platform::async::Task<Result<void>> sync(bool wanted) = 0;
};

platform::async::Task<Result<void>> sync_browser_bridge_runtime(std::shared_ptr<platform::shell::AppHandle> app,
                                                                bool wanted);

} // namespace tovalo::services::browser::lifecycle
