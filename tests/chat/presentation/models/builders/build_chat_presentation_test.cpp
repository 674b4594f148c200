// The presentation of a conversation's entries: which entries give rows, what
// message and activity rows carry, and the facts every block of an entry shares.
#include "chat/presentation/models/builders/build_chat_presentation.hpp"

#include "chat/session_messages/envelope/envelope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::builders {
namespace {

using blocks::ChatPresentationActivity;
using blocks::ChatPresentationActivityBlock;
using blocks::ChatPresentationBlock;
using blocks::ChatPresentationMessageBlock;
using contracts::ChatTimelineActivity;
using contracts::ChatTimelineActivityKind;
using contracts::ChatTimelineAttachment;
using contracts::ChatTimelineAttachmentSource;
using contracts::ChatTimelineEntry;
using contracts::ChatTimelineEntryKind;
using contracts::TimelineSourceOrder;

// The tests compare blocks with this order to see that a block keeps its entry's position instead
// of receiving a new one.
const TimelineSourceOrder kOrder = TimelineSourceOrder::positioned(false, 7, 2);

// Leaves out turn, operation id and attachments, so each test adds what it is about. The id e1 is
// also the stem of the row ids when one entry gives several rows.
ChatTimelineEntry pipeline_entry(ChatTimelineEntryKind kind, std::string text = "") {
    ChatTimelineEntry e;
    e.kind = kind;
    e.id = "e1";
    e.text = std::move(text);
    e.timestamp = 1000;
    e.source_order = kOrder;
    return e;
}

// Adds a turn so that tests can check that it reaches each block made from the entry.
ChatTimelineEntry activity_entry(ChatTimelineActivity activity) {
    auto e = pipeline_entry(ChatTimelineEntryKind::Activity);
    e.turn = contracts::ChatTimelineTurn{std::nullopt, "turn-1", std::string("gpt-5"), std::nullopt};
    e.activity = std::move(activity);
    return e;
}

// Takes the name from the last part of the path: /data/shots/a.png gives a.png. The source keeps
// its default, which counts as a file attachment; tests for pasted ones override it.
ChatTimelineAttachment file_attachment(std::string path) {
    ChatTimelineAttachment a;
    a.path = path;
    a.name = std::filesystem::path(path).filename().string();
    return a;
}

// Runs the entry through the conversation builder and the single-entry builder and expects equal
// blocks, so a test that calls this covers both. A change to one road alone shows up here.
std::vector<ChatPresentationBlock> build(const ChatTimelineEntry& entry,
                                         const std::optional<std::string>& project = std::nullopt) {
    auto blocks = build_chat_presentation({entry}, project).blocks;
    // The single-entry road gives the same blocks, up to the fresh synthetic
    // positions that neither keeps.
    EXPECT_EQ(build_entry_presentation_blocks(entry, project), blocks);
    return blocks;
}

// Returns a reference into the vector, so the vector must be a named variable that outlives it. No
// block, or a block of another type, throws and fails the test.
const ChatPresentationMessageBlock& message_of(const std::vector<ChatPresentationBlock>& blocks) {
    return std::get<ChatPresentationMessageBlock>(blocks.at(0).value);
}

const ChatPresentationActivity& activity_of(const std::vector<ChatPresentationBlock>& blocks, std::size_t i = 0) {
    return std::get<ChatPresentationActivityBlock>(blocks.at(i).value).activity;
}

// Spaces, a line break and a tab count as no text. An attachment still earns the row, and the
// visible-text flag then tells that there is no message to show.
TEST(BuildChatPresentation, BlankUserEntryGivesARowOnlyWithAnAttachment) {
    auto e = pipeline_entry(ChatTimelineEntryKind::UserMessage, " \n\t");
    EXPECT_TRUE(build(e).empty());
    e.attachments = std::vector{file_attachment("/data/shots/a.png")};
    const auto blocks = build(e);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(message_of(blocks).has_visible_text);
    EXPECT_EQ(message_of(blocks).attachments.size(), 1u);
    EXPECT_EQ(message_of(blocks).source_order, kOrder);
}

// The text is wrapped by the real envelope function, so the test follows the envelope's format.
// The builder unwraps it: the row shows the body with its Markdown, and the preview has it
// stripped, so **tests** becomes tests.
TEST(BuildChatPresentation, ForwardedSessionMessageShowsItsBody) {
    session_messages::SessionMessageOrigin origin;
    origin.sender = {"sess-9", "Backend work", runtime::ChatAgent::Claude};
    auto e = pipeline_entry(ChatTimelineEntryKind::UserMessage,
                            session_messages::envelope::envelope(origin, "Please run the **tests**."));
    // The operation id, not the text, decides whether the envelope is opened: the same text under
    // op-2 stays as it is.
    e.operation_id = "session-message-op-1";
    const auto blocks = build(e);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& message = message_of(blocks);
    EXPECT_EQ(message.text, "Please run the **tests**.");
    ASSERT_TRUE(message.session_message);
    EXPECT_EQ(message.session_message->preview, "Please run the tests.");
    EXPECT_EQ(message.session_message->title(), "Message from Backend work");
    EXPECT_EQ(message.operation_id, "session-message-op-1");

    // Another operation is not a session message: the text stays whole.
    e.operation_id = "op-2";
    const auto plain = build(e);
    EXPECT_FALSE(message_of(plain).session_message);
    EXPECT_NE(message_of(plain).text.find("<session_message"), std::string::npos);
}

// Same rule as for user entries, and the reply still gets the status Sent.
TEST(BuildChatPresentation, AgentReplyWithOnlyAnAttachmentHasNoVisibleText) {
    auto e = pipeline_entry(ChatTimelineEntryKind::AgentReply, "  ");
    auto pasted = file_attachment("/data/x.png");
    pasted.source = ChatTimelineAttachmentSource::Pasted;
    // Starts with a folder already set, which shows that the builder clears it and does not merely
    // refrain from filling it in.
    pasted.display_folder = "stale/";
    e.attachments = std::vector{pasted};
    const auto blocks = build(e);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(message_of(blocks).has_visible_text);
    EXPECT_EQ(message_of(blocks).status, blocks::ChatPresentationMessageStatus::Sent);
    EXPECT_FALSE(message_of(blocks).attachments.at(0).display_folder);  // only file attachments show a folder
}

// A marker's title comes from its kind and replaces the one in the entry, so "Aborted by the user"
// turns into "Turn interrupted".
TEST(BuildChatPresentation, MarkerTitlesAndTheFallbackTitle) {
    ChatTimelineActivity marker;
    marker.title = "Aborted by the user";
    marker.activity_kind = ChatTimelineActivityKind::Event;
    marker.marker_kind = contracts::ChatTimelineActivityMarkerKind::TurnAborted;
    auto blocks = build(activity_entry(marker));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(activity_of(blocks).title, "Turn interrupted");
    EXPECT_EQ(activity_of(blocks).marker_kind, contracts::ChatTimelineActivityMarkerKind::TurnAborted);

    // An activity entry without an activity still gives a row, with a general title in place of
    // the missing one.
    auto bare = pipeline_entry(ChatTimelineEntryKind::Activity);
    blocks = build(bare);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(activity_of(blocks).title, "Activity");
}

// The row says pwd while its output says ls -la, so the output cannot be trusted to belong to it.
// The row stays but shows the reason in place of the output.
TEST(BuildChatPresentation, FailedContractCheckShowsItsMessage) {
    ChatTimelineActivity a;
    a.activity_kind = ChatTimelineActivityKind::ToolOutput;
    a.title = "Shell";
    a.tool_call_id = "call_1";
    a.shell_command = "pwd";
    contracts::ChatTimelineCommandOutput::Protocol protocol;
    protocol.command_id = "cmd-1";
    protocol.command = "ls -la";
    protocol.exit_code = 0;
    a.command_output = contracts::ChatTimelineCommandOutput{protocol};
    const auto blocks = build(activity_entry(a));
    ASSERT_EQ(blocks.size(), 1u);
    const auto& row = activity_of(blocks);
    const std::string message = "Command output is unavailable because its shell command does not match.";
    EXPECT_EQ(row.command_output_contract_error, blocks::CommandOutputContractError::ShellCommandMismatch);
    ASSERT_TRUE(row.detail);
    // The whole detail is compared, which also proves that it holds no command output. That
    // matters because the filters drop a row that has both an error and an output.
    blocks::ChatPresentationDetailView expected;
    expected.title = "Command output";
    expected.content = message;
    expected.format = blocks::ChatPresentationDetailFormat::Plaintext;
    EXPECT_EQ(*row.detail, expected);
    EXPECT_EQ(row.body, message);
    EXPECT_FALSE(row.subtitle);
}

// Sets up a project directory holding the two files that the diff names. GoogleTest makes a new
// fixture for each test, so no test sees another's directory.
class UpdatedFileRows : public ::testing::Test {
protected:
    UpdatedFileRows() {
        // Has to come before the writes: ofstream does not create missing directories, and its
        // failure would go unnoticed here.
        std::filesystem::create_directories(project_.path() / "src");
        std::ofstream(project_.path() / "src" / "a.rs") << "fn a() {}\n";
        std::ofstream(project_.path() / "src" / "b.rs") << "fn b() {}\n";
    }

