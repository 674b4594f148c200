// The detail pane of an activity row: content, format, title and bounds.
#include "chat/presentation/activity/detail/detail_view.hpp"
#include "chat/presentation/activity/live_plan/live_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::activity::detail::detail_view {
namespace {

using contracts::ChatTimelineTool;
using models::blocks::ChatPresentationDetailFormat;
using Format = ChatPresentationDetailFormat;
using Kind = DetailSourceKind;

// The inputs of one detail view, with the defaults of an ordinary entry.
struct Entry {
    // Tests set these members with designated initialisers, which C++ accepts only in declaration
    // order. Moving a member, for example kind above text, would stop the tests from compiling.
    std::string title = "Read file";
    std::optional<std::string> summary{};
    std::optional<std::string> text{};
    std::optional<bool> plain_text{};
    std::optional<contracts::ChatLivePlan> live_plan{};
    std::optional<Kind> kind{};
    std::optional<contracts::CapturedBrowserMarkdown> capture{};
    std::optional<ChatTimelineTool> tool{};

    // Hands the members over in the parameter order of the function under test. The view comes
    // back by value, so it can be called on a temporary Entry.
    std::optional<models::blocks::ChatPresentationDetailView> view() const {
        return build_activity_detail_view_with_browser_markdown(title, summary, text, plain_text, live_plan, kind,
                                                                capture, tool);
    }
};

// Sets the name and nothing else, so the status and the URL keep their defaults until a test fills
// them in.
ChatTimelineTool named_tool(std::string name) {
    ChatTimelineTool tool;
    tool.tool_name = std::move(name);
    return tool;
}

// The name holds the ChatToolUnnamed alternative instead of a string. The status is a parameter
// because it picks the title of an unnamed tool's output.
ChatTimelineTool unnamed_tool(contracts::ChatToolOutputStatus status) {
    ChatTimelineTool tool;
    tool.tool_name = contracts::ChatToolUnnamed{};
    tool.output_status = status;
    return tool;
}

TEST(ActivityDetailView, JsonToolOutputIsPrettyPlainText) {
    const auto view = Entry{.text = R"( {"b": [1, 2.5], "a": "x"} )", .kind = Kind::ToolOutput, .tool = named_tool("read")}.view();
    ASSERT_TRUE(view);
    // Keys come out sorted, a before b, although the input has b first. The blanks around the
    // object are gone and each level is indented by two spaces.
    EXPECT_EQ(view->content, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
    EXPECT_EQ(view->format, Format::Plaintext);
    EXPECT_EQ(view->title, "Read file");
    // Pretty-printed output carries no hint, whereas the arguments of a tool call get "json" in a
    // later test.
    EXPECT_EQ(view->language_hint, std::nullopt);
}

TEST(ActivityDetailView, ToolOutputEnvelopesAreDecodedAndBounded) {
    // The envelope is unpacked into a line for the exit code, a blank line and the stdout text
    // without its final line feed.
    const auto decoded = Entry{.text = R"({"stdout": "hi\n", "exit_code": 1})", .kind = Kind::ToolOutput}.view();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->content, "Process exited with code 1\n\nhi");

    // A container that decodes to nothing gives no detail, not an empty one,
    // even with a usable summary.
    Entry empty{.summary = "https://a.test", .text = R"({"stdout": "", "exit_code": 0})", .kind = Kind::ToolOutput};
    // A fetch tool with a URL is what makes a summary usable in the next test. Giving both here
    // shows that the emptied container ends the search before the summary is looked at.
    empty.tool = named_tool("fetch");
    empty.tool->url = "https://a.test";
    EXPECT_EQ(empty.view(), std::nullopt);

    // The marker counts towards the limit. It is 16 characters with its line feed, so 11984
    // characters of the text are left and the total is exactly 12000.
    const auto long_view = Entry{.text = std::string(13000, 'x'), .kind = Kind::ToolOutput}.view();
    ASSERT_TRUE(long_view);
    EXPECT_EQ(long_view->content.size(), 12000u);
    EXPECT_TRUE(long_view->content.ends_with("x\n... (truncated)"));
    // The limit is inclusive: 12000 characters pass through without a marker.
    const auto fits = Entry{.text = std::string(12000, 'y'), .kind = Kind::ToolOutput}.view();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->content, std::string(12000, 'y'));
}

