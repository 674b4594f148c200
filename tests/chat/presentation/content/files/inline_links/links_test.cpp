/*
 * Runs Markdown through the link rewriter and compares whole output strings, so a shifted or lost
 * byte anywhere fails. The fixture writes real files and builds a resolver for them, because a
 * path becomes a link when it exists on disk and at most code text when it does not. The later
 * tests take the helpers behind the rewrite one at a time: building the href, matching a label to
 * its destination, and proposing code for a path that is absent.
 */
#include "chat/presentation/content/files/inline_links/href.hpp"
#include "chat/presentation/content/files/inline_links/links.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tovalo::chat::presentation::content::files::inline_links {
namespace {

using path_resolver::ParsedPathLocation;
using path_resolver::WorkspacePathResolver;

// The slash is percent-encoded because the path travels as a query value. Cases append further
// parameters to this text, such as &line=10.
constexpr const char* kMainHref = "zel-file://open?path=src%2Fmain.rs";

// A workspace holding src/main.rs, src/a b.rs and the folder src.
class WorkspaceLinks : public ::testing::Test {
protected:
    WorkspaceLinks() {
        // The folder must come first: an ofstream does not create missing parents and would fail
        // silently.
        std::filesystem::create_directories(dir_.path() / "src");
        std::ofstream(dir_.path() / "src" / "main.rs") << "fn main() {}\n";
        std::ofstream(dir_.path() / "src" / "a b.rs") << "\n";
        // Passing nullopt gives the resolver no home directory. The factory can refuse, so each
        // fixture test asserts resolver_ before using it.
        resolver_ = WorkspacePathResolver::from_project_directory(dir_.path().string(), std::nullopt);
    }
    std::string rewrite(std::string_view text) const { return rewrite_markdown_text_with_workspace_links(text, resolver_); }