    std::string project() const { return project_.path().string(); }

    // Makes an activity whose output is a git diff of two files, with paths relative to the
    // project. The kind is left to the caller because it decides whether the diff is split into
    // rows.
    static ChatTimelineActivity reporting(ChatTimelineActivityKind kind) {
        ChatTimelineActivity a;
        a.activity_kind = kind;
        a.title = "Apply";
        a.output_text = "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-x\n+y\n"
                        "diff --git a/src/b.rs b/src/b.rs\n--- a/src/b.rs\n+++ b/src/b.rs\n@@ -1 +1 @@\n-x\n+y\n";
        return a;
    }

    testing::TempDir project_;
};

// One entry gives a row for each file in the diff. The rows share one source order, so the number
// at the end of the id, e1::file-ref::0 and e1::file-ref::1, is what tells them apart.
TEST_F(UpdatedFileRows, OneRowPerFileSharingTheEntrysOrderAndTurn) {
    const auto blocks = build(activity_entry(reporting(ChatTimelineActivityKind::Event)), project());
    ASSERT_EQ(blocks.size(), 2u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = std::get<ChatPresentationActivityBlock>(blocks[i].value);
        EXPECT_EQ(block.id, "e1::file-ref::" + std::to_string(i));
        EXPECT_EQ(block.source_order, kOrder);
        ASSERT_TRUE(block.turn);
        EXPECT_EQ(block.turn->turn_id, "turn-1");
    }
}

// The same diff stays a single row in two cases: when the activity is a tool output, and when
// there is no project. That row keeps the plain entry id.
TEST_F(UpdatedFileRows, NeverForToolOutputsOrWithoutProject) {
    auto blocks = build(activity_entry(reporting(ChatTimelineActivityKind::ToolOutput)), project());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<ChatPresentationActivityBlock>(blocks[0].value).id, "e1");
    blocks = build(activity_entry(reporting(ChatTimelineActivityKind::Event)), std::nullopt);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<ChatPresentationActivityBlock>(blocks[0].value).id, "e1");
}

