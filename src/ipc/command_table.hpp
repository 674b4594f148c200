// The fixed table of the interface's IPC commands: each name, the subsystem
// that owns its body, how the call is answered and whether only the window
// "main" may call it. Names match byte for byte: no case folding, no
// trimming, no prefixes.
#pragma once

#include "platform/shell/shell.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace tovalo::ipc {

enum class CommandKind {
    Direct,  // the body runs on the delivering thread and answers before dispatch returns
    Spawned, // the body runs as its own task on the shared runtime
    Inline,  // answered by the dispatcher itself
};

struct CommandInfo {
    std::string_view name;
    int owner; // owning subsystem
    CommandKind kind;
    bool main_window_only;
};

inline constexpr std::size_t kCommandCount = 176;

std::span<const CommandInfo> command_table();
// nullptr unless `name` is exactly one of the table's names.
const CommandInfo* find_command(std::string_view name);

// "main" may call every command; "session-*" windows every command but the
// main-window-only ones; any other window none.
bool window_may_call(std::string_view window_label, const CommandInfo& command);

} // namespace tovalo::ipc
