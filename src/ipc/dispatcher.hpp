// The IPC command dispatcher: finds a call's command by exact name and hands
// the call to its body (on the delivering thread for direct commands, as a
// task on the shared runtime for spawned ones), or answers the one inline
// command itself. The shell-side entry adds the window access rule and the
// rejection of unknown names.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "ipc/command_table.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <variant>

namespace tovalo::ipc {

using DirectBody = std::function<IpcAnswer(CommandContext& ctx)>;
using SpawnedBody = std::function<platform::async::Task<IpcAnswer>(CommandContext ctx)>;
using CommandBody = std::variant<DirectBody, SpawnedBody>;

// The live delivery ledger's snapshot as JSON, read by the inline command;
// its keys are answered in the order the snapshot holds them.
using LiveDeliverySnapshotSource = std::function<Result<nlohmann::ordered_json>()>;

// The body of every table entry. Setting a body for a name outside the table,
// or with the wrong kind (direct for a spawned command or the reverse), is refused.
// Each name gets one real body: set() replaces a placeholder (a command whose
// subsystem is not built yet) once and refuses every other second body, so two
// subsystems registering one name fail at start-up instead of one silently winning.
class CommandRegistry {
public:
    Result<void> set(std::string_view name, CommandBody body);
    // A stand-in body; refused when the name has any body already.
    Result<void> set_placeholder(std::string_view name, CommandBody body);
    const CommandBody* find(std::string_view name) const;
    bool is_placeholder(std::string_view name) const;
    // Names of the table that have no body yet.
    std::vector<std::string_view> missing() const;

private:
    struct Entry {
        CommandBody body;
        bool placeholder;
    };
    Result<void> insert(std::string_view name, CommandBody body, bool placeholder);
    std::map<std::string_view, Entry, std::less<>> bodies_;
};

class Dispatcher {
public:
    // `runtime` null: the shared runtime.
    Dispatcher(CommandRegistry registry, LiveDeliverySnapshotSource live_delivery_snapshot,
               platform::async::Runtime* runtime = nullptr);

    // The dispatcher proper: true when the name is one of the table's names
    // (the call then is answered by its body or inline); false leaves the
    // call untouched and unanswered.
    bool dispatch(const std::shared_ptr<platform::shell::Shell>& shell, platform::shell::IpcCall& call) const;

    // The shell's entry for every call: refuses a window that may not call
    // the command, rejects unknown names, dispatches the rest.
    void handle(const std::shared_ptr<platform::shell::Shell>& shell, platform::shell::IpcCall call) const;

    // For ShellHandlers::on_ipc_call; keeps the dispatcher alive.
    static std::function<void(const std::shared_ptr<platform::shell::Shell>&, platform::shell::IpcCall)> handler(
        std::shared_ptr<const Dispatcher> dispatcher);

private:
    CommandRegistry registry_;
    LiveDeliverySnapshotSource live_delivery_snapshot_;
    platform::async::Runtime* runtime_;
};

// The texts with which the shell side refuses a call.
std::string unknown_command_message(std::string_view command);
std::string window_not_allowed_message(std::string_view command, std::string_view window_label);

} // namespace tovalo::ipc
