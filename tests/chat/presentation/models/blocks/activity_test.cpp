// The "activity" member of activity rows: its members in order, what it
// leaves out, and the display signal taken from its file references.
#include "chat/presentation/models/blocks/activity.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::blocks {
namespace {

// Builds a reference with just a path and a name. The five absent members are, in order, display
// folder, line, column, end line and end column. The writer drops them from the JSON, and without
// a line number the reference gives no display signal.
presentation::models::blocks::ChatPresentationFileReference file_ref(std::string path, std::string name) {
    return {std::move(path), std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

using platform::json::Json;
using syntax::shell::embedded_ranges::ShellEmbeddedCodeLanguage;

// Parses into ordered_json because nlohmann's default object type sorts its keys, which would hide
// the order the writer used. It reads top-level names alone; nested objects need their own checks.
std::vector<std::string> member_names(const std::string& text) {
    std::vector<std::string> names;
    const auto ordered = nlohmann::ordered_json::parse(text);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) names.push_back(it.key());
    return names;
}

// Gives values also to the members from duration_ms on, which must stay out of the JSON. An unset
// member would be missing anyway, so their absence proves something only because they are set
// here.
ChatPresentationActivity full_activity() {
    ChatPresentationActivity a;
    a.title = "Ran tests";
    a.kind = ChatPresentationActivityKind::Command;
    a.status = ChatPresentationActivityStatus::Completed;
    a.display = {ChatPresentationActivityDisplayMode::Collapsed, ChatPresentationTextStyle::Code, "Exit 1"};
    a.marker_kind = contracts::ChatTimelineActivityMarkerKind::TaskStarted;
    a.shell_command = "python3 -c 'x'";
    a.formatted_shell_command = "python3 -c 'x'\n";
    // Offsets count UTF-16 units and the end is exclusive: in python3 -c 'x' the opening quote
    // sits at 11, so x is 12 to 13. The formatted command differs by a final newline alone, so the
    // same range fits both texts.
    a.formatted_shell_command_embedded_ranges = {{12, 13, ShellEmbeddedCodeLanguage::Python, {}, std::nullopt}};
    a.shell_command_embedded_ranges = {{12, 13, ShellEmbeddedCodeLanguage::Python, {}, std::nullopt}};
    a.subtitle = "sub";
    a.body = "body";
    a.live_plan = contracts::ChatLivePlan{"plan", {{"step", contracts::ChatLivePlanStepStatus::InProgress}}};
    a.message = messages::ChatPresentationMessage{};
    a.detail = ChatPresentationDetailView{};
    a.detail->title = "Output";
    a.action = ChatPresentationAction{file_ref("a.rs", "a.rs")};
    a.file_references = {file_ref("a.rs", "a.rs")};
    a.tool_call_id = "call_1";
    a.explainer_video = contracts::ChatExplainerVideo{};
    a.duration_ms = 5;
    a.lifecycle = ChatPresentationActivityLifecycle::Output;
    a.command_output_contract_error = CommandOutputContractError::EmptyCommand;
    // The test searches the JSON for this value as well as for the member name, so no other member
    // here may contain the same text.
    a.working_directory = "/work";
    a.unsent_mark = contracts::ChatUnsentMark::timed_out(90000);
    a.app_tool = content::app_tools::AppTool::GetGoal;
    a.tool_category = contracts::ChatToolCategory::Command;
    return a;
}

TEST(ChatPresentationActivityWriters, EveryMemberInOrderAndNoUnsentField) {
    const auto a = full_activity();
    const std::string text = to_json_text(a);
    // Comparing the whole list catches a missing, extra or moved member at once. It also covers
    // duration_ms, which the name search below does not look for.
    EXPECT_EQ(member_names(text),
              (std::vector<std::string>{"title", "kind", "status", "display", "markerKind", "shellCommand",
                                        "formattedShellCommand", "formattedShellCommandEmbeddedRanges",
                                        "shellCommandEmbeddedRanges", "subtitle", "body", "livePlan", "message", "detail",
                                        "action", "fileReferences", "toolCallId", "explainerVideo"}));
    // Text and value come from two writers that have to agree, so a member added to one must be
    // added to the other.
    EXPECT_EQ(to_json_value(a), Json::parse(text));
    // The search runs over the full text, nested objects included, which is how selfContained is
    // ruled out inside the detail.
    for (const char* unsent : {"lifecycle", "commandOutputContractError", "workingDirectory", "unsentMark",
                               "appTool", "toolCategory", "selfContained", "/work"}) {
        EXPECT_EQ(text.find(unsent), std::string::npos) << unsent;
    }
    EXPECT_NE(text.find(R"("display":{"mode":"collapsed","summaryStyle":"code","signal":"Exit 1"})"), std::string::npos);
    // Inside a range, children and decoded are written even when there is nothing in them, as an
    // empty list and null. That differs from the activity's own optional members, which disappear.
    EXPECT_NE(text.find(R"("shellCommandEmbeddedRanges":[{"startUtf16":12,"endUtf16":13,"language":"python","children":[],"decoded":null}])"),
              std::string::npos)
        << text;
}

// Two kinds of empty list behave differently here: the range lists are written as [], while the
// equally empty file references are dropped. The display object is written with its defaults, but
// without a signal.
TEST(ChatPresentationActivityWriters, AbsentMembersLeftOutBothRangeListsAlways) {
    ChatPresentationActivity a;
    a.title = "Event";
    a.kind = ChatPresentationActivityKind::Event;
    const std::string text = to_json_text(a);
    EXPECT_EQ(text, R"({"title":"Event","kind":"event","display":{"mode":"default","summaryStyle":"plaintext"},)"
                    R"("formattedShellCommandEmbeddedRanges":[],"shellCommandEmbeddedRanges":[]})");
    EXPECT_EQ(to_json_value(a), Json::parse(text));
}

TEST(ChatPresentationActivityWriters, NestedRangesAndDecodedText) {
    ChatPresentationActivity a;
    // The child starts at 1 although its parent starts at 4, so child offsets are not positions
    // within the parent's own range. The writer passes the numbers through unchanged.
    syntax::shell::embedded_ranges::ShellEmbeddedCodeRange inner{1, 3, ShellEmbeddedCodeLanguage::Sql, {}, std::nullopt};
    a.shell_command_embedded_ranges = {
        {4, 20, ShellEmbeddedCodeLanguage::Python, {inner}, syntax::shell::embedded_ranges::DecodedEmbeddedCode{"x\ny", {1, 2}}}};
    const std::string text = to_json_text(a);
    // In this raw string \n is a backslash and an n, the JSON escape for the real line break in
    // the decoded text above.
    EXPECT_NE(text.find(R"("shellCommandEmbeddedRanges":[{"startUtf16":4,"endUtf16":20,"language":"python","children":[)"
                        R"({"startUtf16":1,"endUtf16":3,"language":"sql","children":[],"decoded":null}],)"
                        R"("decoded":{"text":"x\ny","sourceBreaks":[1,2]}}])"),
              std::string::npos)
        << text;
    EXPECT_EQ(to_json_value(a), Json::parse(text));
}

TEST(ChatPresentationDetailViewWriters, MembersInOrder) {
    ChatPresentationDetailView detail;
    detail.title = "t";
    detail.content = "c";
    detail.format = ChatPresentationDetailFormat::Shell;
    detail.path_label = "p";
    detail.web_url = "https://e.test";
    detail.language_hint = "rust";
    detail.source_path = "src/a.rs";
    detail.content_start_line_number = 1;
    detail.content_end_line_number = 9;
    detail.command_output = content::command_output::models::ChatPresentationCommandOutput{
        "c1", "ls", std::nullopt, content::command_output::models::ChatPresentationCommandOutputArtifact{"run", 1, 2, true, false}};
    detail.captured_browser_markdown = contracts::CapturedBrowserMarkdown{"# x", "https://e.test", std::nullopt, std::nullopt};
    // Set to true yet missing from the expected names: the flag stays inside the program, even
    // when it is on.
    detail.self_contained = true;
    const std::string text = to_json_text(detail);
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"title", "content", "format", "pathLabel", "webUrl", "languageHint",
                                                            "sourcePath", "contentStartLineNumber", "contentEndLineNumber",
                                                            "commandOutput", "capturedBrowserMarkdown"}));
    EXPECT_EQ(to_json_value(detail), Json::parse(text));
    // Title, content and format are written even when empty or default; the other members need a
    // value to appear.
    EXPECT_EQ(to_json_text(ChatPresentationDetailView{}), R"({"title":"","content":"","format":"plaintext"})");
}