// Here the rows come from the listed changes of a patch, not from diff text in the output: two
// changes, two rows of kind Patch.
TEST_F(UpdatedFileRows, PatchRowsOfOneEntryShareItsOrderAndTurn) {
    ChatTimelineActivity a;
    a.activity_kind = ChatTimelineActivityKind::ToolCall;
    a.tool_call_id = "call_p";
    contracts::ChatActivityPatch patch;
    patch.call_id = "call_p";
    patch.status = contracts::ChatPatchStatus::Completed;
    for (const char* name : {"src/a.rs", "src/b.rs"}) {
        contracts::ChatFileChange change;
        // The path is absolute, and the diff below has no file header, so the file is known from
        // this member alone.
        change.path = project() + "/" + name;
        change.diff = "@@ -1 +1 @@\n-x\n+y\n";
        patch.changes.push_back(change);
    }
    a.patch = patch;
    const auto blocks = build(activity_entry(a), project());
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& b : blocks) {
        const auto& block = std::get<ChatPresentationActivityBlock>(b.value);
        EXPECT_EQ(block.source_order, kOrder);
        EXPECT_EQ(block.turn->turn_id, "turn-1");
        EXPECT_EQ(block.activity.kind, blocks::ChatPresentationActivityKind::Patch);
    }
}

// The folder is the path's directory relative to the project: /w/docs/spec.png under /w gives
// docs/. A pasted attachment loses even the folder it came with, but stays in the list with its
// path.
TEST(AttachmentsWithDisplayFolder, OnlyFileAttachmentsShowAFolder) {
    auto in_project = file_attachment("/w/docs/spec.png");
    auto pasted = file_attachment("/w/docs/pasted.png");
    pasted.source = ChatTimelineAttachmentSource::Pasted;
    pasted.display_folder = "old/";
    const auto shown = attachments_with_display_folder({in_project, pasted}, std::string("/w"));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].display_folder, "docs/");
    EXPECT_FALSE(shown[1].display_folder);
    EXPECT_EQ(shown[1].path, pasted.path);
}

// One block is changed step by step, so the order of the checks matters: no output, a command that
// differs by one space, an exact match, and last the match with a contract error, which turns it
// down again.
TEST(IsRenderablePresentationBlock, CommandOutputMustMatchItsRow) {
    ChatPresentationActivityBlock block;
    block.activity.kind = blocks::ChatPresentationActivityKind::CommandOutput;
    EXPECT_FALSE(is_renderable_presentation_block(ChatPresentationBlock{block}));  // no output at all
    block.activity.detail = blocks::ChatPresentationDetailView{};
    block.activity.detail->command_output = content::command_output::models::ChatPresentationCommandOutput{
        "cmd", "ls", std::nullopt, content::command_output::models::ChatPresentationProtocolCommandOutput{}};
    block.activity.shell_command = "ls ";
    EXPECT_FALSE(is_renderable_presentation_block(ChatPresentationBlock{block}));
    block.activity.shell_command = "ls";
    EXPECT_TRUE(is_renderable_presentation_block(ChatPresentationBlock{block}));
    block.activity.command_output_contract_error = blocks::CommandOutputContractError::MissingSource;
    EXPECT_FALSE(is_renderable_presentation_block(ChatPresentationBlock{block}));

    // Reasoning needs content of its own: a title is not enough here, although the conversion to
    // timeline rows lets such a block through. This check is the stricter of the two.
    ChatPresentationActivityBlock reasoning;
    reasoning.activity.kind = blocks::ChatPresentationActivityKind::Reasoning;
    reasoning.activity.title = "Thinking";
    EXPECT_FALSE(is_renderable_presentation_block(ChatPresentationBlock{reasoning}));
    reasoning.activity.body = "a thought";
    EXPECT_TRUE(is_renderable_presentation_block(ChatPresentationBlock{reasoning}));
}

} // namespace
} // namespace tovalo::chat::presentation::models::builders
