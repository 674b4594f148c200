#include "services/agent_tools/user_browser/results/tool_result.hpp"

#include "services/agent_tools/user_browser/results/actions.hpp"

#include "fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::user_browser::results {
namespace {

using testing::fixture;
using testing::Golden;

TEST(BrowserToolResultText, Failures) {
    const Golden cases[] = {
        {"nothing but the outcome", R"({"success": false})", "Browser `browser` failed: Unknown browser tool error."},
        {"known code with flags",
         R"({"success": false, "command": "click", "error": "Gone", "errorCode": "stale_ref", "blocked": true,
             "retryable": false})",
         "Browser `click` failed: Gone\n- Code: stale_ref\n- Next step: The element of this ref is no longer on the "
         "page. Run inspect or extract again and use a current ref.\n- Blocked: yes\n- Retryable: no"},
        {"code in capitals has no hint", R"({"success": false, "command": "click", "errorCode": "STALE_REF"})",
         "Browser `click` failed: Unknown browser tool error.\n- Code: STALE_REF"},
        {"empty code", R"({"success": false, "errorCode": "", "error": "", "blocked": "yes"})",
         "Browser `browser` failed: \n- Code: "},
        {"the text false is success", R"({"success": "false", "command": "click", "error": "x"})",
         "Browser `click` completed."},
        {"failed downloads reports no page events",
         R"({"success": false, "command": "downloads", "error": "x", "downloads": [{"id": 1}], "dialog": {"type": "alert"}})",
         "Browser `downloads` failed: x\nJavaScript alert is open: \"\". Call action=dialog with accept=true or "
         "accept=false."},
        {"failed dialog does not repeat the open dialog",
         R"({"success": false, "command": "dialog", "error": "x", "errorCode": "no_dialog", "dialog": {},
             "newTabs": [{"id": 1}]})",
         "Browser `dialog` failed: x\n- Code: no_dialog\n- Next step: No JavaScript dialog is open. Continue with the "
         "next action.\n- New tabs opened: 1. Act in a new tab with its tabId; close cleans them up.\n\n"
         "- New tab #1: Untitled"},
        {"failed click reports both",
         R"({"success": false, "command": "click", "error": "x", "errorCode": "dialog_open", "downloads": [{"id": 2}],
             "dialog": {"type": "confirm", "message": "Leave?"}})",
         "Browser `click` failed: x\n- Code: dialog_open\n- Next step: A JavaScript dialog blocks the page. Call "
         "action=dialog with accept=true or accept=false, then retry.\n- Downloads started: 1. Call action=downloads "
         "with id to wait for the saved file.\n\n- Download #2 file: in progress\nJavaScript confirm is open: "
         "\"Leave?\". Call action=dialog with accept=true or accept=false."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_browser_tool_result(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserToolResultText, EveryKnownErrorCodeHasAHint) {
    for (std::string_view code :
         {"covered", "no_dialog", "stale_ref", "no_history", "dialog_open", "target_moving", "command_timeout",
          "target_detached", "sensitive_field", "state_not_reached", "input_not_applied", "value_not_applied",
          "ambiguous_locator", "invalid_arguments", "target_unavailable", "download_not_found"}) {
        const auto text = format_browser_tool_result({{"success", false}, {"errorCode", code}});
        EXPECT_NE(text.find(fmt::format("\n- Code: {}\n- Next step: ", code)), std::string::npos) << code;
    }
    for (std::string_view code : {"timeout", " covered", "Covered", "unknown"}) {
        EXPECT_FALSE(next_step_hint(code)) << code;
    }
}

