// Which folder a previewed document may read, and which of its paths pass.
#include "commands/filesystem/html_preview/document.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::commands::filesystem::html_preview::document {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of files in a temp folder and checks two decisions of HtmlDocument: which
// folder becomes the root when an entry is opened, and which paths resolve_resource then turns
// into files. Opening takes the entry, the project folder and the home folder, so home is passed
// in as a value and no environment variable is set. The root follows from all three, and later
// reads are judged against it and the entry. This helper makes parent folders first, because an
// ofstream does not, and tests that need more files write them before opening the document.
void write_file(const fs::path& p, std::string_view content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A home folder holding a site: /home/user/site/docs/index.html and friends.
class HtmlDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Results are compared with these paths as they stand, so the base must have no links left
        // in it.
        home = fs::canonical(tmp.path()) / "home" / "user";
        site = home / "site";
        // The dotted names feed the hidden-name rules and docs/sub/index.html the folder case.
        // c.css sits right under the site so that docs/../c.css would name a real file.
        for (const char* rel : {"docs/index.html", "docs/img/a.png", "docs/.env", "assets/site.css", ".git/config",
                                "assets/.cache/x", "docs/sub/index.html", "c.css"})
            write_file(site / rel);
        // A folder without an index.html, for the case where a folder path has nothing to serve.
        fs::create_directories(site / "empty");
    }

    HtmlDocument open_site() {
        auto doc = HtmlDocument::open(site / "docs" / "index.html", site.string(), home);
        // The text after << is evaluated on failure alone, so error() is not called on a document
        // that opened.
        EXPECT_TRUE(doc) << doc.error().to_string();
        return *doc;
    }

    testing::TempDir tmp;
    fs::path home, site;
};

TEST_F(HtmlDocumentTest, RootFollowsTheProjectUnlessItHoldsTheHomeFolder) {
    auto in_project = open_site();
    // The entry lies in the project and the project does not hold the home folder, so the project
    // is the root and the entry path is written relative to it.
    EXPECT_EQ(in_project.root(), site);
    EXPECT_FALSE(in_project.isolated());
    EXPECT_EQ(in_project.entry_path(), "docs/index.html");

    // The project is the home folder itself: the entry's folder bounds the reads.
    auto project_home = HtmlDocument::open(site / "docs" / "index.html", home.string(), home);
    ASSERT_TRUE(project_home);
    EXPECT_EQ(project_home->root(), site / "docs");
    EXPECT_FALSE(project_home->isolated());
    EXPECT_EQ(project_home->entry_path(), "index.html");

    // A project that does not hold the entry, or does not exist, is ignored.
    for (std::string project : {(home / "elsewhere").string(), std::string("relative/dir"), std::string()}) {
        // The result is docs, the entry's own folder, in all three cases: an absolute path beside
        // the site, a relative path and an empty one.
        auto other = HtmlDocument::open(site / "docs" / "index.html", project, home);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->root(), site / "docs") << project;
    }

    // "Inside" is by components: site2 is not inside site.
    write_file(home / "site2" / "p.html");
    // As plain text, home/site is a prefix of home/site2/p.html, so a text comparison would
    // wrongly take the project as the root here.
    auto sibling = HtmlDocument::open(home / "site2" / "p.html", site.string(), home);
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->root(), home / "site2");
}

TEST_F(HtmlDocumentTest, AnEntryInTheHomeFolderIsIsolated) {
    write_file(home / "page.html");
    write_file(home / "pic.png");
    // Both projects lead to the same root: site does not hold the entry, and home is the home
    // folder, so the entry's own folder is used, which is home again. Isolation then narrows the
    // reads: the entry itself resolves, the picture next to it does not.
    for (auto project : {site, home}) {
        auto doc = HtmlDocument::open(home / "page.html", project.string(), home);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->root(), home);
        EXPECT_TRUE(doc->isolated());
        EXPECT_EQ(doc->resolve_resource("page.html"), home / "page.html");
        auto neighbour = doc->resolve_resource("pic.png");
        ASSERT_FALSE(neighbour);
        EXPECT_EQ(neighbour.error().to_string(), "Security error: The document cannot read this file");
    }
    // Without a known home folder the same document is not isolated.
    auto no_home = HtmlDocument::open(home / "page.html", site.string(), std::nullopt);
    ASSERT_TRUE(no_home);
    EXPECT_FALSE(no_home->isolated());
}

TEST_F(HtmlDocumentTest, OnlyHtmlFilesOpen) {
    write_file(site / "notes.HTM");
    write_file(site / "notes.txt");
    write_file(site / ".html");
    auto upper = HtmlDocument::open(site / "notes.HTM", site.string(), home);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->entry_path(), "notes.HTM");
    // notes.txt has another extension, empty is a folder, and .html has nothing before its dot,
    // which std::filesystem treats as a name without an extension. All three get the same message.
    for (auto bad : {site / "notes.txt", site / "empty", site / ".html"}) {
        auto refused = HtmlDocument::open(bad, site.string(), home);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().to_string(), "Validation error: Select an HTML document.") << bad;
    }
    // A missing file with a fitting name reports the file system's error, not the request to
    // select an HTML document.
    auto missing = HtmlDocument::open(site / "missing.html", site.string(), home);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "File system error: Cannot open HTML document resource: No such file or directory");
}

