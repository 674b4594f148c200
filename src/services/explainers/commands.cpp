#include "services/explainers/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "services/explainers/services.hpp"

namespace tovalo::services::explainers {

namespace {

template <class T>
ipc::IpcAnswer answer(Result<T> result) {
    if (!result) return ipc::answer_serializable(std::move(result).error());
    return ipc::IpcAnswer::resolved_raw(wire::to_json_text(*result));
}

platform::async::Task<ipc::IpcAnswer> explainer_start_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto subject_value = CO_ARG_TRY(args.value("subject"));
    auto subject = wire::read_subject_request(subject_value);
    if (!subject) co_return args.error_for("subject", subject.error().detail()).answer();
    co_return answer(co_await start(ctx.shell, std::move(app_session_id), *subject));
}

platform::async::Task<ipc::IpcAnswer> explainer_list_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    co_return answer(co_await list(ctx.shell, std::move(app_session_id)));
}

platform::async::Task<ipc::IpcAnswer> explainer_cancel_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto explainer_id = CO_ARG_TRY(args.string("explainerId"));
    co_return answer(co_await cancel(ctx.shell, std::move(app_session_id), std::move(explainer_id)));
}

} // namespace

void register_explainer_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("explainer_start_command", ipc::SpawnedBody(explainer_start_command)));
    MUST(registry.set("explainer_list_command", ipc::SpawnedBody(explainer_list_command)));
    MUST(registry.set("explainer_cancel_command", ipc::SpawnedBody(explainer_cancel_command)));
}

} // namespace tovalo::services::explainers
