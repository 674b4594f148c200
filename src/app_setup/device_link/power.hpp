// The remote-access setting of the device link.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::device_link {

// True only when "device_allow_remote_access" holds the text "true"; a read
// error is returned unchanged.
platform::async::Task<Result<bool>> mobile_access_is_enabled(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::app_setup::device_link
