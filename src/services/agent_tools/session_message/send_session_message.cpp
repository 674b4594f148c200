/*
 * Gathers the session, call id and agent thread of one call from `routing`, hands them with the
 * undecoded arguments to the send, and wraps the resulting text in an envelope under the same
 * request id.
 */
#include "services/agent_tools/session_message/send_session_message.hpp"

#include "chat/session_messages/send/send.hpp"
#include "chat/session_messages/tool/replies.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::services::agent_tools {

platform::async::Task<Result<nlohmann::json>> send_session_message(nlohmann::json request_id,
                                                                   const route::AppToolRouting& routing,
                                                                   nlohmann::json arguments) {
    auto resolved = co_await routing.resolve();
    auto call_id = routing.call_id();
    auto agent_thread = co_await routing.agent_thread();
    // The three lookups have all run by now, and their errors are tested in a fixed order: with
    // both the route and the call id failing, the agent reads the route's error.
    if (!resolved) co_return tool_error_response(std::move(request_id), std::move(resolved).error());
    if (!call_id) co_return tool_error_response(std::move(request_id), std::move(call_id).error());
    if (!agent_thread) co_return tool_error_response(std::move(request_id), std::move(agent_thread).error());

    auto app = required_app_handle();
    if (!app) co_return Err(std::move(app).error());
    // Session id and run id are separate members of `resolved`, so moving both out in one call is
    // fine; neither is used afterwards.
    auto outcome = co_await chat::session_messages::send::send(
        std::move(*app), std::move(resolved->session_id), std::move(*call_id), std::move(resolved->active_run_id),
        std::move(*agent_thread), std::move(arguments));
    if (!outcome) {
        co_return tool_error_response(std::move(request_id), chat::session_messages::tool::failure_text(outcome.error()));
    }
    co_return tool_success_response(std::move(request_id), chat::session_messages::tool::receipt_text(*outcome));
}

} // namespace tovalo::services::agent_tools
