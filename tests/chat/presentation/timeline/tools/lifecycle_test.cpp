// A tool call and its output folded into one row at the call's place.
#include "chat/presentation/timeline/tools/lifecycle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::timeline::tools::lifecycle {
namespace {

using content::app_tools::AppTool;
using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationActivityLifecycle;
using models::blocks::ChatPresentationActivityStatus;
using models::blocks::ChatPresentationBlock;
using models::blocks::ChatPresentationDetailFormat;
using models::blocks::ChatPresentationDetailView;
using models::blocks::ChatPresentationFileReference;
using models::blocks::ChatPresentationMessageBlock;

// Sets what pairing looks at: the kind, the lifecycle and the call id. A row that differs in one
// of these is made by changing the returned value.
ChatPresentationActivity tool_row(ChatPresentationActivityLifecycle lifecycle, std::string call_id, std::string title) {
    ChatPresentationActivity row;
    row.kind = ChatPresentationActivityKind::Tool;
    row.lifecycle = lifecycle;
    row.tool_call_id = std::move(call_id);
    row.title = std::move(title);
    return row;
}

ChatPresentationActivity call(std::string id, std::string title = "Read a.rs") {
    return tool_row(ChatPresentationActivityLifecycle::Call, std::move(id), std::move(title));
}

// Status and body are set on the output only, so a merged row that has them shows that they came
// from this side. Tests that need an output without them reset them first.
ChatPresentationActivity output(std::string id, std::string title = "Read result") {
    auto row = tool_row(ChatPresentationActivityLifecycle::Output, std::move(id), std::move(title));
    row.status = ChatPresentationActivityStatus::Completed;
    row.body = "42 lines";
    return row;
}

// The id and the timestamp belong to the block around the activity. That lets a test see whose
// place a merged row took, apart from whose content it carries.
ChatPresentationBlock block(ChatPresentationActivity activity, std::string id, std::int64_t timestamp = 0) {
    ChatPresentationActivityBlock b;
    b.activity = std::move(activity);
    b.id = std::move(id);
    b.timestamp = timestamp;
    return ChatPresentationBlock{std::move(b)};
}

// Both at() and std::get throw on a wrong index or block type, so an unexpected shape fails the
// test instead of reading bad memory. The reference points into the vector, which must outlive it
// and stay unchanged.
const ChatPresentationActivityBlock& at(const std::vector<ChatPresentationBlock>& blocks, std::size_t i) {
    return std::get<ChatPresentationActivityBlock>(blocks.at(i).value);
}

// The path fills the first two fields, so it is copied and not moved.
ChatPresentationFileReference file_ref(std::string path, std::optional<std::string> folder = std::nullopt,
                                       std::optional<std::uint32_t> line = std::nullopt) {
    return {path, path, std::move(folder), line, std::nullopt, std::nullopt, std::nullopt};
}

// Markdown is not the format of a joined detail, which is Plaintext, so the format shows whether a
// join took place.
ChatPresentationDetailView detail(std::string title, std::string content) {
    ChatPresentationDetailView d;
    d.title = std::move(title);
    d.content = std::move(content);
    d.format = ChatPresentationDetailFormat::Markdown;
    return d;
}

TEST(MergeToolLifecycleBlocks, OneCallAndOneOutputFoldAtTheCallsPlace) {
    ChatPresentationMessageBlock between;
    between.id = "m";
    // The ids " call_1 " and "call_1" pair up, so outer spaces do not count. Three blocks become
    // two, and the message that stood between them follows the merged row.
    auto merged = merge_tool_lifecycle_blocks({block(call(" call_1 "), "c", 10), ChatPresentationBlock{between},
                                               block(output("call_1"), "o", 20)});
    ASSERT_EQ(merged.size(), 2u);
    const auto& row = at(merged, 0);
    // Block id and timestamp are the call's (10, not 20), as is the title. Lifecycle, body and
    // status are the output's, so the row now reads as finished.
    EXPECT_EQ(row.id, "c");
    EXPECT_EQ(row.timestamp, 10);
    EXPECT_EQ(row.activity.lifecycle, ChatPresentationActivityLifecycle::Output);
    EXPECT_EQ(row.activity.title, "Read a.rs");
    EXPECT_EQ(row.activity.body, "42 lines");
    EXPECT_EQ(row.activity.status, ChatPresentationActivityStatus::Completed);
    EXPECT_TRUE(std::holds_alternative<ChatPresentationMessageBlock>(merged[1].value));

    // The output may come first; the row still takes the call's place.
    merged = merge_tool_lifecycle_blocks({block(output("call_1"), "o"), block(call("call_1"), "c")});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(at(merged, 0).id, "c");
}

// Folding needs exactly one call and one output with the same id. With two on either side there is
// no telling which belong together, so none of them is touched.
TEST(MergeToolLifecycleBlocks, AmbiguousOrUnpairedRowsStayAsTheyAre) {
    struct Case {
        const char* name;
        std::vector<ChatPresentationBlock> blocks;
    };
    // Copies that break one condition each: the first has the wrong kind, the second has no
    // lifecycle.
    auto other_kind = call("call_1");
    other_kind.kind = ChatPresentationActivityKind::Command;
    auto no_lifecycle = output("call_1");
    no_lifecycle.lifecycle.reset();
    // Blank ids would be equal after trimming, yet they do not pair, since they name no call.
    const Case cases[] = {
        {"two calls, one output", {block(call("call_1"), "c1"), block(call("call_1"), "c2"), block(output("call_1"), "o")}},
        {"one call, two outputs", {block(call("call_1"), "c"), block(output("call_1"), "o1"), block(output("call_1"), "o2")}},
        {"calls only", {block(call("call_1"), "c"), block(call("call_2"), "c2")}},
        {"outputs only", {block(output("call_1"), "o")}},
        {"other ids", {block(call("call_1"), "c"), block(output("call_2"), "o")}},
        {"blank ids", {block(call("  "), "c"), block(output("  "), "o")}},
        {"command call", {block(other_kind, "c"), block(output("call_1"), "o")}},
        {"no lifecycle", {block(call("call_1"), "c"), block(no_lifecycle, "o")}},
    };
    for (const auto& c : cases) {
        // Comparing the whole vectors also proves that order, ids and content are unchanged.
        EXPECT_EQ(merge_tool_lifecycle_blocks(c.blocks), c.blocks) << c.name;
    }
}

TEST(MergeToolLifecycleActivities, PairsInEitherOrderOnly) {
    EXPECT_TRUE(merge_tool_lifecycle_activities(call("call_1"), output("call_1 ")));
    // The argument order makes no difference: the function finds out which row is the call. Two
    // rows of the same lifecycle give nothing.
    EXPECT_EQ(merge_tool_lifecycle_activities(output("call_1"), call("call_1")),
              merge_tool_lifecycle_activities(call("call_1"), output("call_1")));
    EXPECT_FALSE(merge_tool_lifecycle_activities(call("call_1"), call("call_1")));
    EXPECT_FALSE(merge_tool_lifecycle_activities(output("call_1"), output("call_1")));
    EXPECT_FALSE(merge_tool_lifecycle_activities(call("call_1"), output("call_2")));
}

// Only the call knows its app tool here; the output row has none set. The call's value is enough
// to choose the app tool rules.
TEST(MergeToolCallActivityWithOutput, MobileNotificationKeepsTheCallsDetailOnceCompleted) {
    auto c = call("call_n", "Notify: build done");
    c.app_tool = AppTool::SendMobileNotification;
    c.detail = detail("Notification", "build done");
    auto o = output("call_n", "Mobile notification");
    // An output without a status counts as completed for a matching app tool, so the merged row
    // gets Completed.
    o.status.reset();
    o.detail = detail("Result", "delivered");
    auto merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.status, ChatPresentationActivityStatus::Completed);
    EXPECT_EQ(merged.detail, c.detail);
    EXPECT_EQ(merged.title, "Notify: build done");  // the output only had the generic title
    EXPECT_EQ(merged.app_tool, AppTool::SendMobileNotification);

