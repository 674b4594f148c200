// The interface's outbox commands: submit, load, reorder, remove, and stop and send now.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::outbox {

// {"request": a submit request} -> the submit result.
platform::async::Task<ipc::IpcAnswer> chat_outbox_submit_command(ipc::CommandContext ctx);
// {"appSessionId"} -> the command result ("loaded").
platform::async::Task<ipc::IpcAnswer> chat_outbox_load_command(ipc::CommandContext ctx);
// {"appSessionId", "orderedQueueIds"} -> the command result ("updated").
platform::async::Task<ipc::IpcAnswer> chat_outbox_reorder_command(ipc::CommandContext ctx);
// {"appSessionId", "queueId"} -> the command result ("updated" or "blocked").
platform::async::Task<ipc::IpcAnswer> chat_outbox_remove_command(ipc::CommandContext ctx);

// {"request": a stop-and-send-now request} -> the command result.
platform::async::Task<ipc::IpcAnswer> chat_outbox_stop_and_send_now_command(ipc::CommandContext ctx);

void register_outbox_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::outbox