TEST_F(HtmlDocumentTest, ALinkedEntryIsJudgedByItsTarget) {
    // The link lies outside both the home folder and the project, but its target is in the site.
    // Judged by the path as given, the entry would not belong to the project.
    fs::create_directory_symlink(site / "docs", tmp.path() / "link");
    auto doc = HtmlDocument::open(tmp.path() / "link" / "index.html", site.string(), home);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root(), site);
    EXPECT_EQ(doc->entry(), site / "docs" / "index.html");
}

// The cases fall into groups: paths that are tidied or completed with index.html, hidden names,
// paths refused for their form, and names that are not found. docs/../c.css is refused for its ..
// part although it would end inside the root.
TEST_F(HtmlDocumentTest, HiddenNamesOffTheEntrysChainAreNotShared) {
    auto doc = open_site();
    struct Case {
        std::string_view path;
        std::optional<std::string_view> served; // relative to the site; none: refused
        std::string_view error = {};
    };
    // The length 17 covers the 15 characters of docs/index.html, the NUL and the x; without it the
    // view would stop at the NUL. The empty path stands for the root folder, which has no
    // index.html here and so is not found.
    const Case cases[] = {
        {"docs/img/a.png", "docs/img/a.png"},
        {"assets/site.css", "assets/site.css"},
        {"./docs/img/a.png", "docs/img/a.png"},
        {"docs//img/a.png", "docs/img/a.png"},
        {"docs/sub", "docs/sub/index.html"},
        {"docs", "docs/index.html"},
        {"docs/.env", std::nullopt, "Security error: The document cannot read this file"},
        {".git/config", std::nullopt, "Security error: The document cannot read this file"},
        {"assets/.cache/x", std::nullopt, "Security error: The document cannot read this file"},
        {std::string_view("docs/index.html\0x", 17), std::nullopt,
         "Security error: Resource is outside the document folder"},
        {"a:b", std::nullopt, "Security error: Resource is outside the document folder"},
        {"docs\\index.html", std::nullopt, "Security error: Resource is outside the document folder"},
        {"../c.css", std::nullopt, "Security error: Resource is outside the document folder"},
        {"docs/../c.css", std::nullopt, "Security error: Resource is outside the document folder"},
        {"/etc/hosts", std::nullopt, "Security error: Resource is outside the document folder"},
        {"empty", std::nullopt, "File system error: Cannot open HTML document resource: No such file or directory"},
        {"", std::nullopt, "File system error: Cannot open HTML document resource: No such file or directory"},
        {"nothing.css", std::nullopt,
         "File system error: Cannot open HTML document resource: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto resolved = doc.resolve_resource(c.path);
        if (c.served) {
            ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().to_string();
            EXPECT_EQ(*resolved, site / *c.served) << c.path;
        } else {
            ASSERT_FALSE(resolved) << c.path;
            EXPECT_EQ(resolved.error().to_string(), c.error) << c.path;
        }
    }
}

TEST_F(HtmlDocumentTest, HiddenFoldersOnTheEntrysChainAreShared) {
    write_file(site / ".site/docs/index.html");
    write_file(site / ".site/docs/style.css");
    write_file(site / ".site/assets/x.css");
    write_file(site / ".site/.private/y.css");
    // .site is hidden but is a parent of the entry, so names below it pass, even in assets, which
    // is not on the entry's chain. .private is judged for itself: it is hidden and no parent of
    // the entry.
    auto doc = HtmlDocument::open(site / ".site/docs/index.html", site.string(), home);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->resolve_resource(".site/docs/style.css"));
    EXPECT_TRUE(doc->resolve_resource(".site/assets/x.css"));
    EXPECT_FALSE(doc->resolve_resource(".site/.private/y.css"));
}

TEST_F(HtmlDocumentTest, LinksOutOfTheRootAreRefused) {
    write_file(tmp.path() / "outside.css");
    fs::create_symlink(tmp.path() / "outside.css", site / "docs" / "out.css");
    // Links are followed before the check, so this one resolves to its target, assets/site.css,
    // and not to its own path in docs. The link above fails because its target is outside the
    // site.
    fs::create_symlink(site / "assets" / "site.css", site / "docs" / "in.css");
    auto doc = open_site();
    auto out = doc.resolve_resource("docs/out.css");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Security error: Resource is outside the document folder");
    EXPECT_EQ(doc.resolve_resource("docs/in.css"), site / "assets" / "site.css");
}

// The rule looks at the text of the last path component and ignores case; the paths need not
// exist. In dir.html/page the extension belongs to the folder and does not count.
TEST(IsHtmlFile, ExtensionRule) {
    EXPECT_TRUE(is_html_file("/a/Index.HTML"));
    EXPECT_TRUE(is_html_file("page.htm"));
    EXPECT_TRUE(is_html_file("a.b.html"));
    EXPECT_FALSE(is_html_file(".html"));
    EXPECT_FALSE(is_html_file("html"));
    EXPECT_FALSE(is_html_file("page.html.txt"));
    EXPECT_FALSE(is_html_file("dir.html/page"));
    EXPECT_FALSE(is_html_file("page.xhtml"));
}

} // namespace
} // namespace tovalo::commands::filesystem::html_preview::document
