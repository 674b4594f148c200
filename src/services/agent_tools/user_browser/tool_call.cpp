/*
 * Takes an agent's browser arguments to the Chrome extension and turns the JSON answer into a
 * reply envelope. handle_tool_call parses the arguments, resolves the route, holds uploads to the
 * session's folders and adds the route to the request before the bridge is called, so a refused
 * request never reaches the extension. "status" then branches off to answer_status, which falls
 * back on the bridge's own state. Delivered results go through tool_success_response, which stores
 * screenshots and page text as files, formats the text and copies a few structured keys beside it.
 */
#include "services/agent_tools/user_browser/tool_call.hpp"

#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/user_browser/cache_files.hpp"
#include "services/agent_tools/user_browser/requests/requests.hpp"
#include "services/agent_tools/user_browser/results/page.hpp"
#include "services/agent_tools/user_browser/results/tool_result.hpp"
#include "services/agent_tools/user_browser/upload/upload.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "services/browser/diagnostics/diagnostics.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::user_browser {

namespace {

using nlohmann::json;
namespace bridge_calls = browser::bridge_calls;

// Failure has to be stated outright: a boolean false under "success" is what counts. A result that
// is no object, lacks the key or holds the string "false" there passes as not failed.
bool not_failed(const json& result) {
    if (!result.is_object()) return true;
    auto it = result.find("success");
    return it == result.end() || !it->is_boolean() || it->get<bool>();
}

// The type is tested first because get_ref throws on a value that is no string.
bool is_command(const json& result, std::string_view command) {
    if (!result.is_object()) return false;
    auto it = result.find("command");
    return it != result.end() && it->is_string() && it->get_ref<const std::string&>() == command;
}

// A trimmed, non-blank string at `value`.
std::optional<std::string> trimmed_text(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto text = utils::text::trim(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The pointer aims into `object`, so it holds only while that value lives and the entry stays in
// place. A key whose value is JSON null still gives a pointer; nullptr means no such key or no
// object.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The collected Markdown of a scrolled list wins over the page's, even when
// it is unusable.
std::optional<json> captured_markdown(const json& result) {
    const json* markdown = member(result, "markdown");
    if (const json* collect = member(result, "collect"); collect && collect->is_object()) {
        // With a page "markdown" of "# A" and a "collect" whose "markdown" is blank, the blank one
        // is taken and the function returns none. A "collect" without that key leaves the page's
        // text in place.
        if (const json* collected = member(*collect, "markdown")) markdown = collected;
    }
    auto text = trimmed_text(markdown);
    auto url = trimmed_text(member(result, "url"));
    // Text without its address is dropped whole, while a missing title merely leaves its key out.
    if (!text || !url) return std::nullopt;
    json item = {{"markdown", std::move(*text)}, {"url", std::move(*url)}};
    if (auto title = non_empty_result_string(result)) item["title"] = std::move(*title);
    return item;
}

// Stands in for the bridge status when the second reading fails, so that answer_status can still
// reply with the reason under "desktopBridge".
json status_unreadable(const AppError& error) {
    return {{"ok", false}, {"error", error.to_string()}, {"diagnostics", browser::diagnostics::browser_bridge_diagnostics()}};
}

// The bridge is asked first, and the extension only when the bridge runs. A failure of this first
// reading is the one that leaves as an Err; later failures are folded into the fallback result.
platform::async::Task<Result<json>> answer_status(json request_id, const UserBrowserToolRequest& request) {
    auto status = co_await bridge_calls::browser_bridge_status();
    if (!status) co_return Err(std::move(status).error());
    const json* running = member(*status, "running");
    // Anything but JSON true counts as not running, a missing key and the number 1 included. The
    // reply then comes without spending kStatusWait on the extension.
    if (!running || *running != json(true))
        co_return tool_success_response(std::move(request_id), browser_status_fallback_result(std::nullopt, *status));

    auto answer = co_await bridge_calls::call_user_browser_with_timeout(request.action, request.arguments, kStatusWait);
    if (answer) co_return tool_success_response(std::move(request_id), *answer);
    // The bridge may have changed during the wait, so its state is read afresh rather than
    // reported from before the call.
    auto again = co_await bridge_calls::browser_bridge_status();
    const json now = again ? std::move(*again) : status_unreadable(again.error());
    co_return tool_success_response(std::move(request_id), browser_status_fallback_result(answer.error().to_string(), now));
}

} // namespace

std::optional<std::string> non_empty_result_string(const json& result) { return trimmed_text(member(result, "title")); }

// An `error` means the extension was asked and did not answer, and it outranks the bridge's own
// flags. Without one, "enabled" being false picks the settings advice; a status lacking that key
// gets the restart advice.
json browser_status_fallback_result(const std::optional<std::string>& error, const json& status) {
    std::string warning;
    const json* enabled = member(status, "enabled");
    if (error) warning = fmt::format("Chrome extension did not answer the desktop browser bridge: {}", *error);
    else if (enabled && *enabled == json(false))
        warning = "Desktop browser bridge is disabled. Enable it in Settings > Connections before using Chrome browser tools.";
    else warning = "Desktop browser bridge is enabled but is not running. Restart Tovalo to start the Chrome browser bridge.";
    // "success" stays true because the status question itself has an answer; "connected" tells
    // that the extension is out of reach.
    return {{"command", "status"},           {"success", true},
            {"connected", false},            {"tabCount", 0},
            {"warnings", json::array({warning})}, {"desktopBridge", status}};
}

// Edits go to the copy `working`, and the formatter runs last so that it sees the stored file
// entries instead of the raw data. If storing a file fails, the whole reply becomes an error, even
// though the browser command itself succeeded.
json tool_success_response(json request_id, const json& browser_result) {
    json working = browser_result;
    // The files these name are the program's own, written below from what the
    // extension sent: a path the extension names itself is never passed on.
    if (working.is_object()) {
        working.erase("capturedBrowserScreenshot");
        working.erase("capturedBrowserPage");
    }
    if (not_failed(browser_result) && is_command(browser_result, "screenshot")) {
        if (const json* data_url = member(browser_result, "dataUrl"); data_url && data_url->is_string()) {
            auto stored = materialize_screenshot_data_url(data_url->get_ref<const std::string&>());
            if (!stored) {
                return agent_tools::tool_error_response(std::move(request_id),
                                                        fmt::format("User browser screenshot failed: {}", stored.error()));
            }
            // Without this the encoded image would go on to the formatter. A screenshot result
            // with no string "dataUrl" skips the block and is formatted without a file.
            working.erase("dataUrl");
            working["capturedBrowserScreenshot"] = {
                {"path", stored->path.string()}, {"mimeType", stored->mime_type}, {"byteLength", stored->byte_length}};
        }
    }
    // These three commands get their page text written out under kFullPageLimits, whatever the
    // formatter later does with the same result. "byteLength" counts bytes, not characters.
    if (not_failed(working) &&
        (is_command(working, "search") || is_command(working, "extract") || is_command(working, "inspect"))) {
        const std::string page = results::page::format_page_result(working, results::page::kFullPageLimits);
        auto path = write_page_file(page);
        if (!path) {
            return agent_tools::tool_error_response(std::move(request_id),
                                                    fmt::format("User browser page file failed: {}", path.error()));
        }
        working["capturedBrowserPage"] = {{"path", path->string()}, {"byteLength", page.size()}};
    }

    // The qualifier matters: the unqualified name would find this very function, take the text as
    // a JSON string and recurse without end.
    json reply = agent_tools::tool_success_response(std::move(request_id), results::format_browser_tool_result(working));
    // A reference into `reply`, so the additions below land in the envelope that is returned.
    json& response = reply["result"];
    // A failed browser command still travels in this envelope, with its text, but marked by the
    // extension's own false.
    if (const json* success = member(working, "success"); success && success->is_boolean()) response["success"] = *success;
    if (const json* tab = member(working, "tab")) response["browserTab"] = *tab;
    // "capturedBrowserPage" is not copied, so the page file reaches the reply only through the
    // formatted text.
    for (const char* copied : {"capturedBrowserScreenshot", "pageMetrics"}) {
        if (const json* value = member(working, copied)) response[copied] = *value;
    }
    if (not_failed(working) && is_command(working, "extract")) {
        if (auto markdown = captured_markdown(working)) response["capturedBrowserMarkdown"] = std::move(*markdown);
    }
    return reply;
}

platform::async::Task<Result<json>> handle_tool_call(json request_id, json arguments, const route::AppToolRouting& routing) {
    auto request = requests::parse_user_browser_tool_arguments(arguments);
    if (!request) co_return agent_tools::tool_error_response(std::move(request_id), std::move(request).error());
    auto route = co_await routing.resolve();
    if (!route) co_return agent_tools::tool_error_response(std::move(request_id), std::move(route).error());
    // This check needs the route, since the session decides which folders count, and it has to
    // come before the request is sent.
    if (request->action == "upload") {
        using chat::presentation::content::files::path_resolver::SessionStorage;
        std::optional<std::filesystem::path> attachments;
        // When no storage is found for the session, `attachments` stays empty and the project
        // directory is the one folder that can admit a file.
        if (auto storage = SessionStorage::of_session(route->session_id)) attachments = storage->folder();
        // The agent's own spelling of the paths serves only to word the refusal; the decision
        // rests on the paths in `request`.
        const json* sent = member(arguments, "filePaths");
        if (auto refused = upload::require_uploads_in_session_folders(request->arguments["filePaths"],
                                                                      sent ? *sent : json(), *route, attachments)) {
            co_return agent_tools::tool_error_response(std::move(request_id), std::move(*refused));
        }
    }
    request->add_route(*route);

    if (request->action == "status") {
        auto reply = co_await answer_status(std::move(request_id), *request);
        co_return reply;
    }
    const auto wait = bridge_calls::browser_command_timeout(request->arguments);
    auto answer = co_await bridge_calls::call_user_browser_with_timeout(request->action, request->arguments, wait);
    // Unlike "status", other commands have no fallback: a bridge failure becomes an error reply,
    // not an Err.
    if (!answer) {
        co_return agent_tools::tool_error_response(std::move(request_id),
                                                   fmt::format("User browser tool failed: {}", answer.error().to_string()));
    }
    co_return tool_success_response(std::move(request_id), *answer);
}

} // namespace tovalo::services::agent_tools::user_browser
