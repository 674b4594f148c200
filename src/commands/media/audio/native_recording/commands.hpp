// The dictation commands of the interface: start, stop and cancel a native
// recording and list the microphones. Each runs its work as one task on the
// blocking pool.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::platform::shell {
struct IpcAnswer;
}

namespace tovalo::commands::media::audio::native_recording {

// Runs `body` (which gives the answer's JSON text) on the blocking pool. A
// task that fails abnormally answers INTERNAL_ERROR "Audio command task
// failed ({label}): {text}"; the body's own error is answered unchanged.
platform::async::Task<platform::shell::IpcAnswer> run_audio_command(std::string label,
                                                                    std::function<Result<std::string>()> body);

void register_native_recording_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::audio::native_recording
