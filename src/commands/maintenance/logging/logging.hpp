// The page's own diagnostics: lines appended to log files of its choosing
// inside the application's log folder, and errors it caught, stored beside
// the desktop side's own.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <string>
#include <string_view>

namespace tovalo::ipc {
struct CommandContext;
}
namespace tovalo::platform::shell {
struct IpcAnswer;
}

namespace tovalo::commands::maintenance::logging {

// The page's relative log path, cleaned ("a//b/./c/" becomes "a/b/c"), or the
// refusal of anything that could leave the log folder or name no file.
Result<std::string> safe_log_relative_path(std::string_view text);

platform::async::Task<platform::shell::IpcAnswer> append_to_log_file(ipc::CommandContext ctx);
platform::async::Task<platform::shell::IpcAnswer> log_client_error(ipc::CommandContext ctx);

} // namespace tovalo::commands::maintenance::logging
