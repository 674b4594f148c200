/*
 * Checks the one-line texts for tabs, windows and workspaces, the two append functions that build
 * on such lines, and the small readers that pick values out of a result. The same fact can arrive
 * under several keys, so many cases pin which key is tried first and which values make the search
 * move on: blank texts, fractions and empty lists. Formatters that return a string are compared
 * directly, while the append functions write into a Lines list that is joined before the
 * comparison.
 */
#include "services/agent_tools/user_browser/results/inventory.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::user_browser::results::inventory {
namespace {

using testing::fixture;
using testing::Golden;

TEST(BrowserInventoryLines, TabLine) {
    // Only an integer id counts: 4.0 and "4" both become #0, yet -2 is kept. The word active needs
    // a real true. Titles are trimmed, and a blank one becomes Untitled, while a blank url drops
    // its brackets too. An array is read like an object without keys.
    const Golden cases[] = {
        {"no keys", "{}", "tab #0: Untitled"},
        {"active with url", R"({"id": 12, "title": "Docs", "url": "https://docs.test/a", "active": true})",
         "active #12: Docs (https://docs.test/a)"},
        {"incognito without title", R"({"id": 7, "incognito": true, "title": "   "})", "tab incognito #7: Untitled"},
        {"fractional id", R"({"id": 4.0, "title": " Mail "})", "tab #0: Mail"},
        {"string id", R"({"id": "4"})", "tab #0: Untitled"},
        {"negative id", R"({"id": -2})", "tab #-2: Untitled"},
        {"blank url", R"({"id": 1, "url": "  "})", "tab #1: Untitled"},
        {"active as text", R"({"active": "true"})", "tab #0: Untitled"},
        {"not an object", "[1]", "tab #0: Untitled"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_tab_one_line(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserInventoryLines, WindowLine) {
    // Ids are tried as browserWindowId, windowId, then id, and a window without one shows ?
    // instead of 0. A size needs both sides as non-negative integers, and a position, which may be
    // negative, is shown only next to a size. Each side has its own fallback: width 1.5 is passed
    // over for windowWidth 3, giving 3x4. A tabCount of 0 is a valid answer and keeps
    // ownedTabCount 2 from being used. Focused false is written as no, but null is left out.
    const Golden cases[] = {
        {"only windowId", R"({"windowId": 9})", "window #9"},
        {"no id", "{}", "window #?"},
        {"blank browserWindowId falls through", R"({"browserWindowId": " ", "windowId": 9, "id": 1})", "window #9"},
        {"full", R"({"id": 5, "workspaceId": "ws-1", "focused": false, "state": "normal", "width": 1280,
                     "height": 800, "left": 0, "top": 0, "tabCount": 3})",
         "window #5 (workspace ws-1, focused no, normal, 1280x800 at 0,0, 3 tabs)"},
        {"width without height", R"({"id": 5, "width": 800})", "window #5"},
        {"negative position", R"({"id": 5, "windowWidth": 800, "windowHeight": 600, "left": -8, "windowTop": 0})",
         "window #5 (800x600 at -8,0)"},
        {"position without size", R"({"id": 5, "left": 1, "top": 2})", "window #5"},
        {"fractional width", R"({"id": 5, "width": 800.5, "height": 600})", "window #5"},
        {"negative width", R"({"id": 5, "width": -1, "height": 600})", "window #5"},
        {"fractional width falls to the second key", R"({"id": 5, "width": 1.5, "windowWidth": 3, "height": 4})",
         "window #5 (3x4)"},
        {"focused null", R"({"id": 5, "focused": null, "incognito": true})", "window #5 (incognito)"},
        {"one tab", R"({"id": 5, "tabCount": 1})", "window #5 (1 tab)"},
        {"owned tab count", R"({"id": 5, "ownedTabCount": 2})", "window #5 (2 tabs)"},
        {"zero tabs", R"({"id": 5, "tabCount": 0, "ownedTabCount": 2})", "window #5 (0 tabs)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_window_one_line(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserInventoryLines, WorkspaceLine) {
    // Integer ids are accepted as well as texts. Counts of 0 are written out, and the singular is
    // used for exactly 1.
    const Golden cases[] = {
        {"no id", "{}", "workspace unknown"},
        {"integer id", R"({"id": 42})", "workspace 42"},
        {"full", R"({"browserWorkspaceId": "research-a", "runId": "r-9", "windowMode": "dedicated", "incognito": true,
                     "windowCount": 1, "tabCount": 2})",
         "workspace research-a (run r-9, dedicated window, incognito, 1 window, 2 tabs)"},
        {"owned counts", R"({"workspaceId": "w", "ownedWindowCount": 0, "ownedTabCount": 1})",
         "workspace w (0 windows, 1 tab)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_workspace_one_line(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserInventoryLines, OwnedInventory) {
    // A filled list takes the place of the counts: with one workspace listed, an ownedWindowCount
    // of 3 is ignored. Without lists, the first key holding a usable count wins, so -1 is passed
    // over for the next key's 1, while 0 is usable. The expected texts start with a line break
    // because each list section opens with a blank line.
    const Golden cases[] = {
        {"empty owned list falls to the next key",
         R"({"ownedWorkspaces": [], "browserWorkspaces": [{"id": "a"}]})",
         "\nOwned browser workspaces\n- workspace a"},
        {"workspaces without windows ignore the window count",
         R"({"workspaces": [{"id": "a", "tabCount": 2}], "ownedWindowCount": 3})",
         "\nOwned browser workspaces\n- workspace a (2 tabs)"},
        {"both lists", R"({"ownedWorkspaces": [{"id": "a"}], "windows": [{"id": 4}, {}]})",
         "\nOwned browser workspaces\n- workspace a\n\nOwned browser windows\n- window #4\n- window #?"},
        {"zero workspace count", R"({"workspaceCount": 0})", "- Owned browser inventory: 0 workspaces"},
        {"both counts, first key that holds one",
         R"({"ownedWorkspaceCount": -1, "browserWorkspaceCount": 1, "windowCount": 2})",
         "- Owned browser inventory: 1 workspace, 2 windows"},
        {"nothing", R"({"workspaces": "a"})", ""},
    };
    for (const auto& c : cases) {
        // The function adds to the list it is given, so each case needs a fresh one.
        Lines lines;
        append_owned_browser_inventory(lines, fixture(c.result));
        EXPECT_EQ(join_lines(lines), c.text) << c.name;
    }
}

TEST(BrowserInventoryLines, WorkspaceContext) {
    // An object gets the full one-line form. Anything else under that key is ignored and the plain
    // id keys are tried, so the text "w1" loses to workspaceId "w2". With no id either, as in the
    // last case, no line is written.
    const Golden cases[] = {
        {"objects", R"({"browserWorkspace": {"id": "w1"}, "window": {"windowId": 3, "focused": true}})",
         "- Workspace: workspace w1\n- Window: window #3 (focused yes)"},
        {"workspace as text falls back to ids",
         R"({"workspace": "w1", "workspaceId": "w2", "incognito": true, "windowId": 8})",
         "- Workspace: w2 (incognito)\n- Window: #8"},
        {"integer ids", R"({"browserWorkspaceId": 5, "browserWindowId": -1})", "- Workspace: 5\n- Window: #-1"},
        {"neither", R"({"workspace": "w1", "window": 3})", ""},
    };
    for (const auto& c : cases) {
        Lines lines;
        append_browser_workspace_context(lines, fixture(c.result));
        EXPECT_EQ(join_lines(lines), c.text) << c.name;
    }
}

TEST(BrowserInventoryLines, ReadersAndClosedTabs) {
    // The value of c is the largest unsigned 64-bit number, beyond what a signed one holds.
    // Together with the blank a and the fraction b it makes three values a reader has to pass
    // over.
    const auto value = fixture(R"({"a": " ", "b": 2.5, "c": 18446744073709551615, "d": " x ", "e": -4,
                                   "closedTabs": [3, "x", 4.5, -1]})");
    // The search moves past a, b and c and returns d trimmed.
    EXPECT_EQ(first_string(value, {"a", "b", "c", "d"}), "x");
    // An integer is returned as its decimal text, sign included.
    EXPECT_EQ(first_string(value, {"e", "d"}), "-4");
    EXPECT_FALSE(first_string(value, {"a", "b", "c", "missing"}));
    // A key holding something other than an array gives an empty list, not a failure.
    EXPECT_TRUE(first_array(value, {"a"}).empty());
    EXPECT_EQ(first_array(value, {"a", "closedTabs"}).size(), 4u);
    // Only the integers 3 and -1 survive; the text and the fraction are dropped without a
    // placeholder.
    EXPECT_EQ(closed_tab_entries(value), (std::vector<std::string>{"#3", "#-1"}));
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::results::inventory