    // On failure the output's detail and title win, because they tell what went wrong. The call's
    // detail would only repeat the message that was to be sent.
    o.status = ChatPresentationActivityStatus::Failed;
    o.title = "Notification failed";
    merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.detail, o.detail);
    EXPECT_EQ(merged.title, "Notification failed");
}

TEST(MergeToolCallActivityWithOutput, AppToolRowTakesTheOutputsResult) {
    auto c = call("call_v", "Video");
    c.app_tool = AppTool::CreateExplainerVideo;
    c.subtitle = "call subtitle";
    c.file_references = {file_ref("draft.txt")};
    // The signal belongs to the running call and must be gone once its output is merged in.
    c.display.signal = "Running";
    c.duration_ms = 7;
    auto o = output("call_v", "Video ready");
    // A blank subtitle and a missing body on the output do not erase the call's own texts.
    o.subtitle = "  ";
    o.body.reset();
    c.body = "call body";
    o.explainer_video = contracts::ChatExplainerVideo{};
    o.file_references = {file_ref("out.mp4")};
    // The call already has a duration of 7, which is kept over the output's 99.
    o.duration_ms = 99;
    auto merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.file_references, o.file_references);  // taken whole for explainer videos
    EXPECT_EQ(merged.explainer_video, o.explainer_video);
    EXPECT_EQ(merged.subtitle, "call subtitle");
    EXPECT_EQ(merged.body, "call body");
    EXPECT_FALSE(merged.display.signal);
    EXPECT_EQ(merged.duration_ms, 7);
    EXPECT_EQ(merged.title, "Video ready");

    // Only the app tool changes here. The output still carries the explainer video from above, so
    // its absence in the merged row shows that the tool decides, not the data.
    c.app_tool = AppTool::SynthesizeSpeech;
    // References are matched by path alone. The draft.txt with folder "x/" is already known from
    // the call and is skipped, then speech.wav is appended, which makes two.
    o.file_references = {file_ref("draft.txt", "x/"),
                         file_ref("speech.wav")};
    merged = merge_tool_call_activity_with_output(c, o);
    ASSERT_EQ(merged.file_references.size(), 2u);
    EXPECT_EQ(merged.file_references[0], c.file_references[0]);  // a known path stays the call's
    EXPECT_EQ(merged.file_references[1].path, "speech.wav");
    EXPECT_FALSE(merged.explainer_video);  // only explainer videos take it
}

