// The user browser tool's call titles and the facts of its finished calls.
#include "chat/presentation/content/app_tools/known_tools/browser.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::browser {
namespace {

using nlohmann::json;

// Runs the browser tool's formatters on literal JSON and compares the exact text a reader of the
// chat would see. The titles table feeds each row's parsed arguments into
// user_browser_presentation and checks title and subtitle, along with the parts that are the same
// for every row. The other tests cover facts taken from finished calls: the context line of a
// page, the screenshot path inside an output text, and whether a call is an extract. The tests
// share no state, so they can run in any order.
struct TitleCase {
    std::string arguments;
    std::string title;
    std::optional<std::string> subtitle;
};

TEST(UserBrowserPresentation, Titles) {
    // One character more than a quoted name may have, so the hover row keeps 60 of them and adds
    // an ellipsis.
    const std::string name61(61, 'e');
    // Where arguments compete, one wins: the right button beats clickCount 2, and a dark
    // colorScheme beats a full viewport. In the upload row with six paths, "dir/" ends in a
    // separator and yields no name, so five names remain: three are listed and "2 more" stands for
    // d and e.
    const TitleCase cases[] = {
        {R"({"action":" open ","url":" https://a.test "})", "Open browser page", "https://a.test"},
        {R"({"action":"Open"})", "Use browser", std::nullopt},
        {R"({"action":"drop","url":"x"})", "Use browser", std::nullopt},
        {R"({"url":"x"})", "Use browser", std::nullopt},
        {R"([1])", "Use browser", std::nullopt},
        {R"({"action":"click","button":"right","clickCount":2,"name":"Save"})", R"(Right-click "Save")", std::nullopt},
        {R"({"action":"click","button":"right"})", "Right-click in browser", std::nullopt},
        {R"({"action":"click","clickCount":2.0})", "Click in browser", std::nullopt},
        {R"({"action":"click","clickCount":-2})", "Click in browser", std::nullopt},
        {R"({"action":"click","clickCount":2,"label":"Row"})", R"(Double-click "Row")", std::nullopt},
        {R"({"action":"click","button":"Right","text":"Go"})", R"(Click "Go")", std::nullopt},
        {R"({"action":"dialog","accept":"true"})", "Dismiss browser dialog", std::nullopt},
        {R"({"action":"dialog","accept":true})", "Accept browser dialog", std::nullopt},
        {R"({"action":"downloads","id":null})", "Wait for browser download", std::nullopt},
        {R"({"action":"downloads"})", "List browser downloads", std::nullopt},
        {R"({"action":"emulate","viewport":{"width":390,"height":844}})", "Emulate 390×844 viewport", std::nullopt},
        {R"({"action":"emulate","colorScheme":"dark","viewport":{"width":1,"height":2}})", "Emulate dark color scheme",
         std::nullopt},
        {R"({"action":"emulate","colorScheme":"sepia","viewport":{"width":1}})", "Reset browser emulation",
         std::nullopt},
        {R"({"action":"emulate","reducedMotion":"reduce"})", "Emulate reduced motion", std::nullopt},
        {R"({"action":"check","name":"Terms"})", R"(Check "Terms")", std::nullopt},
        {R"({"action":"check","checked":false,"label":"Terms"})", R"(Uncheck "Terms")", std::nullopt},
        {R"({"action":"check","checked":false})", "Set browser control", std::nullopt},
        {R"({"action":"navigate","direction":"back"})", "Go back in browser", std::nullopt},
        {R"({"action":"navigate","direction":"reload"})", "Reload browser page", std::nullopt},
        {R"({"action":"navigate"})", "Reload browser page", std::nullopt},
        {R"({"action":"press","key":"Enter"})", "Press Enter", std::nullopt},
        {R"({"action":"press"})", "Press browser key", std::nullopt},
        {R"({"action":"type","placeholder":"Email"})", R"(Type in "Email")", std::nullopt},
        {R"({"action":"hover","targetText":"Menu"})", R"(Hover over "Menu")", std::nullopt},
        {R"({"action":"select","optionLabel":"Red","name":"Colour"})", R"(Select "Red")", "Colour"},
        {R"({"action":"wait","urlIncludes":"/done"})", "Wait for browser", "/done"},
        {R"({"action":"search","query":"docs"})", "Search browser", "docs"},
        {R"({"action":"scroll","direction":"down"})", "Scroll browser page", "down"},
        {R"({"action":"drag","name":"A","to":{"label":"B"}})", R"(Drag "A" to "B")", std::nullopt},
        {R"({"action":"drag","to":{"label":"B"}})", R"(Drag to "B")", std::nullopt},
        {R"({"action":"drag","name":"A","to":"B"})", R"(Drag "A")", std::nullopt},
        {R"({"action":"drag"})", "Drag in browser", std::nullopt},
        {R"({"action":"hover","name":")" + name61 + R"("})", "Hover over \"" + std::string(60, 'e') + "…\"",
         std::nullopt},
        {R"({"action":"upload","filePaths":["/a/a.png","b.txt","C:\\d\\c.pdf","/x/d","/y/e","dir/"]})",
         "Upload browser files", "a.png, b.txt, c.pdf and 2 more"},
        {R"({"action":"upload","filePaths":[1,2]})", "Upload browser files", std::nullopt},
        {R"({"action":"upload","filePaths":"a.png"})", "Upload browser files", std::nullopt},
        {R"({"action":"extract","url":"u"})", "Extract browser page", "u"},
        {R"({"action":"screenshot"})", "Capture browser screenshot", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto arguments = json::parse(c.arguments);
        // Without the raw arguments text there is nothing to open, so has_detail_view stays false
        // even for rows that have a subtitle.
        const auto presentation = user_browser_presentation(&arguments, std::nullopt);
        EXPECT_EQ(presentation.title, c.title) << c.arguments;
        EXPECT_EQ(presentation.subtitle, c.subtitle) << c.arguments;
        EXPECT_FALSE(presentation.body);
        EXPECT_FALSE(presentation.has_detail_view);
        EXPECT_EQ(presentation.tool, KnownAppTool::UseUserBrowser);
    }
    // The reverse case: raw text but no parsed value. The title falls back to the default, yet the
    // text is kept and is enough to turn the detail view on.
    const auto with_arguments = user_browser_presentation(nullptr, std::string("{}"));
    EXPECT_EQ(with_arguments.title, "Use browser");
    EXPECT_TRUE(with_arguments.has_detail_view);
    EXPECT_EQ(with_arguments.arguments, "{}");
}

TEST(BrowserPageContext, TitleAndBareHost) {
    struct Case {
        const char* url;
        std::optional<std::string> title;
        std::optional<std::string> context;
    };
    const Case cases[] = {
        {"https://user:pw@www.www.example.test:8443/path?q#f", " Docs ", "Docs — example.test"},
        {"http://a.test", std::nullopt, "a.test"},
        {"HTTPS://a.test", "Page", "Page"},
        {"ftp://a.test", "  ", std::nullopt},
        {"https://", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        contracts::CapturedBrowserMarkdown page;
        page.url = c.url;
        page.title = c.title;
        EXPECT_EQ(browser_page_context(page), c.context) << c.url;
    }
}

TEST(BrowserScreenshotPath, FirstLineWithAPath) {
    // The second line has the label but no path, so the search goes on to the third. That one is
    // indented and ends in a carriage return, and both are trimmed away.
    EXPECT_EQ(browser_screenshot_path(std::string_view("Done\n- Screenshot file:\r\n  - Screenshot file:  /t/a.png \r\n")),
              "/t/a.png");
    EXPECT_EQ(browser_screenshot_path(std::string_view("- Screenshot file:")), std::nullopt);
    EXPECT_EQ(browser_screenshot_path(std::nullopt), std::nullopt);
}

// Same matching as for titles: outer spaces are ignored, letter case is not, and a call without
// parsed arguments is no extract.
TEST(BrowserExtract, ExactAction) {
    const auto extract = json::parse(R"({"action":" extract "})");
    const auto other = json::parse(R"({"action":"Extract"})");
    EXPECT_TRUE(is_browser_extract(&extract));
    EXPECT_FALSE(is_browser_extract(&other));
    EXPECT_FALSE(is_browser_extract(nullptr));
}

} // namespace
} // namespace tovalo::chat::presentation::content::app_tools::known_tools::browser