TEST(BrowserToolResultText, Layouts) {
    const Golden cases[] = {
        {"open",
         R"({"success": true, "command": "open", "browserWorkspace": {"id": "w", "runId": "r"}, "windowId": 4,
             "tab": {"id": 9, "title": "New", "url": "about:blank", "active": true}})",
         "Opened browser tab\n- Workspace: workspace w (run r)\n- Window: #4\n\n- Tab: active #9: New (about:blank)"},
        {"open without details", R"({"command": "open"})", "Opened browser tab"},
        {"close with nothing closed", R"({"command": "close", "closedTabs": []})",
         "Closed extension-owned browser tabs.\n- Closed tabs: none\n- Remaining extension-owned tabs: 0"},
        {"close",
         R"({"command": "close", "closedTabs": [3, "x", 4.5, 5], "errors": ["tab 6 gone", 7], "remainingOwnedEntryCount": 2,
             "workspaceId": "w", "ownedWindowCount": 1, "warnings": ["w"], "tab": {"id": 1}})",
         "Closed extension-owned browser tabs.\n- Closed tabs: #3, #5\n\nErrors\n- tab 6 gone\n"
         "- Remaining extension-owned tabs: 2\n- Workspace: w\n- Owned browser inventory: 1 window"},
        {"close with no readable tab id", R"({"command": "close", "closedTabs": ["x"], "remainingOwnedEntryCount": -1})",
         "Closed extension-owned browser tabs.\n- Closed tabs: \n- Remaining extension-owned tabs: 0"},
        {"status",
         R"({"command": "status", "connected": true, "tabs": [{"id": 1, "title": "A"}, {"id": 2}, {"id": 3}],
             "warnings": ["w"], "ownedWorkspaces": [{"id": "w"}], "activeTab": {"id": 1, "title": "A", "active": true},
             "desktopBridge": {"diagnosticSummary": "ok", "ipcEndpoint": "/run/x.sock",
                               "lastClientSeenAt": "2026-12-17T01:00:00Z"}})",
         "Browser status\n- Connected: yes\n- Open tabs: 3\n\nWarnings\n- w\n\nDesktop browser bridge\n"
         "- Diagnostics: ok\n- IPC endpoint: /run/x.sock\n- Last extension client: \"2026-12-17T01:00:00Z\"\n\n"
         "Owned browser workspaces\n- workspace w\n\n- Active tab: active #1: A\nTabs\n- tab #1: A\n"
         "- tab #2: Untitled\n- tab #3: Untitled"},
        {"status with a count and a null bridge", R"({"command": "status", "tabCount": 5, "desktopBridge": null, "connected": "yes"})",
         "Browser status\n- Connected: no\n- Open tabs: 5\n\nDesktop browser bridge"},
        {"status bridge values",
         R"({"command": "status", "tabs": [], "desktopBridge": {"diagnosticSummary": "", "ipcEndpoint": "",
             "lastClientSeenAt": 1700000000}})",
         "Browser status\n- Connected: no\n- Open tabs: 0\n\nDesktop browser bridge\n- IPC endpoint: \n"
         "- Last extension client: 1700000000"},
        {"command in another case", R"({"command": "Status", "connected": true})", "Browser `Status` completed."},
        {"screenshot",
         R"({"command": "screenshot", "format": "", "backend": "cdp", "screenshotMode": "viewport",
             "coordinateSpace": "css", "byteLengthEstimate": 1234,
             "capturedBrowserScreenshot": {"path": "/c/s.jpg", "byteLength": 999},
             "marks": [{"ref": "e1", "role": "button", "name": " Save "}, {"ref": "e2"}], "warnings": ["w"],
             "tab": {"id": 1}})",
         "Screenshot captured.\n- Format: \n- Backend: cdp\n- Mode: viewport\n- Coordinate space: css\n"
         "- Estimated bytes: 1234\n- Screenshot file: /c/s.jpg\n- Screenshot file bytes: 999\n"
         "- Marks: 2 controls carry their ref on the image. Act on them with ref.\n\nWarnings\n- w\n\n"
         "- Tab: tab #1: Untitled\n- [ref=e1] button Save\n- [ref=e2]"},
        {"screenshot without details", R"({"command": "screenshot", "marks": [], "capturedBrowserScreenshot": null})",
         "Screenshot captured."},
        {"search goes to the page text", R"({"command": "search", "query": "q"})",
         "Search results for: q\n\n- No parsed search results returned."},
        {"logs", R"({"command": "logs"})", "Browser `logs` completed.\n- Watching: no\n- Entries: 0, oldest first."},
        {"downloads", R"({"command": "downloads", "downloads": [], "newTabs": [{"id": 1}]})",
         "Browser `downloads` completed.\n- No download was started by an agent tab."},
        {"default with every detail",
         R"({"command": "click", "urlChanged": true, "tab": {"id": 3, "url": " https://n.test/ "},
             "navigation": {"direction": " back ", "started": true}, "warnings": ["w"],
             "action": {"backend": "cdp", "coordinateSpace": "css", "viewportPoint": {"x": 10.4, "y": "7"},
                        "documentPoint": {"x": 10.5, "y": 11.5}, "key": "Enter", "frameId": null, "clickCount": 2,
                        "checked": true, "changed": false, "fileCount": 1, "fileNames": ["a.txt", 3, "b.txt"],
                        "waited": false, "elapsedMs": 15,
                        "element": {"ref": "e3", "tagName": "a", "label": "Next", "rect": {"x": 1}},
                        "from": {"viewportPoint": {"x": 1, "y": 2}, "frameId": 0, "element": {"tagName": "div"}},
                        "to": {"viewportPoint": {"x": 3, "y": 4}}}})",
         "Browser `click` completed.\n- URL changed: the page is now https://n.test/\n- Navigation: back done.\n"
         "- Backend: cdp\n- Coordinate space: css\n- Viewport point: 10,?\n- Document point: 10,12\n- clickCount: 2\n"
         "- frameId: null\n- key: \"Enter\"\n- Checked: yes\n- Changed: no\n- Files: 1 file\n"
         "- File names: a.txt, b.txt\n- Waited: no\n- Elapsed: 15ms\n- Drag from: viewport point 1,2 in frameId=0\n"
         "- Drag to: viewport point 3,4\n\nWarnings\n- w\n\n- Tab: tab #3: Untitled (https://n.test/)\n"
         "- Element: [ref=e3]  <a> Next | rect={\"x\":1}\n- Drag from element: <div>"},
        {"default navigation that did not start",
         R"({"command": "back", "urlChanged": true, "navigation": {"started": "true"}})",
         "Browser `back` completed.\n- URL changed: the page is now \n"
         "- Navigation:  did not start, because a dialog is open."},
        {"default file counts", R"({"command": "upload", "action": {"fileCount": 0, "fileNames": [], "deltaY": -120.5}})",
         "Browser `upload` completed.\n- deltaY: -120.5\n- Files: 0 files"},
        {"success without command", R"({"success": true})", "Browser `action` completed."},
        {"not an object", "[1, 2]", "Browser `action` completed."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_browser_tool_result(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserToolResultText, PointsRoundHalfToEven) {
    const Golden cases[] = {
        {"ties", R"({"x": 10.5, "y": 11.5})", "10,12"},
        {"more ties", R"({"x": 2.5, "y": -2.5})", "2,-2"},
        {"integers", R"({"x": 7, "y": -3})", "7,-3"},
        {"near zero", R"({"x": -0.4, "y": 0.6})", "0,1"},
        {"not numbers", R"({"x": "1", "y": null})", "?,?"},
        {"no point", "[]", "?,?"},
    };
    for (const auto& c : cases) EXPECT_EQ(actions::format_point(fixture(c.result)), c.text) << c.name;
}

nlohmann::json marks(std::size_t count, const std::string& name) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"ref", fmt::format("e{}", i)}, {"name", name}});
    return list;
}

