/*
 * Serves the link preview commands and the native web preview. The three fetch commands read a
 * "url" argument, await their fetch and answer through answer_record. The web preview command
 * differs: it checks the request on the async side, then hands it to the UI thread, where
 * native::execute does the work. The answer comes back through a shared slot, because the hand-off
 * itself only reports whether the call ran.
 */
#include "commands/web_page/commands.hpp"

#include "commands/web_page/fetch/fetch.hpp"
#include "commands/web_page/fetch/html_page.hpp"
#include "commands/web_page/fetch/images.hpp"
#include "commands/web_page/models.hpp"
#include "commands/web_page/native/models.hpp"
#include "commands/web_page/native/registry.hpp"
#include "commands/web_page/resource/resource.hpp"
#include "commands/web_page/security/validation.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/main_thread.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovalo::commands::web_page {

using ipc::CommandArgs;
using ipc::CommandContext;
using ipc::IpcAnswer;
using platform::async::Task;

namespace {

// The JSON is built and dumped inside the try block, so an exception from either becomes a
// serialization error answer and does not leave the command body. T needs a to_ordered_json
// overload.
template <class T>
IpcAnswer answer_record(const Result<T>& result) {
    if (!result) return ipc::answer_serializable(result.error());
    try {
        return IpcAnswer::resolved_raw(platform::json::dump(to_ordered_json(*result)));
    } catch (const std::exception& e) {
        return ipc::answer_serializable(AppError::serialization_error(e.what()));
    }
}

// The URL is validated before anything is sent. The original text travels beside the parsed URL,
// because the image record is built with the address as the caller wrote it.
Task<Result<models::ChatWebPageImage>> fetch_image(std::string url_text) {
    auto url = security::validation::validate_web_page_url(url_text);
    if (!url) co_return Err(url.error());
    auto fetched = co_await fetch::fetch_web_page_response(std::move(*url), std::string(fetch::kImageAccept));
    if (!fetched) co_return Err(fetched.error());
    auto image = co_await fetch::image_response(std::move(*fetched), std::move(url_text));
    co_return image;
}

// Same pattern as fetch_image, but the parsed URL and the original text both go to
// resource_response, which does the fetching itself.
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

using PreviewAnswer = Result<std::optional<native::models::WebPreviewState>>;

// The UI-thread half of a preview request; the answer goes into `slot`. Built
// outside the coroutine (a lambda written in a coroutine body is a g++ 12 pitfall).
std::function<Result<void>()> preview_call(std::shared_ptr<platform::shell::Shell> shell, std::string owner,
                                           std::string label, native::models::WebPreviewRequest request,
                                           std::shared_ptr<std::optional<PreviewAnswer>> slot) {
    // The lambda is mutable because it moves the request out when it runs, so it can serve for one
    // run only. It owns everything it needs and refers to nothing in the coroutine's frame.
    return [shell = std::move(shell), owner = std::move(owner), label = std::move(label),
            request = std::move(request), slot = std::move(slot)]() mutable -> Result<void> {
        // A failure of execute is stored in the slot too; the success returned below means only
        // that the call has run.
        slot->emplace(native::execute(*shell, owner, label, std::move(request)));
        return {};
    };
}

// Address checks and name resolution happen here, before the hand-off, so the
// UI thread never waits for the network.
Task<Result<void>> check_preview_open(const native::models::WebPreviewRequest& request) {
    auto bounds_ok = request.bounds->validate();
    if (!bounds_ok) co_return Err(bounds_ok.error());
    auto url = security::validation::validate_web_page_url(request.url);
    if (!url) co_return Err(url.error());
    // Only success or failure matters here; the resolved addresses are dropped when the check
    // ends.
    auto addresses = co_await security::validation::resolve_public_socket_addresses(std::move(*url));
    if (!addresses) co_return Err(addresses.error());
    co_return Result<void>{};
}

Task<IpcAnswer> web_preview_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto request_json = CO_ARG_TRY(args.value("request"));
    auto request = native::models::read_web_preview_request(request_json);
    if (!request) co_return args.error_for("request", request.error().detail()).answer();
    // The label is derived while the request is still whole, and an unusable preview id is turned
    // down before any name resolution.
    auto label = native::models::preview_label(request->preview_id);
    if (!label) co_return ipc::answer_serializable(label.error());
    // Other actions carry no new address to check, so they go straight to the UI thread.
    if (request->action == native::models::PreviewAction::Open) {
        auto checked = co_await check_preview_open(*request);
        if (!checked) co_return ipc::answer_serializable(checked.error());
    }
    // Shared between this coroutine and the call. If the wait ends first, a call that runs late
    // still writes into live memory.
    auto slot = std::make_shared<std::optional<PreviewAnswer>>();
    auto call = preview_call(ctx.shell, ctx.window_label, std::move(*label), std::move(*request), slot);
    auto ran = co_await platform::shell::on_main_thread(std::move(call));
    // The slot is asked before `ran`: once it holds an answer, that answer counts. An empty slot
    // means execute gave no result.
    if (!slot->has_value()) {
        // Not run: either the UI thread did not answer in time (the error names
        // the bound) or it dropped the call.
        if (!ran && ran.error() == platform::shell::main_thread_did_not_answer(platform::shell::kMainThreadAnswerWait)) {
            co_return ipc::answer_serializable(ran.error());
        }
        co_return ipc::answer_serializable(AppError::shell_error("Web preview closed."));
    }
    // Two layers remain: an error from execute, then an optional state. A success without a state
    // is answered with JSON null, and a state with its JSON record.
    auto& answer = **slot;
    if (!answer) co_return ipc::answer_serializable(answer.error());
    if (!*answer) co_return ipc::answer_null();
    co_return IpcAnswer::resolved_raw(platform::json::dump(native::models::to_ordered_json(**answer)));
}

} // namespace

// Each body is wrapped in SpawnedBody, and the names are the ones the page calls, so both sides
// must change together.
void register_web_page_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_fetch_web_page_html_command", ipc::SpawnedBody(fetch_web_page_html_body)));
    MUST(registry.set("chat_fetch_web_page_image_command", ipc::SpawnedBody(fetch_web_page_image_body)));
    MUST(registry.set("chat_fetch_web_resource_command", ipc::SpawnedBody(fetch_web_resource_body)));
    MUST(registry.set("web_preview_command", ipc::SpawnedBody(web_preview_body)));
}

} // namespace tovalo::commands::web_page
