// The four commands as the page calls them: through the program's dispatcher,
// arguments as JSON text, the answer or the refusal as the page receives it.
#include "commands/filesystem/html_preview/commands.hpp"

#include "app/program.hpp"
#include "commands/filesystem/html_preview/app_theme.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace tovalo::commands::filesystem::html_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shell::IpcJsonBody;

// Sends JSON requests for opening and closing previews and for publishing themes through the
// program's dispatcher, using a fake shell with one window, and compares the JSON that comes back.
// The fixture builds a small site on disk, and its call helper turns each answer into an ok flag
// and a value for the tests to compare. Some checks also look past the answer, at the open
// previews and the published themes, which live outside the fixture; SetUp therefore resets the
// previews before it builds anything else.
constexpr std::string_view kId = "8b6d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";

class HtmlPreviewCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_html_previews_for_tests();
        // The temp folder may be reached through a link, while answers carry resolved paths.
        // Canonicalising here lets rootPath be compared with site.string() as plain text.
        site = fs::canonical(tmp.path()) / "site";
        fs::create_directories(site / "docs");
        std::ofstream(site / "docs" / "index.html") << "<head></head>";
        std::ofstream(site / "docs" / "other.html") << "<head></head>";
        shell = testing::FakeShell::create(tmp.path() / "app");
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        // The dispatcher is built as the program builds it, so the tests also cover command names
        // and the decoding of arguments.
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }

    // The answer's ok flag and its JSON value.
    std::pair<bool, json> call(std::string command, const json& args) {
        auto answer = shell->call("main", std::move(command), IpcJsonBody{args.dump()}, {}, std::chrono::seconds(30));
        // ASSERT cannot be used in a function that returns a value. A missing answer is recorded
        // as a failure here, and the next line leaves before the answer is dereferenced.
        EXPECT_TRUE(answer) << "no answer";
        if (!answer) return {false, nullptr};
        return {answer->ok, json::parse(answer->json)};
    }

    // Members are built in the order they are declared, and HOME is set from this folder's path,
    // so tmp has to stay first.
    testing::TempDir tmp;
    testing::ScopedEnv home{"HOME", tmp.path().c_str()};
    fs::path site;
    std::shared_ptr<testing::FakeShell> shell;
};

// Gives every document palette key the same color. The keys come from the theme code's own list,
// so the palette stays complete when that list changes.
json document_palette(std::string color) {
    json out = json::object();
    for (auto key : theme::kDocumentPaletteKeys) out[std::string(key)] = color;
    return out;
}

TEST_F(HtmlPreviewCommandsTest, OpenAndClose) {
    // The id goes in with upper-case letters and comes back as the lower-case kId, which is also
    // the text the registry is asked for below.
    const json request{{"previewId", "8B6D6E5A-8A39-4A0C-9D36-2F4F0C6F3E11"},
                       {"path", "docs/index.html"},
                       {"projectDirectory", site.string()}};
    auto [ok, descriptor] = call("open_html_preview_command", {{"request", request}});
    ASSERT_TRUE(ok) << descriptor;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(descriptor, (json{{"previewId", kId}, {"entryPath", "docs/index.html"}, {"rootPath", site.string()}}));
    EXPECT_TRUE(open_preview(kId));

    // The array form of the record is accepted too.
    auto [array_ok, same] = call("open_html_preview_command",
                                 {{"request", json::array({kId, "docs/index.html", site.string()})}});
    // The id is already open, but for this same file, so the second opening is answered and not
    // refused.
    EXPECT_TRUE(array_ok) << same;

    auto [bad_ok, bad] = call("open_html_preview_command", {{"request", {{"previewId", "preview-1"},
                                                                          {"path", "x.html"},
                                                                          {"projectDirectory", site.string()}}}});
    EXPECT_FALSE(bad_ok);
    // A refusal by the command itself is an object with a code and a message. Arguments that do
    // not decode are refused with a bare string, as the missing path shows below.
    EXPECT_EQ(bad["code"], "VALIDATION_ERROR");
    EXPECT_EQ(bad["message"], "Validation error: Invalid HTML preview identity");

    auto [other_ok, other] = call(
        "open_html_preview_command",
        {{"request", {{"previewId", kId}, {"path", "docs/other.html"}, {"projectDirectory", site.string()}}}});
    EXPECT_FALSE(other_ok);
    EXPECT_EQ(other["message"], "Validation error: HTML preview identity is already in use");

    auto [missing_ok, missing] = call("open_html_preview_command", {{"request", {{"previewId", kId}}}});
    EXPECT_FALSE(missing_ok);
    EXPECT_EQ(missing, "invalid args `request` for command `open_html_preview_command`: missing field `path`");

    auto [close_ok, closed] = call("close_html_preview_command", {{"request", {{"previewId", kId}}}});
    EXPECT_TRUE(close_ok);
    EXPECT_EQ(closed, nullptr);
    EXPECT_FALSE(open_preview(kId));
    // Closing does not check the form of the id: "never" is no UUID and names no preview, yet the
    // answer is ok.
    auto [unknown_ok, unknown] = call("close_html_preview_command", {{"request", {{"previewId", "never"}}}});
    EXPECT_TRUE(unknown_ok);
    auto [foreign_ok, foreign] = call("close_html_preview_command", {{"request", {{"previewId", kId}, {"x", 1}}}});
    EXPECT_FALSE(foreign_ok);
    // Just the start is compared, so more text may follow the field's name.
    EXPECT_TRUE(foreign.get<std::string>().starts_with(
        "invalid args `request` for command `close_html_preview_command`: unknown field `x`"))
        << foreign;
}

