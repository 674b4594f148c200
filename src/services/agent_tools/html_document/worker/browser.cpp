/*
 * Offers a document worker a narrowed form of the shared browser tool. The spec hides the choice
 * of tabs, windows and workspace, and the call handler checks again, because a caller can send
 * keys that the schema does not list. Accepted calls run one at a time under the browser's lock,
 * with the workspace and the remembered tab filled in here. A successful screenshot gets a note
 * and the image itself added to its reply.
 */
#include "services/agent_tools/html_document/worker/browser.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/html_document/worker/screenshot.hpp"
#include "services/agent_tools/html_document/worker/tools.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/user_browser/declaration/declaration.hpp"
#include "services/agent_tools/user_browser/tool_call.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 11> kHiddenProperties{
    "browserWorkspaceId", "active", "focused", "backend", "windowMode", "currentTab",
    "tabIds",             "tabId",  "filePaths", "newTab", "query"};
// Keys that fail the call. `browserWorkspaceId`, `active`, `focused` and `windowMode` are hidden
// as well but not refused, because handle_browser_call overwrites them.
constexpr std::array<std::string_view, 6> kForbiddenKeys{"currentTab", "tabIds", "tabId", "filePaths", "newTab", "query"};

// Gives null for a value that is no object, so lookups can be chained through a reply of any
// shape. A key holding JSON null counts as present.
const json* browser_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

bool succeeded(const json& reply) {
    const json* result = browser_member(reply, "result");
    const json* success = result ? browser_member(*result, "success") : nullptr;
    // Only the JSON boolean counts; 1 or "true" is no success.
    return success && *success == true;
}

