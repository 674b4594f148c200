// The reply made from a result the extension delivered: screenshots decoded
// into private files, page texts kept whole, and the folders they go to.
#include "services/agent_tools/user_browser/cache_files.hpp"
#include "services/agent_tools/user_browser/tool_call.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/fs/private_dir.hpp"
#include "services/browser/bridge_env.hpp"
#include "support/image_fixtures.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <unistd.h>

namespace tovalo::services::agent_tools::user_browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Feeds hand-made extension results to tool_success_response and checks both the reply and the
// files left on disk. A screenshot goes from data URL to decoded bytes to a file below
// screenshots(), and its path and size come back in the reply; an extract leaves a page file and
// may also put its markdown in the reply. Other tests call browser_cache_dir_in for the folder and
// then write_private_cache_file, which checks that folder again at the time of the write. The file
// counts start from the cache root that BridgeEnvTest supplies.
class BrowserToolReply : public tovalo::testing::BridgeEnvTest {
protected:
    fs::path cache() const { return root() / "cache"; }
    fs::path screenshots() const { return cache() / "tovalo" / "browser-screenshots"; }
    static std::string text_of(const json& reply) { return reply["result"]["contentItems"][0]["text"]; }
    static json screenshot(const std::string& data_url) {
        return {{"success", true}, {"command", "screenshot"}, {"dataUrl", data_url}};
    }
    // A folder that was not created yet counts as 0, since directory_iterator would throw on it.
    // Only direct entries are counted, so pass the folder that holds the files themselves.
    static std::size_t files_in(const fs::path& dir) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST_F(BrowserToolReply, ScreenshotDataUrls) {
    // The same PNG bytes also go into the jpeg and webp rows: the stored extension follows the
    // MIME type in the URL, not the content.
    const auto png = tovalo::testing::images::png({.width = 2, .height = 2});
    const std::string payload = platform::encoding::base64_encode(std::span<const std::uint8_t>(png));
    struct Row {
        std::string data_url;
        std::string outcome; // the extension of the stored file, or the reply's text
    };
    const std::string failed = "User browser screenshot failed: ";
    // Spaces around the URL and a parameter such as name= are tolerated, but the scheme must be in
    // lower case. The last three rows fail in the decoder: 11 characters are no multiple of 4; '!'
    // is outside the alphabet; and in "iVB=" three characters carry 18 bits for 2 bytes, so the
    // low 2 bits of B, whose value is 1, would have to be 0 and are not.
    const std::vector<Row> rows = {
        {"data:image/png;base64," + payload, "png"},
        {"  data:image/png;base64," + payload + "\n", "png"},
        {"data:image/jpeg;base64," + payload, "jpg"},
        {"data:image/jpg;base64," + payload, "jpg"},
        {"data:image/webp;base64," + payload, "webp"},
        {"data:image/png;name=shot.png;base64," + payload, "png"},
        {"data:image/gif;base64," + payload, failed + "unsupported screenshot MIME type: image/gif"},
        {"data:image/png;base64" + payload, failed + "screenshot data URL was missing payload separator"},
        {"data:image/png," + payload, failed + "screenshot data URL was not base64 encoded"},
        {"data:image/", failed + "screenshot data URL was missing payload separator"},
        {"data:ima", failed + "screenshot result was not an image data URL"},
        {"data:text/plain;base64," + payload, failed + "screenshot result was not an image data URL"},
        {"DATA:image/png;base64," + payload, failed + "screenshot result was not an image data URL"},
        {"data:image/png;base64,iVBORw0KGgo", failed + "failed to decode screenshot data URL: invalid base64 length 11"},
        {"data:image/png;base64,iVB!Rw==", failed + "failed to decode screenshot data URL: invalid base64 character '!' at offset 3"},
        {"data:image/png;base64,iVB=", failed + "failed to decode screenshot data URL: invalid last base64 character 'B' at offset 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data_url.substr(0, 60));
        const json reply = tool_success_response(json("r1"), screenshot(row.data_url));
        EXPECT_EQ(reply["id"], "r1");
        // The outcome column has two meanings, told apart by the failure prefix. A failed row has
        // no stored file, so the path checks below must be skipped.
        if (row.outcome.starts_with(failed)) {
            EXPECT_EQ(reply["result"]["success"], false);
            EXPECT_EQ(text_of(reply), row.outcome);
            continue;
        }
        const json& shot = reply["result"]["capturedBrowserScreenshot"];
        EXPECT_EQ(fs::path(shot["path"].get<std::string>()).extension(), "." + row.outcome);
        EXPECT_EQ(shot["byteLength"], png.size());
    }
    // Six of the sixteen rows succeed. The three png rows store equal bytes under the same
    // extension, as do the two jpg rows, so names made from content and type alone would give
    // fewer than 6 files.
    EXPECT_EQ(files_in(screenshots()), 6u);

    // Only a successful screenshot with a text data URL is stored.
    json not_stored = screenshot("data:image/png;base64," + payload);
    not_stored["success"] = false;
    EXPECT_FALSE(tool_success_response(json(1), not_stored)["result"].contains("capturedBrowserScreenshot"));
    json other_command = screenshot("data:image/png;base64," + payload);
    other_command["command"] = "click";
    EXPECT_FALSE(tool_success_response(json(1), other_command)["result"].contains("capturedBrowserScreenshot"));
    EXPECT_EQ(files_in(screenshots()), 6u);
    // A result with no boolean "success" counts as successful.
    json unsure = screenshot("data:image/png;base64," + payload);
    unsure["success"] = "yes";
    EXPECT_EQ(tool_success_response(json(1), unsure)["result"]["success"], true);
    EXPECT_EQ(files_in(screenshots()), 7u);
}

TEST_F(BrowserToolReply, CapturedMarkdownOfAnExtract) {
    struct Row {
        std::string label;
        json result;
        json expected; // null: no item
    };
    // Markdown, url and title are trimmed, and an item needs both markdown and a url; a blank
    // title only loses its own key. Where collect has a markdown entry, it takes the place of the
    // page's, so the number 5 there gives no item instead of falling back to "# Page".
    const std::vector<Row> rows = {
        {"markdown, url and title",
         {{"markdown", " # Page \n"}, {"url", " https://a.example/ "}, {"title", " A page "}},
         {{"markdown", "# Page"}, {"url", "https://a.example/"}, {"title", "A page"}}},
        {"a title of spaces is left out",
         {{"markdown", "# Page"}, {"url", "https://a.example/"}, {"title", "   "}},
         {{"markdown", "# Page"}, {"url", "https://a.example/"}}},
        {"an empty url", {{"markdown", "# Page"}, {"url", ""}}, nullptr},
        {"no url", {{"markdown", "# Page"}}, nullptr},
        {"blank markdown", {{"markdown", "  \n"}, {"url", "https://a.example/"}}, nullptr},
        {"a collected list wins",
         {{"markdown", "# Page"}, {"collect", {{"markdown", "- row 1\n- row 2"}}}, {"url", "https://a.example/"}},
         {{"markdown", "- row 1\n- row 2"}, {"url", "https://a.example/"}}},
        {"a collected list that is no text blocks the page's",
         {{"markdown", "# Page"}, {"collect", {{"markdown", 5}}}, {"url", "https://a.example/"}},
         nullptr},
        {"a failed extract", {{"success", false}, {"markdown", "# Page"}, {"url", "https://a.example/"}}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        json result = row.result;
        result["command"] = "extract";
        const json response = tool_success_response(json(2), result)["result"];
        if (row.expected.is_null()) EXPECT_FALSE(response.contains("capturedBrowserMarkdown")) << response.dump();
        else EXPECT_EQ(response["capturedBrowserMarkdown"], row.expected);
    }
    // A failed extract wrote no page file; every other one did.
    EXPECT_EQ(files_in(cache() / "tovalo" / "browser-pages"), rows.size() - 1);
}

TEST_F(BrowserToolReply, ConcurrentCallsWriteTheirOwnFiles) {
    const auto png = tovalo::testing::images::png({});
    const json result = screenshot("data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(png)));
    std::vector<std::future<json>> calls;
    // std::launch::async gives each call its own thread; with the default policy a call could wait
    // for get() and run alone. The index is captured by value because the loop changes it. The
    // result is shared by reference, and the futures, declared after it, are destroyed first and
    // wait for their calls.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&result, i] { return tool_success_response(json(i), result); }));
    std::set<std::string> paths;
    // get() rethrows what a call threw. The set drops equal paths, so two calls that chose one
    // name would leave fewer than 8.
    for (auto& call : calls) paths.insert(call.get()["result"]["capturedBrowserScreenshot"]["path"].get<std::string>());
    EXPECT_EQ(paths.size(), 8u);
    EXPECT_EQ(files_in(screenshots()), 8u);
}

TEST_F(BrowserToolReply, WithoutACacheFolderTheFilesGoToThePrivateTempFolder) {
    const fs::path temp = platform::fs::per_user_temp_root() / "temp";
    const auto dir = browser_cache_dir_in(std::nullopt, kScreenshotsFolder);
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(*dir, temp / "tovalo" / "browser-screenshots");
    // Checked before any write: after the lookup alone, temp must already exist with access for
    // its owner only.
    EXPECT_EQ(mode_of(temp), 0700u);
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(write_private_cache_file(*dir / "a.png", bytes));
    EXPECT_EQ(mode_of(*dir / "a.png"), 0600u);
    EXPECT_EQ(mode_of(*dir), 0700u);
    // An existing name is never overwritten.
    auto again = write_private_cache_file(*dir / "a.png", bytes);
    // Equal bytes make no difference: a taken name fails, so callers need a new name for each
    // file.
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().to_string().find("File exists"), std::string::npos) << again.error().to_string();

    // The cache folder of the environment otherwise: XDG_CACHE_HOME when absolute, else ~/.cache.
    EXPECT_EQ(user_cache_home(), cache());
    {
        tovalo::testing::ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(user_cache_home(), home() / ".cache");
    }
}

TEST_F(BrowserToolReply, AFolderThatIsNotOursIsRefused) {
    const auto png = tovalo::testing::images::png({});
    const json shot = screenshot("data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(png)));
    const json page = {{"success", true}, {"command", "inspect"}, {"url", "https://a.example/"}};

    // A link in place of "tovalo", under the cache folder and under the private temp folder.
    fs::create_directories(cache());
    // The link target is a real folder, so a write that followed the link could succeed. That it
    // is still empty afterwards shows that nothing went through.
    fs::create_directories(root() / "decoy");
    fs::create_directory_symlink(root() / "decoy", cache() / "tovalo");
    EXPECT_EQ(text_of(tool_success_response(json(1), shot)),
              "User browser screenshot failed: failed to write screenshot file: File system error: " +
                  (cache() / "tovalo").string() + ": not a directory");
    EXPECT_EQ(text_of(tool_success_response(json(1), page)),
              "User browser page file failed: failed to write page file: File system error: " +
                  (cache() / "tovalo").string() + ": not a directory");
    EXPECT_TRUE(fs::is_empty(root() / "decoy"));

    const fs::path temp = platform::fs::per_user_temp_root() / "temp";
    const auto dir = browser_cache_dir_in(std::nullopt, kPagesFolder);
    ASSERT_TRUE(dir);
    // The folder was looked up before this link is placed, so the refusal has to come from the
    // write itself. This call throws unless temp exists and temp/tovalo does not, so the lookup
    // must not create the latter.
    fs::create_directory_symlink(root() / "decoy", temp / "tovalo");
    const std::uint8_t bytes[] = {1};
    auto linked = write_private_cache_file(*dir / "page-1.md", bytes);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().to_string(), "File system error: " + (temp / "tovalo").string() + ": not a directory");

    // A subfolder that is a link is refused as well.
    fs::remove(cache() / "tovalo");
    // Removing the link left the decoy in place, as remove does not follow links. A real app
    // folder now stands here, so only the last folder of the path is a link.
    fs::create_directories(cache() / "tovalo");
    fs::create_directory_symlink(root() / "decoy", screenshots());
    EXPECT_EQ(text_of(tool_success_response(json(1), shot)),
              "User browser screenshot failed: failed to write screenshot file: File system error: " +
                  screenshots().string() + ": not a directory");
    EXPECT_TRUE(fs::is_empty(root() / "decoy"));
}

TEST_F(BrowserToolReply, AnotherUsersFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const std::uint8_t bytes[] = {1};
    for (const auto& base : {std::optional<fs::path>(cache()), std::optional<fs::path>()}) {
        const auto dir = browser_cache_dir_in(base, kScreenshotsFolder);
        ASSERT_TRUE(dir);
        SCOPED_TRACE(dir->string());
        const fs::path app_folder = dir->parent_path();
        fs::create_directories(app_folder);
        ASSERT_EQ(::chown(app_folder.c_str(), 4242, 4242), 0);
        auto refused = write_private_cache_file(*dir / "a.png", bytes);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "File system error: " + app_folder.string() + ": owned by another user");
        // The owner of the parent is checked before the subfolder is created, so a refusal leaves
        // nothing new inside a foreign folder.
        EXPECT_FALSE(fs::exists(*dir));

        // Ours, with another user's subfolder in it.
        ASSERT_EQ(::chown(app_folder.c_str(), ::geteuid(), ::getegid()), 0);
        // The parent passes now, so the error below must name the subfolder: each level is checked
        // on its own.
        fs::create_directories(*dir);
        ASSERT_EQ(::chown(dir->c_str(), 4242, 4242), 0);
        refused = write_private_cache_file(*dir / "a.png", bytes);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "File system error: " + dir->string() + ": owned by another user");
        EXPECT_FALSE(fs::exists(*dir / "a.png"));
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser
