// The wording of generic tool rows: labels, subject phrases, humanised tool
// and server names, URL hosts, web search previews and the title and summary
// of a row.
#include "chat/presentation/activity/detail/generic_tools/generic_tools.hpp"
#include "chat/presentation/activity/detail/generic_tools/words.hpp"
#include "chat/presentation/support/timeline_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::activity::detail::generic_tools {
namespace {

using contracts::ChatTimelineActivityKind;
using contracts::ChatToolCategory;
using contracts::ChatToolSubject;
using models::blocks::ChatPresentationTextStyle;
using testing::presentation::tool;
using Style = ChatPresentationTextStyle;

// The project root comes first and the home directory second. Paths under the first are shown
// relative to it, and paths under the second start with "~".
const content::files::path_resolver::DisplayPathRoots kRoots{"/work/proj", "/home/tester"};

// Labels are looked up by number and need not be unique: 15 and 17 both read "Task".
TEST(GenericToolWords, ActionLabels) {
    const std::vector<std::pair<std::uint8_t, std::string_view>> cases{
        {0, "Run command"},   {1, "Read"},          {14, "Plan mode"},       {15, "Task"},
        {17, "Task"},         {18, "Tasks"},        {34, "Read resource directory"},
        {47, "Claude Design"}, {53, "View image"},  {59, "Send guidance"},   {60, "Tool"}};
    // The cast is needed because a std::uint8_t streams as a character, which would make the
    // failure message unreadable.
    for (const auto& [kind, label] : cases) EXPECT_EQ(words::action_label(kind), label) << int(kind);
}

TEST(GenericToolWords, RowSummaryPhrases) {
    using S = ChatToolSubject;
    const std::vector<std::pair<S, std::string>> cases{
        {S{S::SearchQuery{"q"}}, "Search \"q\""},
        {S{S::FilePattern{"*.rs"}}, "Find files \"*.rs\""},
        {S{S::Fetch{"https://user:pw@www.example.com:8080/a?b", std::nullopt}}, "Fetch example.com"},
        {S{S::Fetch{"ftp://example.com/file", std::nullopt}}, "ftp://example.com/file"},
        {S{S::Action{"navigate_to"}}, "Navigate to"},
        {S{S::Action{"already words"}}, "already words"},
        {S{S::Actions{"navigate_to", "https://h.test/x", 2}}, "Navigate to h.test and 2 more actions"},
        {S{S::Actions{"click", std::nullopt, 1}}, "Click and 1 more action"},
        {S{S::Actions{"click", "not a url", 0}}, "Click"},
        {S{S::OpenPage{"Docs"}}, "Open page: Docs"},
        {S{S::FindText{"x", "y"}}, "Find \"x\" in y"},
        {S{S::FindText{"x", std::nullopt}}, "Find \"x\""},
        {S{S::FindIn{"src"}}, "Find in src"},
    };
    for (const auto& [subject, phrase] : cases) {
        // A subject speaks even when the entry has its own summary.
        EXPECT_EQ(words::row_summary("fallback", tool("t").subject(subject).value()), phrase);
    }
    // Without a subject the entry's own summary wins. Kind 14 has a fixed sentence that fills in
    // only when there is no summary, and kind 13 has none, so the result is empty.
    EXPECT_EQ(words::row_summary("fallback", tool("t").action(14).value()), "fallback");
    EXPECT_EQ(words::row_summary(std::nullopt, tool("t").action(14).value()), "Claude plans before it changes files");
    EXPECT_EQ(words::row_summary(std::nullopt, tool("t").action(13).value()), std::nullopt);
    EXPECT_EQ(words::row_summary(std::nullopt, std::nullopt), std::nullopt);
}

TEST(GenericToolWords, UrlHosts) {
    using Pair = std::pair<std::string, std::string>;
    const std::vector<std::pair<std::string, std::optional<Pair>>> cases{
        {"https://a@b@www.www.site.test:443/p#f", Pair{"www.site.test", "/p#f"}},
        {"http://host.test", Pair{"host.test", ""}},
        {"http://host.test?q=1", Pair{"host.test", "?q=1"}},
        {"HTTPS://host.test/", std::nullopt},
        {"https://:80/x", std::nullopt},
        {"https://www./x", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(words::url_host_and_path(url), expected) << url;
}

TEST(GenericToolWords, HumanisedNames) {
    // Upper-casing is done by Unicode rules and may lengthen the text: "ß" becomes "SS". The
    // hyphen turns into a space.
    EXPECT_EQ(words::humanized_action("ßtraße-neu"), "SStraße neu");
    EXPECT_EQ(words::humanized_action(""), "");
    // A tool label capitalises its first word only, and known short forms such as API, REPL and JS
    // are put in capitals. A run of separators counts as one, so "my--js_tool" has three words,
    // and a name made of separators alone gives an empty label. "getURL" has capitals inside and
    // stays as written.
    const std::vector<std::pair<std::string_view, std::string_view>> tool_labels{
        {"create_issue", "Create issue"}, {"repl_run", "REPL run"},    {"getURL", "getURL"},
        {"search_api", "Search API"},     {"__-_", ""},               {"my--js_tool", "My JS tool"},
        {"élan_vital", "Élan vital"}};
    for (const auto& [part, label] : tool_labels) EXPECT_EQ(humanized_tool_label(part), label) << part;
    // A server label capitalises each word, except small words such as "for" and "the" further in.
    // As the first word they do get a capital, as in "The MCP UI" and "And Then".
    const std::vector<std::pair<std::string_view, std::string_view>> server_labels{
        {"notes_for_the_project", "Notes for the Project"}, {"shared-files", "Shared Files"},
        {"the_mcp_ui", "The MCP UI"},                        {"and_then", "And Then"}};
    for (const auto& [part, label] : server_labels) EXPECT_EQ(server_label(part), label) << part;
}

TEST(GenericToolWords, WebSearchPreviewKeepsThreeBoundedLines) {
    // This line is 200 characters long, over the limit of 180. Its double blank sits right where
    // the cut falls, so the test also shows that no blank is left before the ellipsis.
    const std::string long_line = std::string(179, 'a') + "  " + std::string(19, 'b');
    // The blank first line is skipped and does not end the preview. Lines are trimmed, stray
    // carriage returns included, and "four" and "five" fall away because three lines are already
    // taken.
    const std::string text = "\n  one\r\n\r two \n" + long_line + "\nfour\nfive\n\nnext paragraph";
    // The 179 letters and the ellipsis make 180 characters. The limit is not in bytes, as the
    // ellipsis alone takes three in UTF-8.
    EXPECT_EQ(web_search_inline_preview(text), "one\ntwo\n" + std::string(179, 'a') + "…");
    // A blank line after some text ends the preview, even when fewer than three lines were found.
    EXPECT_EQ(web_search_inline_preview("only\n\nsecond"), "only");
    // A line of exactly 180 characters is kept whole.
    EXPECT_EQ(web_search_inline_preview(std::string(180, 'c')), std::string(180, 'c'));
    EXPECT_EQ(web_search_inline_preview("  \n "), std::nullopt);
    EXPECT_EQ(web_search_inline_preview(std::nullopt), std::nullopt);
}

// Fills in the shared roots and takes a row for a tool call unless told otherwise. The name is
// passed apart from the tool, so a test can give the row and its tool different names.
GenericToolPresentation present(std::string_view name, const std::optional<std::string>& summary,
                                const std::optional<contracts::ChatTimelineTool>& t,
                                std::optional<ChatTimelineActivityKind> kind = ChatTimelineActivityKind::ToolCall) {
    return generic_tool_presentation(name, kind, summary, t, kRoots);
}

TEST(GenericToolPresentation, TitlesAndServerLabels) {
    struct Case {
        std::string_view name;
        std::optional<std::string> summary;
        GenericToolPresentation expected;
    };
    // Each expected value is title, summary and style. Without a usable summary the tool label is
    // the title and the server label stands second. A summary takes over the title, and with no
    // server the tool label moves to second place. A tool part without letters reads "Tool", and a
    // bare call id does not count as a summary. In the last case the server label "Srv" would
    // repeat the title "SRV" apart from its case, so it is left out.
    const std::vector<Case> cases{
        {"mcp__tracker__create_issue", std::nullopt, {"Create issue", "Tracker", Style::Plaintext}},
        {"docs.search_api", std::nullopt, {"Search API", "Docs", Style::Plaintext}},
        // Without a second "__" the last "." splits the name.
        {"mcp__srv.list_all", std::nullopt, {"List all", "Srv", Style::Plaintext}},
        {"mcp_notes_for_the_project.save", std::nullopt, {"Save", "Notes for the Project", Style::Plaintext}},
        {"x.__--", std::nullopt, {"Tool", "X", Style::Plaintext}},
        {"lookup", std::nullopt, {"Lookup", std::nullopt, Style::Plaintext}},
        {"lookup", "\"Found \\\"it\\\"\"", {"Found \"it\"", "Lookup", Style::Plaintext}},
        {"lookup", "call_ABC123", {"Lookup", std::nullopt, Style::Plaintext}},
        {"srv.lookup", "SRV", {"SRV", std::nullopt, Style::Plaintext}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(present(c.name, c.summary, tool(std::string(c.name)).value()), c.expected) << c.name;
    }
}

TEST(GenericToolPresentation, FilesFoldersAndFetches) {
    using S = ChatToolSubject;
    // The title joins the label of action 1 with the file name. The folder goes into the summary,
    // relative to the project root and with a closing slash.
    EXPECT_EQ(present("Read", std::nullopt, tool("Read").action(1).file("/work/proj/src/main.rs").value()),
              (GenericToolPresentation{"Read main.rs", "src/", Style::Path}));
    // A file directly in the project has no folder to show.
    EXPECT_EQ(present("Read", std::nullopt, tool("Read").action(1).file("/work/proj/a.rs").value()),
              (GenericToolPresentation{"Read a.rs", std::nullopt, Style::Path}));
    // The home directory is shortened to "~" and the two closing slashes become one.
    EXPECT_EQ(present("Grep", "pattern", tool("Grep").action(6).search_directory("/home/tester/notes//").value()),
              (GenericToolPresentation{"pattern", "~/notes/", Style::Path}));
    // The project root itself is no news to the reader, so no folder is shown. The style stays
    // Path all the same.
    EXPECT_EQ(present("Grep", "pattern", tool("Grep").action(6).search_directory("/work/proj").value()),
              (GenericToolPresentation{"pattern", std::nullopt, Style::Path}));
    // A subject text pushes out both the entry's summary and the folder: "needle" stands second,
    // "pattern" and "a/" are not shown, and the style is Plaintext.
    EXPECT_EQ(present("Grep", "pattern", tool("Grep").subject_text("needle").file("/work/proj/a/b.rs").value()),
              (GenericToolPresentation{"Grep b.rs", "needle", Style::Plaintext}));

    // Builds a web fetch from its URL and its own text, so that the cases below differ only in
    // what the summary has to choose from.
    const auto fetch = [](std::string url, std::optional<std::string> detail) {
        return tool("WebFetch").action(8).subject(S{S::Fetch{std::move(url), std::move(detail)}}).value();
    };
    // The path with its query wins over the fetch's own text, so "prompt" is not shown.
    EXPECT_EQ(present("WebFetch", "Fetch a.test", fetch("https://a.test/docs?x=1", "prompt")),
              (GenericToolPresentation{"Fetch a.test", "/docs?x=1", Style::Path}));
    // A lone "/" says nothing; the fetch's own text stands in.
    EXPECT_EQ(present("WebFetch", "Fetch a.test", fetch("https://a.test/", "what to read")),
              (GenericToolPresentation{"Fetch a.test", "what to read", Style::Plaintext}));
    // With neither a telling path nor a text of its own, the row falls back to "Web fetch".
    EXPECT_EQ(present("WebFetch", "Fetch a.test", fetch("https://a.test/", std::nullopt)),
              (GenericToolPresentation{"Fetch a.test", "Web fetch", Style::Plaintext}));
    // The part after the host is 221 characters long. It is cut to 219 and an ellipsis, 220 in
    // all, and the blank before "q" is not kept.
    const auto long_rest = present("WebFetch", "s", fetch("https://a.test/" + std::string(218, 'p') + " q", std::nullopt));
    EXPECT_EQ(long_rest.summary, "/" + std::string(218, 'p') + "…");
}

TEST(GenericToolPresentation, LabelOnlyCallsAndPastedAttachments) {
    // A Category2 call shows its label only: both the summary and the server label are dropped.
    EXPECT_EQ(present("mcp__s__todo", "summary", tool("mcp__s__todo").category(ChatToolCategory::Category2).value()),
              (GenericToolPresentation{"Todo", std::nullopt, Style::Plaintext}));
    // The same tool's output keeps its summary.
    EXPECT_EQ(present("mcp__s__todo", "summary", tool("mcp__s__todo").category(ChatToolCategory::Category1).value(),
                      ChatTimelineActivityKind::ToolOutput),
              (GenericToolPresentation{"summary", "S", Style::Plaintext}));
    // For a pasted attachment the words "Pasted image" replace the file name, and the folder is
    // not shown, so the temporary path does not reach the reader.
    EXPECT_EQ(present("Read", std::nullopt,
                      tool("Read").action(1).file("/tmp/p.png").attachment(contracts::ChatTimelineAttachmentKind::Image).value()),
              (GenericToolPresentation{"Read Pasted image", std::nullopt, Style::Plaintext}));
    // No file is needed for this wording. The title begins with "View", although the label of
    // action 53 is "View image".
    EXPECT_EQ(present("View", std::nullopt,
                      tool("View").action(53).attachment(contracts::ChatTimelineAttachmentKind::File).value()),
              (GenericToolPresentation{"View Pasted file", std::nullopt, Style::Plaintext}));
}

TEST(GenericToolPresentation, UnnamedToolsReadAsTool) {
    // A named tool leaves the title to the row's name, which is only trimmed.
    EXPECT_EQ(activity_row_title(" Task started ", ChatTimelineActivityKind::ToolCall, tool("x").value()), "Task started");
    // For a tool marked as unnamed the kind picks the title, and an Event keeps its name. The last
    // case shows that a tool whose name was simply not set does not count as unnamed.
    EXPECT_EQ(activity_row_title("n", ChatTimelineActivityKind::ToolCall, tool().unnamed().value()), "Tool");
    EXPECT_EQ(activity_row_title("n", ChatTimelineActivityKind::ToolOutput, tool().unnamed().value()), "Tool result");
    EXPECT_EQ(activity_row_title("n", ChatTimelineActivityKind::Event, tool().unnamed().value()), "n");
    EXPECT_EQ(activity_row_title("n", ChatTimelineActivityKind::ToolCall, tool().value()), "n");
}

} // namespace
} // namespace tovalo::chat::presentation::activity::detail::generic_tools
