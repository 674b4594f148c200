/*
 * Five coroutines carry outbox requests to the outbox services and turn each outcome back into an
 * answer. Each opens the arguments, reads what it needs, awaits one service call with the
 * context's shell and hands the result to the shared answer template. They keep no state between
 * calls; checks on the queue itself belong to the services. The registration at the end binds each
 * coroutine to the name it is called by.
 */
#include "chat/outbox/commands.hpp"

#include "chat/outbox/model/records/requests.hpp"
#include "chat/outbox/service/commands/outbox.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/outbox/stop_and_send_now/stop_and_send_now.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::chat::outbox {

namespace {

// T needs a to_json_text overload in model::records. A success goes out as that function's
// finished JSON text; an error is handed on through answer_serializable.
template <class T>
ipc::IpcAnswer answer(Result<T> result) {
    if (!result) return ipc::answer_serializable(std::move(result).error());
    return ipc::IpcAnswer::resolved_raw(model::records::to_json_text(*result));
}

} // namespace

// The context is taken by value so that it lives in the coroutine frame across the wait; a
// reference could outlive the caller's object.
platform::async::Task<ipc::IpcAnswer> chat_outbox_submit_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.value("request"));
    auto request = model::records::read_workspace_chat_outbox_submit_request(value);
    // A request that cannot be read is answered here, before the service is called, so nothing is
    // submitted.
    if (!request) co_return ipc::answer_serializable(std::move(request).error());
    auto submitted = co_await service::commands::submit::flow::submit_outbox_request(ctx.shell, std::move(*request));
    co_return answer(std::move(submitted));
}

platform::async::Task<ipc::IpcAnswer> chat_outbox_load_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto loaded = co_await service::commands::load_outbox(ctx.shell, std::move(session_id));
    co_return answer(std::move(loaded));
}

platform::async::Task<ipc::IpcAnswer> chat_outbox_reorder_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto ordered = CO_ARG_TRY(args.string_array("orderedQueueIds"));
    auto reordered =
        co_await service::commands::reorder_outbox_entries(ctx.shell, std::move(session_id), std::move(ordered));
    co_return answer(std::move(reordered));
}

platform::async::Task<ipc::IpcAnswer> chat_outbox_remove_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto queue_id = CO_ARG_TRY(args.string("queueId"));
    auto removed = co_await service::commands::remove_outbox_entry(ctx.shell, std::move(session_id), std::move(queue_id));
    co_return answer(std::move(removed));
}

platform::async::Task<ipc::IpcAnswer> chat_outbox_stop_and_send_now_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.value("request"));
    auto request = model::records::read_workspace_chat_outbox_stop_and_send_now_request(value);
    // As for submit: an unreadable request ends here and stops nothing.
    if (!request) co_return ipc::answer_serializable(std::move(request).error());
    auto stopped = co_await stop_and_send_now::stop_and_send_now(ctx.shell, std::move(*request));
    co_return answer(std::move(stopped));
}

// The texts are the names under which the commands are found; renaming a coroutine does not rename
// its command.
void register_outbox_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_outbox_submit_command", ipc::SpawnedBody(chat_outbox_submit_command)));
    MUST(registry.set("chat_outbox_load_command", ipc::SpawnedBody(chat_outbox_load_command)));
    MUST(registry.set("chat_outbox_reorder_command", ipc::SpawnedBody(chat_outbox_reorder_command)));
    MUST(registry.set("chat_outbox_remove_command", ipc::SpawnedBody(chat_outbox_remove_command)));
    MUST(registry.set("chat_outbox_stop_and_send_now_command", ipc::SpawnedBody(chat_outbox_stop_and_send_now_command)));
}

} // namespace tovalo::chat::outbox
