// Having a message improved, or rewritten in Simplified Technical English,
// from a phone: the desktop's own text improvement, in a task of its own so
// that a Codex turn once begun runs to its end even when the request is
// given up.
#include "commands/text/improve_text.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::run {

namespace {

nlohmann::json improved_text_result(std::string text) { return nlohmann::json{{"text", std::move(text)}}; }

} // namespace

platform::async::Task<DispatchResult> handle_improve_text(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<ImproveTextRpcParams>(std::move(params), "run.improveText");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = params::required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    // The text goes on exactly as received. On this handler's runtime, whose
    // end then waits for the task that answers it.
    auto task = platform::async::spawn_with_handle(
        platform::async::Runtime::or_global(nullptr),
        commands::text::improve_text(std::move(app), std::move(*session_id), std::move(request->text), request->mode));
    auto ended = co_await task.join();
    if (!ended) {
        co_return std::unexpected(
            RpcError{-32603, fmt::format("Text improvement stopped: {}", ended.error()), std::nullopt});
    }
    if (!*ended) co_return std::unexpected(RpcError::from_app_error(std::move(*ended).error()));
    co_return improved_text_result(std::move(**ended));
}

} // namespace tovalo::remote_api::handlers::run
