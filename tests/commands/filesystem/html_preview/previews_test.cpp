// The preview registry, the remote reader's resource reads, the MIME rule and
// the request records.
#include "commands/filesystem/html_preview/previews.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::commands::filesystem::html_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens, reads and closes previews directly, without the dispatcher, and checks the MIME rule and
// the request readers on their own. An opened preview is kept in a process-wide registry under its
// id; later reads find the document by that id, and closing frees the id for another document.
// Because the registry outlives a single test, SetUp resets it first and then writes the site that
// the previews show. The published theme is shared state as well: for viewer reads, a preview
// keeps what was published when it was opened.
constexpr std::string_view kPreviewTestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Binary mode keeps the bytes as given, which matters for the page with a broken byte. Parent
// folders are made first because ofstream does not create them.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Goes through the reader instead of filling the struct by hand, so the theme is built from JSON
// as a published one is.
theme::DocumentTheme sample_theme() {
    json palette = json::object();
    for (auto key : theme::kDocumentPaletteKeys) palette[std::string(key)] = "#123456";
    auto theme = theme::read_document_theme(json{{"activeMode", "light"}, {"light", palette}, {"dark", palette}});
    EXPECT_TRUE(theme);
    return *theme;
}

class PreviewRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_html_previews_for_tests();
        root = fs::canonical(tmp.path());
        site = root / "home" / "site";
        write_file(site / "docs" / "index.html", "<html><head></head><body>x</body></html>");
        write_file(site / "docs" / "other.html", "<head></head>");
        write_file(site / "img" / "logo.png", "png");
        // The byte 0xFF never occurs in valid UTF-8. The < after it also ends the hex escape,
        // which would otherwise take in further hex digits.
        write_file(site / "bad.html", std::string("<head>\xff</head>"));
    }

    // Runs the opening to its end on the global runtime. The outer value tells whether it finished
    // within the guard's time, the inner Result whether the preview was opened. An empty project
    // is replaced by site, so a test cannot send an empty project through this helper.
    Result<HtmlPreviewDescriptor> open(std::string id, std::string path, std::string project = {}) {
        if (project.empty()) project = site.string();
        auto done = platform::async::block_on(platform::async::Runtime::global(),
                                              open_html_preview({std::move(id), std::move(path), project}),
                                              tovalo::testing::kHangGuard);
        EXPECT_TRUE(done);
        return std::move(*done);
    }

    testing::TempDir tmp;
    fs::path root, site;
    // HOME is the parent of site, so site does not hold the home folder and can serve as the root.
    testing::ScopedEnv home{"HOME", (tmp.path() / "home").c_str()};
};

TEST_F(PreviewRegistryTest, IdsAreAnsweredInCanonicalForm) {
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // Four spellings of one UUID: upper case, without hyphens, in braces and as a URN. Each round
    // ends by closing the canonical id, so the next one opens it anew.
    for (std::string given : {upper, std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + upper + "}",
                              "urn:uuid:" + std::string(kPreviewTestId)}) {
        auto opened = open(given, "docs/index.html");
        ASSERT_TRUE(opened) << given << ": " << opened.error().to_string();
        EXPECT_EQ(opened->preview_id, kPreviewTestId);
        EXPECT_EQ(opened->entry_path, "docs/index.html");
        EXPECT_EQ(opened->root_path, site.string());
        // Text is compared here, not parsed JSON, which fixes the order of the keys too. Doubled
        // braces are how fmt writes a single one.
        EXPECT_EQ(to_json_text(*opened),
                  fmt::format(R"({{"previewId":"{}","entryPath":"docs/index.html","rootPath":"{}"}})", kPreviewTestId,
                              site.string()));
        // Close takes the exact text: the form given at opening removes nothing.
        close_html_preview(given);
        EXPECT_TRUE(open_preview(kPreviewTestId));
        close_html_preview(kPreviewTestId);
        EXPECT_FALSE(open_preview(kPreviewTestId));
    }
}