TEST_F(HtmlPreviewCommandsTest, PublishDocumentTheme) {
    // The mixed case of #aAbBcC shows that colors are kept as written and not folded to one case.
    const json good{{"activeMode", "light"}, {"light", document_palette("#aAbBcC")}, {"dark", document_palette("#000000")}};
    auto [ok, answer] = call("publish_document_theme_command", {{"theme", good}});
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, nullptr);
    ASSERT_TRUE(theme::published_theme());
    EXPECT_EQ(theme::published_theme()->light.colors[0].text(), "#aAbBcC");

    json bad = good;
    // Three digits instead of six in a single dark color are enough to have the whole theme
    // refused while it is decoded.
    bad["dark"]["info"] = "#abc";
    auto [bad_ok, refused] = call("publish_document_theme_command", {{"theme", bad}});
    EXPECT_FALSE(bad_ok);
    EXPECT_EQ(refused,
              "invalid args `theme` for command `publish_document_theme_command`: A theme color must be #RRGGBB.");
    EXPECT_EQ(theme::published_theme()->light.colors[0].text(), "#aAbBcC");
}

TEST_F(HtmlPreviewCommandsTest, PublishAppTheme) {
    // Needs a state with no app theme published: the result still has its theme key, holding null.
    EXPECT_EQ(app_theme::appearance_theme_result(), (json{{"theme", nullptr}}));
    json palette = json::object();
    for (auto key : {"background", "foreground", "card", "cardForeground", "popover", "popoverForeground", "chrome",
                     "shadow", "primary", "primaryForeground", "primaryStrong", "secondary", "secondaryForeground",
                     "muted", "mutedForeground", "accent", "accentForeground", "destructive", "destructiveForeground",
                     "destructiveStrong", "warning", "warningForeground", "warningBackground", "warningStrong", "info",
                     "infoForeground", "infoBackground", "infoStrong", "success", "successForeground",
                     "successBackground", "successStrong", "border", "input", "ring", "chart1", "chart2", "chart3",
                     "chart4", "codeBackground", "codeLineNumber", "codeSelection"})
        palette[key] = "#12ab3C";
    const json first{{"themeId", "ocean"}, {"isDefault", false}, {"light", palette}, {"dark", palette}};
    auto [ok, answer] = call("publish_app_theme_command", {{"theme", first}});
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(app_theme::appearance_theme_result(), (json{{"theme", first}}));

    json bad = first;
    // The id changes along with the broken color, so the last comparison would notice a refused
    // theme stored in part: themeId must still read ocean.
    bad["themeId"] = "other";
    bad["light"]["chart4"] = "12ab3C";
    auto [bad_ok, refused] = call("publish_app_theme_command", {{"theme", bad}});
    EXPECT_FALSE(bad_ok);
    EXPECT_EQ(refused, "invalid args `theme` for command `publish_app_theme_command`: A theme color must be #RRGGBB.");
    EXPECT_EQ(app_theme::appearance_theme_result(), (json{{"theme", first}}));
}

} // namespace
} // namespace tovalo::commands::filesystem::html_preview