TEST(BrowserToolResultText, ScreenshotMarksAreBounded) {
    const auto at_limit = actions::mark_lines(marks(150, "n"));
    ASSERT_EQ(at_limit.size(), 150u);
    EXPECT_EQ(at_limit.back(), "- [ref=e149]  n");

    const auto over = actions::mark_lines(marks(151, "n"));
    ASSERT_EQ(over.size(), 151u);
    EXPECT_EQ(over.back(), "- and 1 more marks; inspect lists every control");

    const std::string name120(120, 'n');
    EXPECT_EQ(actions::mark_lines(marks(1, name120)).front(), "- [ref=e0]  " + name120);
    EXPECT_EQ(actions::mark_lines(marks(1, name120 + "x")).front(), "- [ref=e0]  " + name120 + "\xE2\x80\xA6");
    EXPECT_TRUE(actions::mark_lines(nlohmann::json("marks")).empty());

    const auto text = format_browser_tool_result({{"command", "screenshot"}, {"marks", marks(200, "n")}});
    EXPECT_NE(text.find("- Marks: 200 controls carry their ref on the image."), std::string::npos);
    EXPECT_NE(text.find("\n- and 50 more marks; inspect lists every control"), std::string::npos);
    EXPECT_EQ(text.find("[ref=e150]"), std::string::npos);
}

