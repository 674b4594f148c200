/*
 * Takes an IPC call from the window check to its answer. Handle looks the name up, applies the
 * window rule and passes the call to dispatch, which picks the route by the command's kind: the
 * inline snapshot, a direct body under run_guarded, or a run_spawned task. Exceptions from any
 * route end in answer_exception. The registry has to be filled before it is moved into the
 * Dispatcher, whose const methods only read it.
 */
#include "ipc/dispatcher.hpp"

#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

namespace tovalo::ipc {

namespace {

constexpr std::string_view kLogTarget = "app::ipc::dispatcher";

// Inline matches no body, so the registry refuses bodies for inline commands. Dispatch relies on
// this check when it takes the body's variant apart without comparing kinds again.
bool kind_matches(CommandKind kind, const CommandBody& body) {
    switch (kind) {
    case CommandKind::Direct: return std::holds_alternative<DirectBody>(body);
    case CommandKind::Spawned: return std::holds_alternative<SpawnedBody>(body);
    case CommandKind::Inline: return false;
    }
    return false;
}

// The one barrier of every command body: a body that throws answers its call
// with INTERNAL_ERROR carrying the exception's text, and the exception goes no
// further (on the GTK thread it would unwind into WebKit's C code and end the
// program; in a task it would leave the call unanswered).
IpcAnswer answer_exception(std::string_view command, std::exception_ptr exception) {
    // Stays as the text when the thrown object does not derive from std::exception.
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    AppError error = AppError::internal_error(std::move(what));
    // Logged before the return, which moves the error away.
    LOG_ERROR(kLogTarget, "IPC command {} threw: {}", command, error.detail());
    return answer_serializable(std::move(error));
}

// Covers only what is thrown before body() returns. A coroutine's exception surfaces at its
// co_await, so spawned bodies need the separate try block in run_spawned.
template <class Body>
IpcAnswer run_guarded(std::string_view command, Body&& body) {
    try {
        return body();
    } catch (...) {
        return answer_exception(command, std::current_exception());
    }
}

// All parameters are taken by value because dispatch returns while the task may still be running.
// The coroutine frame then owns them, and keeping the body there also keeps alive the captures its
// task may use.
platform::async::Task<void> run_spawned(SpawnedBody body, CommandContext ctx, platform::shell::IpcResponder responder) {
    // Read before ctx is moved from. The view refers to the table's name, as set by make_context,
    // so it stays valid after the move.
    const std::string_view command = ctx.command;
    std::exception_ptr thrown;
    std::optional<IpcAnswer> answer;
    try {
        // Calling the body may throw before its task exists; awaiting it may
        // throw from inside the task.
        auto task = body(std::move(ctx));
        answer.emplace(co_await std::move(task));
    } catch (...) {
        thrown = std::current_exception();
    }
    // At this point either the answer is filled or thrown is set, so the dereference below has a
    // value on both paths.
    if (thrown) answer.emplace(answer_exception(command, thrown));
    responder.answer(std::move(*answer));
}

// Moves the window label, body and headers out of the call, but leaves its command and responder.
// The context gets the table's copy of the name, which does not depend on the call's lifetime.
CommandContext make_context(const std::shared_ptr<platform::shell::Shell>& shell, const CommandInfo& info,
                            platform::shell::IpcCall& call) {
    return CommandContext{shell, info.name, std::move(call.window_label), std::move(call.body),
                          std::move(call.headers)};
}

} // namespace

Result<void> CommandRegistry::set(std::string_view name, CommandBody body) {
    return insert(name, std::move(body), false);
}

Result<void> CommandRegistry::set_placeholder(std::string_view name, CommandBody body) {
    return insert(name, std::move(body), true);
}

Result<void> CommandRegistry::insert(std::string_view name, CommandBody body, bool placeholder) {
    const CommandInfo* info = find_command(name);
    if (!info) return Err(AppError::internal_error(fmt::format("`{}` is not an IPC command", name)));
    if (!kind_matches(info->kind, body)) {
        return Err(AppError::internal_error(fmt::format("`{}` has a body of the wrong kind", name)));
    }
    // Keyed by the table's name, not the argument: the map stores only views, and the caller's
    // text may be gone later.
    auto it = bodies_.find(info->name);
    if (it != bodies_.end()) {
        // With a placeholder present, set() passes this test and set_placeholder() fails it. With
        // a real body present, both fail.
        if (placeholder || !it->second.placeholder) {
            return Err(AppError::internal_error(fmt::format("`{}` has a body already", name)));
        }
        // Clearing the flag makes this replacement final: the next set() for the name is refused.
        it->second = Entry{std::move(body), false};
        return {};
    }
    bodies_.emplace(info->name, Entry{std::move(body), placeholder});
    return {};
}

const CommandBody* CommandRegistry::find(std::string_view name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second.body;
}

bool CommandRegistry::is_placeholder(std::string_view name) const {
    auto it = bodies_.find(name);
    return it != bodies_.end() && it->second.placeholder;
}

// Inline commands are skipped because they can never have a body and would be listed forever. A
// placeholder counts as a body here.
std::vector<std::string_view> CommandRegistry::missing() const {
    std::vector<std::string_view> names;
    for (const auto& info : command_table()) {
        if (info.kind != CommandKind::Inline && !bodies_.contains(info.name)) names.push_back(info.name);
    }
    return names;
}

Dispatcher::Dispatcher(CommandRegistry registry, LiveDeliverySnapshotSource live_delivery_snapshot,
                       platform::async::Runtime* runtime)
    : registry_(std::move(registry)), live_delivery_snapshot_(std::move(live_delivery_snapshot)), runtime_(runtime) {}

// Does not apply the window rule; handle does that first. The only false return comes before
// anything is moved out of the call.
bool Dispatcher::dispatch(const std::shared_ptr<platform::shell::Shell>& shell, platform::shell::IpcCall& call) const {
    const CommandInfo* info = find_command(call.command);
    if (!info) return false;

    if (info->kind == CommandKind::Inline) {
        // The call's arguments are not read.
        if (!live_delivery_snapshot_) {
            call.responder.answer(answer_not_available(info->name));
            return true;
        }
        // The guard also covers dump(), which throws on text that is not valid UTF-8; such a
        // snapshot is answered as an internal error.
        call.responder.answer(run_guarded(info->name, [&] {
            Result<nlohmann::ordered_json> snapshot = live_delivery_snapshot_();
            return snapshot ? IpcAnswer::resolved_raw(snapshot->dump())
                            : answer_serializable(std::move(snapshot).error());
        }));
        return true;
    }

    const CommandBody* body = registry_.find(info->name);
    if (!body) {
        // Every table name has a body once start-up registered them; this is
        // only reachable with a partial registry (tests).
        LOG_ERROR(kLogTarget, "IPC command {} has no body", info->name);
        call.responder.answer(answer_not_available(info->name));
        return true;
    }

    platform::shell::IpcResponder responder = call.responder;
    CommandContext ctx = make_context(shell, *info, call);
    if (const auto* direct = std::get_if<DirectBody>(body)) {
        // The context lives in this stack frame, so a direct body must not keep a reference to it
        // after returning.
        responder.answer(run_guarded(info->name, [&] { return (*direct)(ctx); }));
        return true;
    }
    auto& runtime = platform::async::Runtime::or_global(runtime_);
    // Only SpawnedBody is left after the test above. It is copied out of the registry into the
    // task, and the call may still be unanswered when dispatch returns true.
    platform::async::spawn(runtime, run_spawned(std::get<SpawnedBody>(*body), std::move(ctx), std::move(responder)));
    return true;
}

void Dispatcher::handle(const std::shared_ptr<platform::shell::Shell>& shell, platform::shell::IpcCall call) const {
    const CommandInfo* info = find_command(call.command);
    // The window rule needs a table entry, so an unknown name skips it and gets the "not found"
    // text from any window, even one that may call nothing.
    if (info && !window_may_call(call.window_label, *info)) {
        call.responder.reject_message(window_not_allowed_message(call.command, call.window_label));
        return;
    }
    if (!dispatch(shell, call)) call.responder.reject_message(unknown_command_message(call.command));
}

std::function<void(const std::shared_ptr<platform::shell::Shell>&, platform::shell::IpcCall)>
Dispatcher::handler(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher](const std::shared_ptr<platform::shell::Shell>& shell, platform::shell::IpcCall call) {
        dispatcher->handle(shell, std::move(call));
    };
}

// The name matched nothing in the table and is whatever the caller sent, hence cap_input. The text
// below gets a name that did match.
std::string unknown_command_message(std::string_view command) {
    return fmt::format("Command {} not found", error::cap_input(command));
}

std::string window_not_allowed_message(std::string_view command, std::string_view window_label) {
    return fmt::format("Command {} not allowed from window {}", command, window_label);
}

} // namespace tovalo::ipc
