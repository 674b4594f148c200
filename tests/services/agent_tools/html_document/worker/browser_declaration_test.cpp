// The browser tool as the document worker is offered it.
#include "services/agent_tools/html_document/worker/browser.hpp"

#include "services/agent_tools/user_browser/declaration/declaration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;

// Checks the document worker's browser spec against the full tool's live spec, so what the two
// share is compared and not copied into the test.
TEST(WorkerBrowserSpecTest, HidesTheWorkspaceTabAndUploadChoices) {
    const json spec = worker_browser_spec();
    const json full = user_browser::spec::tool_spec();
    EXPECT_FALSE(spec.contains("deferLoading"));
    EXPECT_EQ(spec["name"], "use_user_browser");
    EXPECT_TRUE(spec["description"].get<std::string>().starts_with(
        "Review the saved document in your own browser workspace. Open the previewUrl from save_html_document"));
    const json& properties = spec["inputSchema"]["properties"];
    // The names are looked up among the top-level input properties only; the streamed name tells
    // which one came back.
    for (const char* hidden : {"browserWorkspaceId", "active", "focused", "backend", "windowMode", "currentTab",
                               "tabIds", "tabId", "filePaths", "newTab", "query"}) {
        EXPECT_FALSE(properties.contains(hidden)) << hidden;
    }
    EXPECT_EQ(properties["screenshotMode"]["enum"], (json{"viewport", "fullPage", "clip"}));
    EXPECT_EQ(properties["screenshotMode"]["default"], "viewport");

    json actions = json::array();
    // JSON arrays compare in order, so the worker's actions must keep the full tool's sequence,
    // less upload and search.
    for (const auto& action : full["inputSchema"]["properties"]["action"]["enum"]) {
        if (action != "upload" && action != "search") actions.push_back(action);
    }
    // The count guards the full tool too: one more action there makes it 21 and fails here, until
    // it is settled whether the worker gets it.
    EXPECT_EQ(actions.size(), 20u);
    EXPECT_EQ(properties["action"]["enum"], actions);
    // Everything else is the full tool's.
    EXPECT_EQ(properties["windowWidth"], full["inputSchema"]["properties"]["windowWidth"]);
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
