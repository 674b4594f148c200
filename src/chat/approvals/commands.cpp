/*
 * Takes the user's decision on an approval from the IPC call to the dispatch layer. The arguments
 * are read one after another, and the first bad one ends the command, so a decision is passed on
 * only once every argument has been read. Success is answered with null.
 */
#include "chat/approvals/commands.hpp"

#include "agents/dispatch/approvals.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::approvals {

namespace {

platform::async::Task<ipc::IpcAnswer> chat_resolve_approval_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    // Taken as a raw JSON value because an id may be a string or an integer, and the two stay
    // distinct.
    auto request_value = CO_ARG_TRY(args.value("requestId"));
    auto request_id = models::read_request_id(request_value);
    if (!request_id) co_return args.error_for("requestId", request_id.error().detail()).answer();
    auto thread_id = CO_ARG_TRY(args.string("threadId"));
    auto turn_id = CO_ARG_TRY(args.string("turnId"));
    auto item_id = CO_ARG_TRY(args.string("itemId"));
    auto decision_value = CO_ARG_TRY(args.value("decision"));
    auto decision = models::read_decision(decision_value);
    if (!decision) co_return args.error_for("decision", decision.error().detail()).answer();
    auto resolved = co_await agents::dispatch::approvals::resolve_approval(
        ctx.shell, std::move(*request_id), std::move(thread_id), std::move(turn_id), std::move(item_id), *decision);
    // Unlike a bad argument, which is reported under its key, this error is serialised as it
    // stands.
    if (!resolved) co_return ipc::answer_serializable(std::move(resolved).error());
    co_return ipc::answer_null();
}

} // namespace

void register_approval_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_resolve_approval_command", ipc::SpawnedBody(chat_resolve_approval_command)));
}

} // namespace tovalo::chat::approvals