// Two app tools that disagree switch the app tool rules off. The row is merged like any other tool
// row but keeps the call's app tool.
TEST(MergeToolCallActivityWithOutput, DifferentAppToolsCombineGenericallyKeepingTheCalls) {
    auto c = call("call_1");
    c.app_tool = AppTool::GetGoal;
    auto o = output("call_1", "Goal created");
    o.app_tool = AppTool::CreateGoal;
    // Generic rows do not fill in Completed, unlike the notification above, so the missing status
    // stays missing.
    o.status.reset();
    auto merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.app_tool, AppTool::GetGoal);
    EXPECT_EQ(merged.title, "Read a.rs");  // generic rows keep the call's title
    EXPECT_FALSE(merged.status);           // and the output's status, also when absent
}

TEST(MergeToolCallActivityWithOutput, GenericDetailsJoinRequestAndResult) {
    auto c = call("call_1");
    // The spaces and newlines around both contents disappear in the join, as the expected text
    // shows.
    c.detail = detail("Read", "  {\"path\": \"a.rs\"}\n");
    c.detail->path_label = "a.rs";
    auto o = output("call_1");
    o.detail = detail("Output", "fn main() {}\n");
    o.detail->language_hint = "rust";
    auto merged = merge_tool_call_activity_with_output(c, o);
    ASSERT_TRUE(merged.detail);
    EXPECT_EQ(merged.detail->content, "Request\n-------\n{\"path\": \"a.rs\"}\n\nResult\n------\nfn main() {}");
    EXPECT_EQ(merged.detail->format, ChatPresentationDetailFormat::Plaintext);
    // Title and path label come from the call, and the language hint from the output because the
    // call has none.
    EXPECT_EQ(merged.detail->title, "Read");
    EXPECT_EQ(merged.detail->path_label, "a.rs");
    EXPECT_EQ(merged.detail->language_hint, "rust");
    // Marks the content as complete in itself. An output detail with this mark replaces the call's
    // detail, as one of the cases below shows, and is not put under a second Request heading.
    EXPECT_TRUE(merged.detail->self_contained);

    // A failed status changes only the second heading; the same text now stands under Error.
    o.status = ChatPresentationActivityStatus::Failed;
    merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.detail->content, "Request\n-------\n{\"path\": \"a.rs\"}\n\nError\n-----\nfn main() {}");

    struct Case {
        const char* name;
        std::optional<ChatPresentationDetailView> call_detail;
        std::optional<ChatPresentationDetailView> output_detail;
        std::optional<ChatPresentationDetailView> expected;
    };
    auto standalone = detail("Alone", "whole");
    standalone.self_contained = true;
    // A join needs text on both sides. If one side is missing or blank the other is returned
    // unchanged, with its own title and format and without the added headings.
    const Case cases[] = {
        {"no call detail", std::nullopt, detail("Out", "x"), detail("Out", "x")},
        {"no output detail", detail("In", "y"), std::nullopt, detail("In", "y")},
        {"self-contained output", detail("In", "y"), standalone, standalone},
        {"blank call content", detail("In", " "), detail("Out", "x"), detail("Out", "x")},
        {"blank output content", detail("In", "y"), detail("Out", "\n"), detail("In", "y")},
    };
    // The rows are reused with only their details replaced. The output is still marked as failed,
    // which does not matter because no case here joins two texts.
    for (const auto& k : cases) {
        c.detail = k.call_detail;
        o.detail = k.output_detail;
        EXPECT_EQ(merge_tool_call_activity_with_output(c, o).detail, k.expected) << k.name;
    }
}