TEST_F(PreviewRegistryTest, ABadIdIsRefusedBeforeThePathIsLookedAt) {
    // The path does not exist either, so getting the identity message shows which check comes
    // first.
    auto refused = open("preview-1", "does/not/exist.html");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Invalid HTML preview identity");
    // The explicit length, 15 characters plus the NUL and the x, carries the NUL into the string;
    // built from the bare literal it would end at index.html.
    auto nul = open(std::string(kPreviewTestId), std::string("docs/index.html\0x", 17));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "Validation error: Path must not contain NUL characters");
}

TEST_F(PreviewRegistryTest, OneIdHoldsOneDocument) {
    const std::string id = "2b1d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";
    auto first = open(id, "docs/index.html");
    ASSERT_TRUE(first);
    // The same file again, by another spelling: the same preview.
    auto again = open(id, (site / "docs" / ".." / "docs" / "index.html").string());
    ASSERT_TRUE(again);
    // The absolute path with its .. part resolves to the file already shown, so the id is not in
    // conflict and both descriptors are equal.
    EXPECT_EQ(*first, *again);
    auto other = open(id, "docs/other.html");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "Validation error: HTML preview identity is already in use");
    // The refused opening must leave the first document in place under the id.
    EXPECT_EQ(resolve_resource(id, "docs/index.html"), site / "docs" / "index.html");
    // Ids are independent: another id may show the same file.
    EXPECT_TRUE(open("3c2d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11", "docs/index.html"));

    close_html_preview(id);
    auto closed = read_viewer_resource(id, "docs/index.html");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "Validation error: HTML preview is closed. Open the document again.");
    close_html_preview(id); // nothing left: nothing happens
    // With the id free again, the document that was refused above can be opened under it.
    EXPECT_TRUE(open(id, "docs/other.html"));
}

// The theme is taken once, at opening; the remote reader gets both palettes.
TEST_F(PreviewRegistryTest, ResourceReadsUseTheThemeTakenAtOpening) {
    const std::string before = "4d3d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";
    ASSERT_TRUE(open(before, "docs/index.html"));
    theme::publish_document_theme(sample_theme());
    // Opened before the theme was published, this preview has none to insert. Its content stays
    // empty even though a theme exists by the time of the read.
    auto unthemed = read_viewer_resource(before, "docs/index.html");
    ASSERT_TRUE(unthemed);
    EXPECT_FALSE(unthemed->content);
    EXPECT_EQ(unthemed->mime_type, "text/html");

    const std::string after = "5e4d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";
    ASSERT_TRUE(open(after, "docs/index.html"));
    auto themed = read_viewer_resource(after, "docs/index.html");
    ASSERT_TRUE(themed);
    // The tests for a value are fatal because the next line dereferences content.
    ASSERT_TRUE(themed->content);
    const std::string text(themed->content->begin(), themed->content->end());
    EXPECT_NE(text.find("<style id=\"tvo-theme\">:root{--tvo-paper:#123456;"), std::string::npos) << text;
    EXPECT_NE(text.find("@media (prefers-color-scheme: dark)"), std::string::npos);

    // A page that is not valid UTF-8 comes back byte for byte: it has a head, but no style is
    // inserted.
    auto bad = read_viewer_resource(after, "bad.html");
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->content);
    EXPECT_EQ(std::string(bad->content->begin(), bad->content->end()), "<head>\xff</head>");

    // For an image the answer holds the path and a type but no content; .png gets the general
    // binary type.
    auto logo = read_viewer_resource(after, "img/logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->path, site / "img" / "logo.png");
    EXPECT_EQ(logo->mime_type, "application/octet-stream");
    EXPECT_FALSE(logo->content);
}