TEST(ActivityDetailView, SummaryOnlyForFetchesAndBrowserCaptures) {
    // A blank tool output falls to the generic rule, where an ordinary tool's summary is not used.
    EXPECT_EQ((Entry{.summary = "3 files", .text = "  ", .kind = Kind::ToolOutput, .tool = named_tool("ls")}.view()),
              std::nullopt);
    // There is no text at all here. The summary becomes the content because the row is a tool
    // output whose tool has a URL, and that URL is passed on as web_url.
    Entry fetch{.summary = "Fetched page", .kind = Kind::ToolOutput, .tool = named_tool("fetch")};
    fetch.tool->url = "https://a.test/";
    const auto fetched = fetch.view();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->content, "Fetched page");
    EXPECT_EQ(fetched->web_url, "https://a.test/");

    const contracts::CapturedBrowserMarkdown capture{"# Page", "https://b.test/", std::nullopt, 5};
    // The capture alone lets the summary through, even on an event without a tool. The content
    // stays the summary, and the captured page travels beside it in its own member.
    const auto captured = Entry{.summary = "Captured", .kind = Kind::Event, .capture = capture}.view();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->content, "Captured");
    EXPECT_EQ(captured->captured_browser_markdown, capture);
    EXPECT_EQ(captured->web_url, std::nullopt);  // no tool URL

    // A URL only counts on tool rows.
    Entry event{.summary = "s", .kind = Kind::Event, .tool = named_tool("fetch")};
    event.tool->url = "https://a.test/";
    EXPECT_EQ(event.view(), std::nullopt);
}

TEST(ActivityDetailView, FormatsByPlainTextFlagAndKind) {
    struct Case {
        std::optional<bool> plain_text{};
        std::optional<Kind> kind{};
        Format format;
    };
    // A flag that is set beats the kind: true makes Reasoning plain and false makes an Event
    // Markdown. Without a flag, Reasoning is Markdown, and an Event or a missing kind is plain.
    const Case cases[] = {
        {std::nullopt, Kind::Reasoning, Format::Markdown}, {std::nullopt, Kind::Event, Format::Plaintext},
        {std::nullopt, std::nullopt, Format::Plaintext},   {true, Kind::Reasoning, Format::Plaintext},
        {false, Kind::Event, Format::Markdown},
    };
    for (const auto& c : cases) {
        // The text is a JSON string literal with blanks around it. Its quotes go and the
        // written-out \n becomes a real line feed.
        const auto view = Entry{.text = "  \"Thinking\\nhard\"  ", .plain_text = c.plain_text, .kind = c.kind}.view();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->content, "Thinking\nhard");  // unescaped and trimmed
        EXPECT_EQ(view->format, c.format);
    }
    EXPECT_EQ((Entry{.text = " \n ", .kind = Kind::Reasoning}.view()), std::nullopt);
}

TEST(ActivityDetailView, UnnamedToolsGetGenericTitles) {
    using contracts::ChatToolOutputStatus;
    struct Case {
        Kind kind;
        ChatToolOutputStatus status;
        const char* title;
    };
    // The status matters for ToolOutput only: a ToolCall with Error still reads "Tool call". An
    // Event keeps the title of the entry, even though its tool has no name.
    const Case cases[] = {
        {Kind::ToolOutput, ChatToolOutputStatus::Success, "Tool result"},
        {Kind::ToolOutput, ChatToolOutputStatus::Error, "Tool error"},
        {Kind::ToolOutput, ChatToolOutputStatus::Declined, "Tool declined"},
        {Kind::ToolCall, ChatToolOutputStatus::Error, "Tool call"},
        {Kind::Event, ChatToolOutputStatus::Error, "Read file"},
    };
    for (const auto& c : cases) {
        const auto view = Entry{.text = "out", .kind = c.kind, .tool = unnamed_tool(c.status)}.view();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->title, c.title);
    }
}

