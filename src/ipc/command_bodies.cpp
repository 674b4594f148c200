#include "ipc/command_bodies.hpp"

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::ipc {

namespace {

// A command whose subsystem is not built yet: it stands in the table by name
// and answers NOT_IMPLEMENTED "{name} is not available yet." without reading
// its arguments. The subsystem that brings the body deletes its line below;
// every command has its body now, so no line is left.
[[maybe_unused]] void not_available(CommandRegistry& r, std::string_view name) {
    const CommandInfo* info = find_command(name);
    if (info->kind == CommandKind::Direct) {
        MUST(r.set_placeholder(name, DirectBody([name](CommandContext&) { return answer_not_available(name); })));
    } else {
        MUST(r.set_placeholder(name, SpawnedBody([name](CommandContext) -> platform::async::Task<IpcAnswer> {
                       co_return answer_not_available(name);
                   })));
    }
}

} // namespace

void register_command_bodies([[maybe_unused]] CommandRegistry& r) {
    // Authentication, tokens and secure storage.

    // Chat contracts, context usage and approvals.

    // Outbox submission and commands.

    // Chat runs, live timeline and live send.
    // "chat_live_timeline_delivery_observability_command" is answered by the dispatcher itself.

    // Chat entry points and outbox send execution.

    // Codex turn timeline, observations, threads and goals.

    // Codex accounts, usage limits and models.

    // Project, session and skill commands.

    // Media, audio and video analysis commands.

    // Explainer videos and speech tools.
}

} // namespace tovalo::ipc
