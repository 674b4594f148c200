// The command output store as the rest of the program uses it: one byte range
// of a stored command output artifact. The store registers itself with the
// application handle; until it is built, the placeholder answers that the
// store is not available yet.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::command_output {

using chat::contracts::CommandOutputRangeResult;

struct CommandOutputRangeRequest {
    std::string app_session_id;
    std::string run_id;
    std::string command_id;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;

    bool operator==(const CommandOutputRangeRequest&) const = default;
};

class CommandOutputStore {
public:
    virtual ~CommandOutputStore();

    // Checks the request, then reads the range under the command's artifact lock.
    virtual platform::async::Task<Result<CommandOutputRangeResult>> read_range_owned(
        CommandOutputRangeRequest request) = 0;
};

// Through the registered store, else the placeholder.
platform::async::Task<Result<CommandOutputRangeResult>> read_command_output_range(
    std::shared_ptr<platform::shell::AppHandle> app, CommandOutputRangeRequest request);

} // namespace tovalo::agents::codex::command_output