TEST(ActivityDetailView, ToolCallsShowTheirCommandOrArguments) {
    // The command is an argument list that wraps a script in bash -lc. The wrapper is dropped, the
    // script alone is shown, and the format becomes Shell.
    const auto command = Entry{.text = R"({"cmd": ["bash", "-lc", "ls -la"]})", .kind = Kind::ToolCall, .tool = named_tool("exec")}.view();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->content, "ls -la");
    EXPECT_EQ(command->format, Format::Shell);

    // An object without a command is shown as pretty-printed arguments. The language is given by
    // the hint, while the format stays Plaintext.
    const auto arguments = Entry{.text = R"({"path": "a"})", .kind = Kind::ToolCall}.view();
    ASSERT_TRUE(arguments);
    EXPECT_EQ(arguments->content, "{\n  \"path\": \"a\"\n}");
    EXPECT_EQ(arguments->language_hint, "json");
    EXPECT_EQ(arguments->format, Format::Plaintext);

    // {} has no detail of its own: the generic rule shows the text.
    const auto empty = Entry{.text = "{}", .kind = Kind::ToolCall}.view();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->content, "{}");
    // The missing hint tells the two paths apart, since arguments shown by the tool call rule
    // would carry "json".
    EXPECT_EQ(empty->language_hint, std::nullopt);
}

TEST(ActivityDetailView, VerbatimDetailKeepsTheTextAsBounded) {
    ChatTimelineTool tool = named_tool("write");
    tool.verbatim_detail = true;
    tool.json_arguments = true;
    tool.exchange = contracts::ChatToolExchange{std::string("{}"), std::nullopt, std::monostate{}};
    // The leading blanks and the final line feed survive and the object is not laid out again,
    // unlike the arguments in the test before. With no flag set the format is Markdown.
    const auto view = Entry{.text = "  {\"a\": 1}\n", .kind = Kind::ToolCall, .tool = tool}.view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->content, "  {\"a\": 1}\n");
    EXPECT_EQ(view->format, Format::Markdown);
    EXPECT_EQ(view->language_hint, "json");
    EXPECT_TRUE(view->self_contained);

    // The text is not JSON, yet the hint is still "json", so it follows json_arguments on the tool
    // and not the text. The flag changes the format to Plaintext and leaves the hint alone.
    const auto plain = Entry{.text = "x", .plain_text = true, .kind = Kind::ToolCall, .tool = tool}.view();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->format, Format::Plaintext);
    EXPECT_EQ(plain->language_hint, "json");
    // An explicit false drops the hint, while an unset flag and true both keep it.
    const auto markdown = Entry{.text = "x", .plain_text = false, .kind = Kind::ToolCall, .tool = tool}.view();
    ASSERT_TRUE(markdown);
    EXPECT_EQ(markdown->language_hint, std::nullopt);
    // A verbatim row needs text. Without it the summary does not step in and there is no view.
    EXPECT_EQ((Entry{.summary = "s", .kind = Kind::ToolCall, .tool = tool}.view()), std::nullopt);
}

TEST(ActivityDetailView, LivePlanLines) {
    using contracts::ChatLivePlanStepStatus;
    // The explanation has blanks on both sides to show that it is trimmed. The asterisks in the
    // second step come out unescaped.
    const contracts::ChatLivePlan plan{" Fix the bug ",
                                       {{"Read code", ChatLivePlanStepStatus::Completed},
                                        {"Write *fix*", ChatLivePlanStepStatus::InProgress}}};
    EXPECT_EQ(live_plan::format_live_plan_for_detail_view(plan),
              "Fix the bug\n\n1. [completed] Read code\n2. [in_progress] Write *fix*");
    // With an empty explanation the list starts at once, without a leading blank line.
    EXPECT_EQ(live_plan::format_live_plan_for_detail_view({"", {{"a", ChatLivePlanStepStatus::Pending}}}), "1. [pending] a");
    // A plan makes the view Markdown, even on a tool call that also has text.
    const auto view = Entry{.text = "ignored", .live_plan = plan, .kind = Kind::ToolCall}.view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->format, Format::Markdown);
    // A blank explanation and no steps leave nothing to show, so the plan gives no view.
    EXPECT_EQ((Entry{.live_plan = contracts::ChatLivePlan{"  ", {}}}.view()), std::nullopt);
}

TEST(ActivityDetailView, SourceKindLabels) {
    using contracts::ChatTimelineActivityKind;
    // SecondaryEvent has no source kind of its own here and is treated as an Event.
    EXPECT_EQ(source_kind_label(ChatTimelineActivityKind::SecondaryEvent), Kind::Event);
    EXPECT_EQ(source_kind_label(ChatTimelineActivityKind::ToolOutput), Kind::ToolOutput);
}

} // namespace
} // namespace tovalo::chat::presentation::activity::detail::detail_view
