#include "commands/web_page/commands.hpp"

#include "commands/web_page/fetch/fetch.hpp"
#include "commands/web_page/fetch/html_page.hpp"
#include "commands/web_page/fetch/images.hpp"
#include "commands/web_page/models.hpp"
#include "commands/web_page/resource/resource.hpp"
#include "commands/web_page/security/validation.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace tovalo::commands::web_page {

using ipc::CommandArgs;
using ipc::CommandContext;
using ipc::IpcAnswer;
using platform::async::Task;

namespace {

template <class T>
IpcAnswer answer_record(const Result<T>& result) {
    if (!result) return ipc::answer_serializable(result.error());
    try {
        return IpcAnswer::resolved_raw(platform::json::dump(to_ordered_json(*result)));
    } catch (const std::exception& e) {
        return ipc::answer_serializable(AppError::serialization_error(e.what()));
    }
}

Task<Result<models::ChatWebPageImage>> fetch_image(std::string url_text) {
    auto url = security::validation::validate_web_page_url(url_text);
    if (!url) co_return Err(url.error());
    auto fetched = co_await fetch::fetch_web_page_response(std::move(*url), std::string(fetch::kImageAccept));
    if (!fetched) co_return Err(fetched.error());
    auto image = co_await fetch::image_response(std::move(*fetched), std::move(url_text));
    co_return image;
}

Task<Result<resource::WebResource>> fetch_resource(std::string url_text) {
    auto url = security::validation::validate_web_page_url(url_text);
    if (!url) co_return Err(url.error());
    auto answer = co_await resource::resource_response(std::move(*url), std::move(url_text));
    co_return answer;
}

Task<IpcAnswer> fetch_web_page_html_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto url = CO_ARG_TRY(args.string("url"));
    auto page = co_await fetch::chat_fetch_web_page_html(std::move(url));
    co_return answer_record(page);
}

Task<IpcAnswer> fetch_web_page_image_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto url = CO_ARG_TRY(args.string("url"));
    auto image = co_await fetch_image(std::move(url));
    co_return answer_record(image);
}

Task<IpcAnswer> fetch_web_resource_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto url = CO_ARG_TRY(args.string("url"));
    auto resource = co_await fetch_resource(std::move(url));
    co_return answer_record(resource);
}

} // namespace

void register_web_page_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_fetch_web_page_html_command", ipc::SpawnedBody(fetch_web_page_html_body)));
    MUST(registry.set("chat_fetch_web_page_image_command", ipc::SpawnedBody(fetch_web_page_image_body)));
    MUST(registry.set("chat_fetch_web_resource_command", ipc::SpawnedBody(fetch_web_resource_body)));
}

} // namespace tovalo::commands::web_page
