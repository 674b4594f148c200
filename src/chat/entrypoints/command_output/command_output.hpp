// One byte range of a command's output, as the interface pages through it.
// The source's kind chooses the road: a stored artifact is read from the
// command output store, a protocol source through the agent dispatch (the
// Codex app-server or the saved Claude conversation). Every failure comes back
// as the error's display text, which is what the interface shows.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::command_output {

platform::async::Task<std::expected<contracts::CommandOutputRangeResult, std::string>>
chat_read_command_output_command(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                 contracts::CommandOutputReadSource source, std::uint64_t offset,
                                 std::uint64_t max_bytes);

} // namespace tovalo::chat::entrypoints::command_output