std::optional<std::int64_t> opened_tab_id(const json& reply) {
    const json* result = browser_member(reply, "result");
    const json* tab = result ? browser_member(*result, "browserTab") : nullptr;
    const json* id = tab ? browser_member(*tab, "id") : nullptr;
    if (!id) return std::nullopt;
    // is_number_integer also holds for unsigned numbers, so these are sent to the range check
    // below. There 9223372036854775807 still fits, while 9223372036854775808 gives none instead of
    // wrapping to a negative id.
    if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
    if (id->is_number_unsigned() && id->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(id->get<std::uint64_t>());
    return std::nullopt;
}

std::optional<std::string> page_url_of(const json& reply) {
    const json* result = browser_member(reply, "result");
    const json* tab = result ? browser_member(*result, "browserTab") : nullptr;
    const json* url = tab ? browser_member(*tab, "url") : nullptr;
    if (!url || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

} // namespace

json worker_browser_spec() {
    json spec = user_browser::spec::tool_spec();
    spec["description"] =
        "Review the saved document in your own browser workspace. Open the previewUrl from save_html_document, then "
        "take screenshots, scroll, click, type, and inspect the controls. The host keeps each call in a dedicated "
        "window and never touches the user's tabs. A screenshot captures the visible viewport unless you set "
        "screenshotMode=fullPage. A successful screenshot result contains the image itself, reduced to at most 1600 px "
        "on its long side, and the page width that the host measured. To test another window size, close with "
        "closeWorkspace=true, then open previewUrl again with windowWidth and windowHeight.";
    spec.erase("deferLoading");
    json& properties = spec["inputSchema"]["properties"];
    for (const auto name : kHiddenProperties) properties.erase(std::string(name));
    properties["screenshotMode"] = {
        {"type", "string"},
        {"enum", {"viewport", "fullPage", "clip"}},
        {"default", "viewport"},
        {"description", "Page screenshot mode. Defaults to viewport, the visible window. fullPage captures the whole "
                        "document in one image, reduced to 1600 px on its long side; clip captures a document "
                        "rectangle."}};
    // Asks `contains` first, because `[]` on a mutable object would insert an empty "action" into
    // the schema.
    if (json* action = properties.contains("action") ? &properties["action"] : nullptr;
        action && action->contains("enum") && (*action)["enum"].is_array()) {
        json kept = json::array();
        for (const auto& name : (*action)["enum"]) {
            if (name != "upload" && name != "search") kept.push_back(name);
        }
        (*action)["enum"] = std::move(kept);
    }
    return spec;
}

platform::async::Task<json> handle_browser_call(WorkerBrowser& browser, DocumentWorkerTools& tools,
                                                const route::AppToolRouting& routing, json request_id,
                                                json arguments) {
    const json* action_value = browser_member(arguments, "action");
    // A missing or non-text action becomes "" and matches none of the special cases below.
    const std::string action = action_value && action_value->is_string() ? action_value->get<std::string>() : "";
    // Presence alone is enough: even `"tabId": null` is refused.
    const bool forbidden_key = std::ranges::any_of(
        kForbiddenKeys, [&](std::string_view key) { return browser_member(arguments, key) != nullptr; });
    if (forbidden_key || action == "upload" || action == "search") {
        co_return tool_error_response(std::move(request_id), std::string(kDedicatedWorkspaceOnly));
    }

    // Held until the reply is complete, image included, so no other call can change `tab_id`
    // between its use and its update.
    auto guard = co_await browser.lock.lock();
    // Set before the call is made, so it stays set even when the call fails.
    browser.opened.store(true);
    json sent = arguments;
    if (sent.is_object()) {
        sent["browserWorkspaceId"] = browser.workspace_id;
        sent["active"] = false;
        sent["focused"] = false;
        sent["windowMode"] = "dedicated";
        if (action == "screenshot") {
            sent["backend"] = "cdp";
            // A mode that the worker chose, such as "fullPage", is kept.
            if (!sent.contains("screenshotMode")) sent["screenshotMode"] = "viewport";
        }
        // Added after the refusal of `tabId` above, so the id sent is the one remembered from an
        // earlier "open".
        if (browser.tab_id) sent["tabId"] = *browser.tab_id;
    }
    // Taken before the browser runs and handed to record_delivered_screenshot later, so the
    // picture is tied to the draft as it stood when the call began.
    const std::uint64_t draft = tools.begin_browser_check();

    auto answered = co_await user_browser::handle_tool_call(request_id, std::move(sent), routing);
    json reply = answered ? std::move(*answered) : tool_error_response(request_id, answered.error().to_string());

    if (succeeded(reply)) {
        // A failed close keeps the tab id for the next call. A successful open replaces it, and
        // clears it when the reply holds no usable id.
        if (action == "close") browser.tab_id.reset();
        if (action == "open") browser.tab_id = opened_tab_id(reply);
    }
    if (action == "screenshot") {
        if (auto path = successful_screenshot_path(reply)) {
            std::expected<std::string, std::string> image = std::unexpected(std::string());
            try {
                // Loading the image blocks, so it runs off the coroutine's thread; the lambda
                // holds its own copy of the path. An exception ends up in the same error branch as
                // a returned failure.
                image = co_await platform::async::spawn_blocking([path = *path] { return screenshot_image_url(path); });
            } catch (const std::exception& e) {
                image = std::unexpected(std::string(e.what()));
            }
            // Returns before the screenshot is recorded, so one whose image the worker never
            // received does not count as delivered.
            if (!image) {
                co_return tool_error_response(
                    std::move(request_id),
                    fmt::format("The screenshot was captured, but the host could not attach its image: {}", image.error()));
            }
            const std::string note =
                tools.record_delivered_screenshot(draft, page_url_of(reply), PageWidths::from_browser_result(reply));
            json& items = reply["result"]["contentItems"];
            if (items.is_array()) {
                items.push_back({{"type", "inputText"}, {"text", note}});
                items.push_back({{"type", "inputImage"}, {"imageUrl", std::move(*image)}});
            }
        }
    }
    co_return reply;
}

} // namespace tovalo::services::agent_tools::html_document::worker