TEST(MergeToolCallActivityWithOutput, GenericRowFillsUnsentFactsAndAppendsNewPaths) {
    auto c = call("call_1");
    // A blank counts as unset on either side: the call's blank subtitle gives way to the output's,
    // and the output's blank body does not replace the call's.
    c.subtitle = " ";
    c.body = "call body";
    c.display.signal = "Line 3";
    c.file_references = {file_ref("a.rs")};
    auto o = output("call_1");
    o.subtitle = "out subtitle";
    o.body = " ";
    o.working_directory = "/w";
    // The call has no duration, so the output's 5 is used. A duration on the call would win.
    o.duration_ms = 5;
    o.unsent_mark = contracts::ChatUnsentMark::interrupted();
    o.file_references = {file_ref("a.rs", std::nullopt, 3),
                         file_ref("b.rs")};
    auto merged = merge_tool_call_activity_with_output(c, o);
    EXPECT_EQ(merged.subtitle, "out subtitle");
    EXPECT_EQ(merged.body, "call body");
    EXPECT_FALSE(merged.display.signal);
    EXPECT_EQ(merged.working_directory, "/w");
    EXPECT_EQ(merged.duration_ms, 5);
    EXPECT_EQ(merged.unsent_mark, contracts::ChatUnsentMark::interrupted());
    ASSERT_EQ(merged.file_references.size(), 2u);
    EXPECT_FALSE(merged.file_references[0].line_number);  // no location upgrade here
    EXPECT_EQ(merged.file_references[1].path, "b.rs");
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::tools::lifecycle
