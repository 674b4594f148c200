/*
 * Checks which timeline entries become rows, how paths are found in their text, and what a user
 * message shows once attachment paths are cut from its end. Tool output is hidden when it only
 * acknowledges, separates or repeats something, and a path in the summary saves it. The decision
 * on a whole entry gives the same answer for a bare "OK", but command output or a patch keeps the
 * row. Path extraction takes the normaliser as an argument, so one scan can return paths with or
 * without line numbers.
 */
#include "chat/presentation/activity/filtering/path_extraction.hpp"
#include "chat/presentation/activity/filtering/tool_call_visibility.hpp"
#include "chat/presentation/activity/filtering/tool_output_suppression.hpp"
#include "chat/presentation/activity/filtering/user_attachment_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::activity::filtering {
namespace {

using contracts::ChatTimelineActivity;
using contracts::ChatTimelineActivityKind;
using contracts::ChatTimelineTool;
using contracts::ChatToolCategory;
using contracts::ChatToolOutputStatus;

// Leaves the tool unset, so that the text and the summary alone decide until a test adds more.
ChatTimelineActivity output(std::optional<std::string> text, std::optional<std::string> summary = std::nullopt) {
    ChatTimelineActivity activity;
    activity.activity_kind = ChatTimelineActivityKind::ToolOutput;
    activity.output_text = std::move(text);
    activity.summary_text = std::move(summary);
    return activity;
}

// The status defaults to Success because an Error or Declined status can keep a row that would
// otherwise be hidden.
ChatTimelineTool tool_named(std::string name, ChatToolOutputStatus status = ChatToolOutputStatus::Success) {
    ChatTimelineTool tool;
    tool.tool_name = std::move(name);
    tool.output_status = status;
    return tool;
}

// The whole text must be an acknowledgement. Case and runs of blanks do not count, so "  COMMAND
// queued " is hidden, while "done." and "ok ok" stay. A separator needs at least three dashes on
// each line that is not blank, so "---" followed by "--" is shown. Empty and blank texts are
// hidden as well.
TEST(ToolOutputSuppression, ShortAcknowledgementsAndSeparatorsAreHidden) {
    struct Case {
        std::string text;
        bool hidden;
    } cases[] = {
        {"OK", true},
        {"done", true},
        {"Sent", true},
        {"Plan updated", true},
        {"  COMMAND   queued ", true},
        {"input received", true},
        {"sending input output", true},
        {"done.", false},
        {"ok ok", false},
        {"completed", true},
        {"complete", true},
        {"\"ok\"", true},  // a JSON string literal is unescaped first
        {"Command submitted and queued!!!!", false},       // 32 bytes, not the pattern
        {"This output is longer than 33 bytes", false},
        {"---", true},
        {"-----", true},
        {"---\\n-----", true},  // written-out line feeds are unescaped first
        {"---\n-----", true},   // a block of dash lines
        {"\n---\r\n\n  ----  \n", true},
        {"--- -----", false},    // one line with a gap is no line of dashes
        {"---\n--", false},
        {"---\n- -", false},
        {"--", false},
        {"", true},
        {"   ", true},
        {"Something useful happened", false},
        {"ok see src/lib.rs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(should_suppress_tool_output_activity(output(c.text)), c.hidden) << c.text;
}

TEST(ToolOutputSuppression, SummaryReadToolsAndPatchJson) {
    // An echoed call id without output.
    EXPECT_TRUE(should_suppress_tool_output_activity(output(std::nullopt, "call_abc123")));
    // More words after the call id, together with a text, keep the row.
    EXPECT_FALSE(should_suppress_tool_output_activity(output("x", "call_abc123 and more")));
    // A summary naming a path keeps the row before any content check.
    EXPECT_FALSE(should_suppress_tool_output_activity(output("ok", "Updated (src/main.rs).")));
    // The patch JSON that file change rows show already.
    EXPECT_TRUE(should_suppress_tool_output_activity(
        output(R"({"changes":[{"path":"a.rs","diff":"@@ -1 +1 @@"}]})")));
    // The diff must be a string. With a number the object is not the known patch shape and is
    // shown as text.
    EXPECT_FALSE(should_suppress_tool_output_activity(output(R"({"changes":[{"path":"a.rs","diff":3}]})")));
    EXPECT_FALSE(should_suppress_tool_output_activity(output(R"({"changes":[]} and more text here to be long)")));
    // Too deep to be JSON: shown as text, not walked.
    EXPECT_FALSE(should_suppress_tool_output_activity(output(std::string(100000, '[') + "x")));

    // Output of a read tool is hidden while its text names no path. Once the text mentions
    // src/lib.rs below, the row stays.
    auto read = output("file contents without any name at all");
    read.tool = tool_named("Read");
    EXPECT_TRUE(should_suppress_tool_output_activity(read));
    read.output_text = "contents of src/lib.rs follow";
    EXPECT_FALSE(should_suppress_tool_output_activity(read));
    read.output_text = "file contents without any name at all";
    read.tool = tool_named("readme_tool");  // no word boundary after "read"
    EXPECT_FALSE(should_suppress_tool_output_activity(read));
    // An Error status keeps the row visible although the text names no path.
    read.tool = tool_named("open_file", ChatToolOutputStatus::Error);
    EXPECT_FALSE(should_suppress_tool_output_activity(read));
    // The tool is removed so that nothing but the summary marks this entry as a read.
    read.tool.reset();
    read.summary_text = "Reading the configuration";
    EXPECT_TRUE(should_suppress_tool_output_activity(read));

    auto sourced = output("ok");
    sourced.tool = tool_named("Read");
    // A source path on the tool keeps the row, even for a text that would be hidden as an
    // acknowledgement.
    sourced.tool->source_path = "/p/a.rs";
    EXPECT_FALSE(should_suppress_tool_output_activity(sourced));

    // Only tool output can be suppressed. The same "ok" on a tool call stays, and a missing entry
    // is not suppressed either.
    auto call = output("ok");
    call.activity_kind = ChatTimelineActivityKind::ToolCall;
    EXPECT_FALSE(should_suppress_tool_output_activity(call));
    EXPECT_FALSE(should_suppress_tool_output_activity(std::nullopt));
}

TEST(ToolOutputSuppression, ExchangeDecidesOnItsOwn) {
    auto activity = output("ok");
    activity.tool = tool_named("fetch");
    // Creates an exchange with neither arguments nor a result. From here on the exchange decides,
    // and the text "ok" stays in place throughout to show that.
    activity.tool->exchange.emplace();
    EXPECT_TRUE(should_suppress_tool_output_activity(activity));  // nothing exchanged
    // A path in the summary keeps the row even though nothing was exchanged.
    activity.summary_text = "wrote docs/a.md";
    EXPECT_FALSE(should_suppress_tool_output_activity(activity));
    // The summary has to go first, or its path would keep the row in all the checks that follow.
    activity.summary_text.reset();
    // As plain text "done" would be hidden, but as the result of an exchange it is kept.
    activity.tool->exchange->result = std::string("done");
    EXPECT_FALSE(should_suppress_tool_output_activity(activity));
    // A result that was not saved still counts as something to show.
    activity.tool->exchange->result = contracts::ChatToolResultNotSaved{};
    EXPECT_FALSE(should_suppress_tool_output_activity(activity));
    // Puts the result back to none, so the arguments alone have to keep the row.
    activity.tool->exchange->result = std::monostate{};
    activity.tool->exchange->arguments = "{}";
    EXPECT_FALSE(should_suppress_tool_output_activity(activity));
    // With arguments and result both gone, the Declined status is the one thing left that keeps
    // the row.
    activity.tool->exchange->arguments.reset();
    activity.tool->output_status = ChatToolOutputStatus::Declined;
    EXPECT_FALSE(should_suppress_tool_output_activity(activity));
}

TEST(ActivityVisibility, WhichEntriesBecomeRows) {
    // A block without an entry is kept, since there is nothing to judge it by.
    EXPECT_TRUE(should_keep_activity_block(std::nullopt));
    EXPECT_FALSE(should_keep_activity_block(output("OK")));

    // The same "OK" that was just dropped is kept once the entry has command output, even an empty
    // one. The patch below works the same way.
    auto with_output = output("OK");
    with_output.command_output.emplace();
    EXPECT_TRUE(should_keep_activity_block(with_output));
    auto with_patch = output("---");
    with_patch.patch.emplace();
    EXPECT_TRUE(should_keep_activity_block(with_patch));

    // One entry is changed step by step from here, so each check builds on the values set before
    // it.
    ChatTimelineActivity call;
    call.activity_kind = ChatTimelineActivityKind::ToolCall;
    EXPECT_TRUE(should_keep_activity_block(call));  // no tool
    call.tool.emplace();
    // An Edit call gets no row, even with a usable summary.
    call.tool->category = ChatToolCategory::Edit;
    call.summary_text = "Edit src/a.rs";
    EXPECT_FALSE(should_keep_activity_block(call));
    call.tool->category = ChatToolCategory::Category2;
    EXPECT_TRUE(should_keep_activity_block(call));
    // A blank summary counts as none, which drops the Category2 call. The Command call below is
    // kept with this same blank summary.
    call.summary_text = " \n\t ";
    EXPECT_FALSE(should_keep_activity_block(call));
    call.tool->category = ChatToolCategory::Command;
    EXPECT_TRUE(should_keep_activity_block(call));

    ChatTimelineActivity reasoning;
    reasoning.activity_kind = ChatTimelineActivityKind::Reasoning;
    EXPECT_TRUE(should_keep_activity_block(reasoning));
}

TEST(ActivityText, NormalisedAndSeparators) {
    // Runs of white space become one blank, and the no-break space counts as white space. A text
    // of nothing else, such as the ideographic space below, gives no value instead of an empty
    // string.
    EXPECT_EQ(normalize_activity_text(" a \u00A0 b\n\tc "), "a b c");
    EXPECT_EQ(normalize_activity_text("\u3000"), std::nullopt);
    EXPECT_EQ(normalize_activity_text(std::nullopt), std::nullopt);
    // An empty text is no separator here, although the suppression test hides it: that happens by
    // a different rule.
    EXPECT_FALSE(is_separator_only_text(""));
    EXPECT_FALSE(is_separator_only_text("---\n--"));
    EXPECT_FALSE(is_separator_only_text("--- x"));
    EXPECT_TRUE(is_separator_only_text("\n---\r\n----"));
}

TEST(PathExtraction, CandidatesAndUniquePaths) {
    // Punctuation and quotes around a token are peeled off, but a closing bracket stays when its
    // opening one is inside the path: "src/f(x)." loses only the dot. A token made of punctuation
    // alone ends up empty.
    struct Case {
        const char* token;
        const char* cleaned;
    } cleaned[] = {
        {"(src/main.rs).", "src/main.rs"},
        {"`src/a.rs`,", "src/a.rs"},
        {"src/fn(x).rs.", "src/fn(x).rs"},
        {"[a.rs]!?", "a.rs"},
        {"\"src/a.rs\".", "src/a.rs"},
        {"src/f(x).", "src/f(x)"},
        {"()", ""},
        {"...", ""},
    };
    for (const auto& c : cleaned) EXPECT_EQ(clean_path_candidate(c.token), c.cleaned) << c.token;

    // An empty string means that the token is no path. A URL is refused even if it ends like a
    // file, and so is a plain word such as "notes".
    EXPECT_EQ(normalize_path_candidate("https://x.dev/a.rs"), "");
    // The leading "./" and the line number are dropped, so mentions of different lines give the
    // same path.
    EXPECT_EQ(normalize_path_candidate("./src/a.rs:12"), "src/a.rs");
    EXPECT_EQ(normalize_path_candidate("notes"), "");
    // This variant keeps the line number. It also peels off the brackets and turns the backslash
    // into a slash.
    EXPECT_EQ(normalize_path_location_candidate("(src\\a.rs:12)"), "src/a.rs:12");
    EXPECT_EQ(normalize_path_location_candidate("hello"), "");

    // src/main.rs appears twice, once in brackets and once as a link target, and is listed once,
    // at its first place. The no-break space separates docs/x.md from README, which counts as a
    // path without slash or ending.
    EXPECT_EQ(extract_unique_paths("See (src/main.rs). Also [the file](src/main.rs) and https://a.dev/b.rs "
                                   "docs/x.md\u00A0README",
                                   normalize_path_candidate),
              (std::vector<std::string>{"src/main.rs", "docs/x.md", "README"}));
    // An empty link target adds nothing. The target that is never closed ends at the blank, so it
    // does not swallow the link after it.
    EXPECT_EQ(extract_unique_paths("[x]() [y](lib/a.rs [z](b.rs)", normalize_path_candidate),
              (std::vector<std::string>{"lib/a.rs", "b.rs"}));
    // Duplicates are compared after normalising. With the line numbers kept, the two mentions stay
    // apart.
    EXPECT_EQ(extract_unique_paths("a.rs:3 a.rs:4", normalize_path_location_candidate),
              (std::vector<std::string>{"a.rs:3", "a.rs:4"}));
}

TEST(UserAttachmentText, TrailingAttachmentPathLinesGo) {
    contracts::ChatTimelineAttachment shot;
    shot.path = "/home/u/Pictures/shot.png";
    contracts::ChatTimelineAttachment relative;
    relative.path = "docs/plan.pdf";
    // One path is absolute and one relative, because lines in the text are matched against both
    // forms.
    const std::vector<contracts::ChatTimelineAttachment> attachments{shot, relative};
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Please look at this.\n/home/u/Pictures/shot.png", "Please look at this."},
        {"Please look.\r\n\"/home/u/Pictures/shot.png\"\r\n", "Please look."},
        {"Please look.\n.\\docs\\plan.pdf\n\n", "Please look."},
        {"Please look.\n./docs/plan.pdf\nC:\\other.png\n/elsewhere.png", "Please look."},
        {"/home/u/Pictures/shot.png", "/home/u/Pictures/shot.png"},
        {"\n/home/u/Pictures/shot.png\n\n", "/home/u/Pictures/shot.png"},
        {"Keep this\nand this", "Keep this\nand this"},
        {"  \n \n", ""},
        {"Mention /home/u/Pictures/shot.png inline", "Mention /home/u/Pictures/shot.png inline"},
    };
    // Lines are taken off from the end, and quotes, backslashes and a leading "./" do not prevent
    // a match. Other absolute paths at the end go too, such as C:\other.png. A message that
    // consists of a path alone keeps it, so the user's text does not vanish, and a path inside a
    // sentence is left alone.
    for (const auto& c : cases) EXPECT_EQ(clean_user_display_text(c.text, attachments), c.shown) << c.text;
    // Without attachments the path line stays and only the final line feed is trimmed.
    EXPECT_EQ(clean_user_display_text("Look\n/home/u/a.png\n", {}), "Look\n/home/u/a.png");
    // Blanks, the backtick and the quotes go first, and backslashes become slashes. That leaves
    // "././a/b", from which both leading "./" are removed.
    EXPECT_EQ(normalize_path_token(" `'./.\\a\\b'` "), "a/b");
}

} // namespace
} // namespace tovalo::chat::presentation::activity::filtering