TEST(FileReferenceWriters, AbsentMembersLeftOut) {
    EXPECT_EQ(to_json_text(file_ref("src/a.rs", "a.rs")), R"({"path":"src/a.rs","name":"a.rs"})");
    // Four different numbers make a swapped line, column or end member visible in the exact text
    // below.
    const ChatPresentationFileReference full{"src/a.rs", "a.rs", "src/", 1, 2, 3, 4};
    const std::string text = to_json_text(full);
    EXPECT_EQ(text, R"({"path":"src/a.rs","name":"a.rs","displayFolder":"src/","lineNumber":1,"columnNumber":2,)"
                    R"("endLineNumber":3,"endColumnNumber":4})");
    EXPECT_EQ(to_json_value(full), Json::parse(text));
}

// The signal is rebuilt from the first reference alone, and a result of nothing replaces the old
// signal too.
TEST(DisplaySignalFromFileReferences, ByTheFirstReference) {
    struct Case {
        std::vector<ChatPresentationFileReference> references;
        std::optional<std::string> signal;
    };
    const Case cases[] = {
        {{{"a", "a", std::nullopt, 10, std::nullopt, 12, std::nullopt}}, "Lines 10-12 (3)"},
        {{{"a", "a", std::nullopt, 7, std::nullopt, 7, std::nullopt}}, "Line 7"},
        {{{"a", "a", std::nullopt, 7, 3, std::nullopt, std::nullopt}}, "Line 7"},
        {{{"a", "a", std::nullopt, 3, std::nullopt, 1, std::nullopt}}, "Line 3"},
        {{{"a", "a", std::nullopt, 0, std::nullopt, 4294967295u, std::nullopt}}, "Lines 0-4294967295 (4294967296)"},
        {{file_ref("a", "a"), {"b", "b", std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        ChatPresentationActivity a;
        // A leftover value shows that the update clears the signal when there are no references or
        // no line, rather than leaving it alone.
        a.display.signal = "old";
        a.file_references = c.references;
        a.update_display_signal_from_file_references();
        EXPECT_EQ(a.display.signal, c.signal) << c.references.size();
    }
}

// The messages are text for the reader: a failed check puts its message into the row's body and
// detail, so a change of wording shows in the chat.
TEST(CommandOutputContractError, NamesAndMessagesInOrder) {
    EXPECT_EQ(debug_name(CommandOutputContractError::ArtifactIdentityMismatch), "ArtifactIdentityMismatch");
    EXPECT_EQ(message(CommandOutputContractError::EmptyCommand), "Command output is unavailable because its command is empty.");
    EXPECT_EQ(message(CommandOutputContractError::LocalArtifactUnavailable),
              "Command output is unavailable because this device could not store it.");
}

} // namespace
} // namespace tovalo::chat::presentation::models::blocks
