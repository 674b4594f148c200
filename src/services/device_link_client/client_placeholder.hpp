// What the device link client cannot do yet: run its relay connection loop.
// Its start reports itself unavailable.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::placeholder {

// NOT_IMPLEMENTED "The device link client is not available yet."
AppError unavailable();

// Logs the start, hands the server URL to the registered client and answers
// NOT_IMPLEMENTED "The device link client is not available yet." (an internal
// error when no client is registered).
platform::async::Task<Result<void>> start_connection_loop(std::string server_url,
                                                          std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::uint64_t transport_generation);

} // namespace tovalo::services::device_link_client::placeholder