// Every formatter reads outside input: no value of any type under any key it
// reads may crash it.
TEST(BrowserToolResultText, OddValuesNeverCrash) {
    const char* odd_values[] = {"null", "-1", "1.5", "3.0", "1e300", "18446744073709551615", "\"\"", "\" x \"",
                                "[]", "[null, 3, \"x\", 4.5, {}]", "{}", "true", "false"};
    const char* keys[] = {
        "success", "command", "error", "errorCode", "blocked", "retryable", "warnings", "tab", "format", "backend",
        "screenshotMode", "coordinateSpace", "byteLengthEstimate", "capturedBrowserScreenshot", "marks", "closedTabs",
        "errors", "remainingOwnedEntryCount", "connected", "tabCount", "tabs", "desktopBridge", "activeTab",
        "urlChanged", "navigation", "action", "entries", "watching", "nextSince", "droppedCount", "note", "dialog",
        "handled", "emulation", "debuggerHeld", "download", "finished", "downloads", "newTabs", "query", "url",
        "capturedBrowserPage", "searchResults", "title", "headings", "collect", "markdown", "text", "links", "frames",
        "frameInteractiveElements", "interactiveElements", "workspace", "browserWorkspace", "window", "browserWindow",
        "ownedWorkspaces", "ownedWindows", "workspaceCount", "browserWindowId", "viewportPoint", "documentPoint",
        "element", "from", "to", "fileNames", "fileCount", "options", "level", "seq", "x", "y", "id", "label", "value",
        "results", "viewport", "frame", "line", "column", "steps", "reachedEnd", "path", "byteLength", "frameId", "ref",
        "role", "name", "selector", "rect", "index", "selected", "state", "totalBytes", "bytesReceived", "width",
        "height", "left", "top", "kind", "level", "time", "type", "message", "deviceScaleFactor", "diagnosticSummary",
        "ipcEndpoint", "lastClientSeenAt", "direction", "started", "snippet", "tagName", "windowCount", "runId"};
    // The keys whose values the formatters read into.
    const char* containers[] = {
        "tab", "capturedBrowserScreenshot", "marks", "closedTabs", "errors", "tabs", "desktopBridge", "activeTab",
        "navigation", "action", "entries", "dialog", "emulation", "download", "downloads", "newTabs",
        "capturedBrowserPage", "searchResults", "headings", "collect", "links", "frames", "frameInteractiveElements",
        "interactiveElements", "workspace", "browserWorkspace", "window", "browserWindow", "ownedWorkspaces",
        "ownedWindows", "viewportPoint", "documentPoint", "element", "from", "to", "fileNames", "options", "results",
        "viewport", "frame", "warnings"};
    const char* commands[] = {"logs", "open", "close", "search", "extract", "inspect", "status", "dialog",
                              "emulate", "downloads", "screenshot", "click"};
    for (const char* command : commands) {
        for (const char* odd : odd_values) {
            const auto value = fixture(odd);
            nlohmann::json result = {{"command", command}};
            for (const char* key : keys) {
                if (std::string_view(key) != "command") result[key] = value;
            }
            EXPECT_NO_THROW(format_browser_tool_result(result)) << command << " " << odd;
            // The same values one level down, where nested readers look, as
            // an object and as the element of a list.
            nlohmann::json nested = result;
            nested.erase("command");
            for (const char* key : containers) {
                nlohmann::json with_nested = result;
                with_nested[key] = nested;
                EXPECT_NO_THROW(format_browser_tool_result(with_nested)) << command << " " << odd << " " << key;
                with_nested[key] = nlohmann::json::array({nested});
                EXPECT_NO_THROW(format_browser_tool_result(with_nested)) << command << " " << odd << " [" << key;
            }
            result["success"] = false;
            EXPECT_NO_THROW(format_browser_tool_result(result)) << command << " " << odd;
        }
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::results