    // Declared before resolver_, so the directory object is destroyed after the resolver built on
    // it.
    testing::TempDir dir_;
    std::optional<WorkspacePathResolver> resolver_;
};

TEST_F(WorkspaceLinks, RewritesCodeSpansAndLinks) {
    ASSERT_TRUE(resolver_);
    const std::string main = kMainHref;
    struct Case {
        std::string input;
        std::string expected;
    };
    // An existing target keeps its link if the label is its path or base name, ignoring case;
    // otherwise the path replaces the label as code. So [main.rs](./src/main.rs) stays a link by
    // base name, while [src/main.rs](./src/main.rs) becomes code, since the leading ./ makes label
    // and destination differ. A folder needs its trailing slash: `src/` links and `src` stays a
    // word.
    const Case cases[] = {
        {"See `src/main.rs:10` now.", "See [src/main.rs:10](" + main + "&line=10) now."},
        {"Folder `src/` here", "Folder [src/](zel-dir://open?path=src) here"},
        {"Bare `src` stays", "Bare `src` stays"},
        {"Missing `src/nope.rs` stays", "Missing `src/nope.rs` stays"},
        {"``src/main.rs``", "[src/main.rs](" + main + ")"},
        {"[main.rs](src/main.rs#L5C2)", "[main.rs](" + main + "&line=5&column=2)"},
        {"[SRC/MAIN.RS](src/main.rs)", "[SRC/MAIN.RS](" + main + ")"},
        {"[main.rs](./src/main.rs)", "[main.rs](" + main + ")"},
        {"[`main.rs`](src/main.rs)", "[main.rs](" + main + ")"},
        {"[src/main.rs](./src/main.rs)", "`src/main.rs`"},
        {"[the entry point](src/main.rs)", "`src/main.rs`"},
        {"[new](src/new_module.rs:3)", "`src/new_module.rs:3`"},
        {"[a b.rs](<src/a b.rs>)", "[a b.rs](zel-file://open?path=src%2Fa+b.rs)"},
        {"[x](src/a\\_b.rs)", "`src/a_b.rs`"},
        // Labels go in as they are, without Markdown escaping.
        {"[*main*.rs](src/main.rs)", "[main.rs](" + main + ")"},
        {"[the [main] file](src/main.rs)", "`src/main.rs`"},
        {"[readme](README)", "`README`"},
        {"`` `x` `src/main.rs` ``", "`` `x` `src/main.rs` ``"},
        // A link inside an image's text is still a link.
        {"![alt [main.rs](src/main.rs)](img.png)", "![alt [main.rs](" + main + ")](img.png)"},
        // Reference links. A link across lines gets a start position the
        // input does not hold there, and is left as written.
        {"Open [the\nentry](src/main.rs) now", "Open [the\nentry](src/main.rs) now"},
        {"Use [main.rs][m].\n\n[m]: src/main.rs\n", "Use [main.rs](" + main + ").\n\n[m]: src/main.rs\n"},
        {"Use [main.rs].\n\n[main.rs]: src/main.rs\n", "Use [main.rs](" + main + ").\n\n[main.rs]: src/main.rs\n"},
        // Lists and block quotes.
        {"- one `src/main.rs`\n- two [main.rs](src/main.rs)\n",
         "- one [src/main.rs](" + main + ")\n- two [main.rs](" + main + ")\n"},
        {"> quoted `src/main.rs:2`\n> and [x](src/main.rs)\n",
         "> quoted [src/main.rs:2](" + main + "&line=2)\n> and `src/main.rs`\n"},
        {"1. a\n   > `src/`\n", "1. a\n   > [src/](zel-dir://open?path=src)\n"},
        {"Line one\r\nsee `src/main.rs`\r\n", "Line one\r\nsee [src/main.rs](" + main + ")\r\n"},
        {"é ü `src/main.rs` ✓", "é ü [src/main.rs](" + main + ") ✓"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite(c.input), c.expected) << c.input;
}

TEST_F(WorkspaceLinks, LeavesOtherMarkdownAlone) {
    ASSERT_TRUE(resolver_);
    // Each entry has its own reason to stay: a web address, a path leaving the workspace, a blank
    // label, a code block, raw HTML, or a code span already inside an image or link. The last one
    // shows that a link to a folder without a slash is not touched either.
    const std::string unchanged[] = {
        "[docs](https://example.com/src/main.rs)",
        "[site](http://example.com)",
        "<https://example.com/src/main.rs>",
        "[out](../outside.rs)",
        "[](src/main.rs)",
        "[ ](src/main.rs)",
        "```\n`src/main.rs`\n[x](src/main.rs)\n```\n",
        "    `src/main.rs` in an indented block\n",
        "![`src/main.rs`](src/main.rs)",
        "[see `src/main.rs` here](https://example.com)",
        "`not a path` and plain src/main.rs text",
        "<a href=\"src/main.rs\">`raw`</a>",
        "[dir](src)",
    };
    for (const auto& text : unchanged) EXPECT_EQ(rewrite(text), text) << text;

    const std::string odd = "x `src/main.rs` [y](src/main.rs) \x01\xff";
    // Without a resolver the text comes back byte for byte, even where it is not valid UTF-8.
    EXPECT_EQ(rewrite_markdown_text_with_workspace_links(odd, std::nullopt), odd);
}

TEST_F(WorkspaceLinks, LazyContinuationLinesNeverGetAMisplacedReplacement) {
    ASSERT_TRUE(resolver_);
    // The parser's positions for lazy lines are off: the output is either the
    // input or the span rewritten in place, never text spliced elsewhere.
    const std::string main = kMainHref;
    const std::pair<std::string, std::string> cases[] = {
        {"> quote\nlazy `src/main.rs` line\n", "> quote\nlazy [src/main.rs](" + main + ") line\n"},
        {"- item\nlazy [x](src/main.rs)\n", "- item\nlazy `src/main.rs`\n"},
        {"> > deep\n> lazy `src/main.rs`\n", "> > deep\n> lazy [src/main.rs](" + main + ")\n"},
        {"- a\n\n  - b\n  lazy `src/main.rs:4`\n", "- a\n\n  - b\n  lazy [src/main.rs:4](" + main + "&line=4)\n"},
    };
    for (const auto& [input, rewritten] : cases) {
        const std::string out = rewrite(input);
        // Either result is accepted, so this pins where a replacement may land and not whether one
        // happens.
        EXPECT_TRUE(out == input || out == rewritten) << out;
    }
}

TEST(WorkspaceLinkHref, QueryForm) {
    struct Case {
        std::pair<std::string, bool> resolved;
        ParsedPathLocation location;
        const char* expected;
    };
    // A folder drops its whole location, so 3, 4, 5 and 6 vanish. A file writes the parts it has,
    // even a column without a line. Encoding follows form rules: a space becomes +, ü becomes its
    // two bytes %C3%BC and ~ becomes %7E, while * . - _ pass unchanged.
    const Case cases[] = {
        {{"src", true}, {"src", 3, 4, 5, 6}, "zel-dir://open?path=src"},
        {{"src/main.rs", false}, {"src/main.rs", 1, 2, 3, 4},
         "zel-file://open?path=src%2Fmain.rs&line=1&column=2&endLine=3&endColumn=4"},
        {{"a", false}, {"a", std::nullopt, 7, std::nullopt, std::nullopt}, "zel-file://open?path=a&column=7"},
        {{"dir x/ü*~.-_", false}, {}, "zel-file://open?path=dir+x%2F%C3%BC*%7E.-_"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_exact_link_href(c.resolved, c.location), c.expected);
}

TEST(WorkspaceLinkLabels, LabelMatchesPathOrBaseName) {
    struct Case {
        const char* label;
        const char* destination;
        bool expected;
    };
    // The label loses its blanks and backticks, the destination its line suffix, and case and
    // slash direction do not count.
    const Case cases[] = {
        {"main.rs", "src/main.rs", true},   {" `SRC/Main.rs` ", "src/main.rs:4", true},
        {"main.rs", "src\\main.rs", true},  {"src/main.rs", "./src/main.rs", false},
        {"  ", "src/main.rs", false},       {"entry", "src/main.rs", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(markdown_label_identifies_link_destination(c.label, c.destination), c.expected) << c.label;
    }
}

TEST_F(WorkspaceLinks, ProposedCodeForPathsThatNeedNotExist) {
    ASSERT_TRUE(resolver_);
    const std::string root = dir_.path().string();
    struct Case {
        std::string destination;
        std::optional<std::string> expected;
    };
    // The result is relative to the root with the location in colon form, so #L3 comes out as :3.
    // A name needs a plausible extension or a well-known name such as Makefile, which is why
    // src/folder gives nothing. Absolute paths pass if they lie under the root.
    const Case cases[] = {
        {"src/new.rs:3:9", "src/new.rs:3:9"},
        {"src/new.rs#L3", "src/new.rs:3"},
        {"\"./src\\win.rs\"", "src/win.rs"},
        {root + "/lib/x.py", "lib/x.py"},
        {"Makefile", "Makefile"},
        {"/etc/passwd.txt", std::nullopt},
        {"../outside.rs", std::nullopt},
        {"https://example.com/a.rs", std::nullopt},
        {"example.com", std::nullopt},
        {"a => b.rs", std::nullopt},
        {"(note.md)", std::nullopt},
        {"src/folder", std::nullopt},
        {"file.toolongextension", std::nullopt},
        {"``", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proposed_workspace_file_code(c.destination, *resolver_), c.expected) << c.destination;
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::inline_links