TEST(ResourceMimeType, ByLowerCasedExtension) {
    // The extension is lower-cased before it is matched, so Index.HTML and site.CSS are found.
    // .JPG and .woff2 fall back to application/octet-stream, and so does /srv/site.v2/README,
    // whose dot belongs to a folder and not to the file name.
    const std::pair<const char*, const char*> cases[] = {
        {"Index.HTML", "text/html"},       {"page.htm", "text/html"},
        {"theme.less", "text/css"},        {"a.sass", "text/css"},
        {"a.styl", "text/css"},            {"site.CSS", "text/css"},
        {"d.csv", "text/csv"},             {"f.ico", "image/vnd.microsoft.icon"},
        {"m.mjs", "text/javascript"},      {"a.js", "text/javascript"},
        {"d.json", "application/json"},    {"data.jsonld", "application/ld+json"},
        {"v.mp4", "video/mp4"},            {"r.rtf", "application/rtf"},
        {"i.svg", "image/svg+xml"},        {"t.txt", "text/plain"},
        {"README", "application/octet-stream"}, {"photo.JPG", "application/octet-stream"},
        {"/srv/site.v2/README", "application/octet-stream"}, {"f.woff2", "application/octet-stream"},
    };
    for (auto [path, mime] : cases) EXPECT_EQ(resource_mime_type(path), mime) << path;
}

TEST(PreviewRequests, ExactRecordsInObjectOrArrayForm) {
    namespace pj = platform::json;
    // The object form goes by field names. The array form below goes by position: previewId, path,
    // then projectDirectory here or offset in the resource request.
    auto open_req = pj::read_text(R"({"previewId":"a","path":"b","projectDirectory":"c"})", read_open_html_preview_request);
    ASSERT_TRUE(open_req);
    EXPECT_EQ(open_req->project_directory, "c");
    auto array = pj::read_text(R"(["a","b","c"])", read_open_html_preview_request);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->path, "b");
    auto resource = pj::read_text(R"(["a","b",7])", read_html_preview_resource_request);
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->offset, 7u);
    EXPECT_TRUE(pj::read_text(R"({"previewId":"a"})", read_close_html_preview_request));

    // The records are raw text because a parsed json object could not hold previewId twice. The
    // array form needs exactly three elements: two and four are both refused.
    const std::pair<const char*, const char*> refused_open[] = {
        {R"({"previewId":"a","path":"b"})", "missing field `projectDirectory`"},
        {R"({"previewId":"a","previewId":"a","path":"b","projectDirectory":"c"})", "duplicate field `previewId`"},
        {R"({"previewId":"a","path":"b","projectDirectory":"c","x":1})", "unknown field `x`"},
        {R"(["a","b"])", "invalid length 2"},
        {R"(["a","b","c","d"])", "invalid length 4"},
        {R"({"previewId":1,"path":"b","projectDirectory":"c"})", "invalid type: integer `1`, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct OpenHtmlPreviewRequest"},
    };
    for (auto [text, error] : refused_open) {
        auto r = pj::read_text(text, read_open_html_preview_request);
        ASSERT_FALSE(r) << text;
        // Compares just the start, so detail() may go on with more text after the expected words.
        EXPECT_TRUE(r.error().detail().starts_with(error)) << text << ": " << r.error().detail();
    }
    auto close_type = pj::read_text("5", read_close_html_preview_request);
    ASSERT_FALSE(close_type);
    EXPECT_NE(close_type.error().detail().find("struct CloseHtmlPreviewRequest"), std::string::npos);
    // The offset must be present and a whole number of zero or more: -1, 1.5 and a missing offset
    // are refused, as is null in place of the record.
    for (const char* text : {R"({"previewId":"a","path":"b","offset":-1})", R"({"previewId":"a","path":"b","offset":1.5})",
                             R"({"previewId":"a","path":"b"})", "null"}) {
        EXPECT_FALSE(pj::read_text(text, read_html_preview_resource_request)) << text;
    }
    // An array without elements is refused as well, and the message names the expected record.
    auto resource_type = pj::read_text("[]", read_html_preview_resource_request);
    ASSERT_FALSE(resource_type);
    EXPECT_NE(resource_type.error().detail().find("struct HtmlPreviewResourceRequest"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::filesystem::html_preview
