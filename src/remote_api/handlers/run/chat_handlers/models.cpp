// What the desktop's chat view shows beside a conversation: the models the
// session's agent offers, its last measured context usage, and the readable
// preview of a linked web page.
#include "agents/dispatch/selection/models.hpp"
#include "chat/context_usage/context_usage.hpp"
#include "commands/web_page/fetch/markdown_preview.hpp"
#include "commands/web_page/models.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "runtime/chat_model_option.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tovalo::remote_api::handlers::run {

using params::decode_rpc_params;
using params::required_non_blank;

platform::async::Task<DispatchResult> handle_chat_model_options(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatModelOptionsRpcParams>(std::move(params), "run.chatModelOptions");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());

    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    auto stored = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), base = std::string(utils::sessions::base_session_id(*session_id))] {
            return sessions->get_session_by_id(base);
        });
    if (!stored) co_return std::unexpected(RpcError::from_app_error(std::move(stored).error()));
    if (!*stored) {
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("Unknown appSessionId/sessionId: {}", error::cap_input(*session_id))));
    }

    auto models = co_await agents::dispatch::selection::list_models(std::move(app), std::move(*session_id));
    if (!models) co_return std::unexpected(RpcError::from_app_error(std::move(models).error()));
    // By model id in byte order; of the options that share an id, the first
    // the catalog gave stays.
    std::stable_sort(models->begin(), models->end(),
                     [](const auto& a, const auto& b) { return a.model < b.model; });
    models->erase(std::unique(models->begin(), models->end(),
                              [](const auto& a, const auto& b) { return a.model == b.model; }),
                  models->end());
    co_return nlohmann::json{{"modelOptions", runtime::to_json_value(*models)}};
}

platform::async::Task<DispatchResult> handle_context_usage(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatContextUsageRpcParams>(std::move(params), "run.chatContextUsage");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    // An unknown session is no error: it has simply never been measured.
    auto usage = co_await chat::context_usage::load(std::move(app), std::move(*session_id));
    if (!usage) co_return std::unexpected(RpcError::from_app_error(std::move(usage).error()));
    co_return nlohmann::json{
        {"contextUsage", *usage ? chat::context_usage::to_json_value(**usage) : nlohmann::json(nullptr)}};
}

platform::async::Task<DispatchResult> handle_chat_fetch_web_page_markdown_preview(nlohmann::json params) {
    auto request =
        decode_rpc_params<WebPageMarkdownPreviewRpcParams>(std::move(params), "run.chatFetchWebPageMarkdownPreview");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto url = required_non_blank(std::move(request->url), "url");
    if (!url) co_return std::unexpected(std::move(url).error());
    // Every check of the address is the guarded fetch's, the same for a
    // phone as for the desktop: a remote client gets no wider reach.
    auto preview = co_await commands::web_page::fetch::fetch_web_page_markdown_preview(std::move(*url));
    if (!preview) co_return std::unexpected(RpcError::from_app_error(std::move(preview).error()));
    co_return nlohmann::json(commands::web_page::models::to_ordered_json(*preview));
}

} // namespace tovalo::remote_api::handlers::run
