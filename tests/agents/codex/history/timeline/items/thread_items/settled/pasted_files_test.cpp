/*
 * Checks how pasted_files rewrites a list of timeline entries in place when their attachments lie
 * in a session's storage folder. The fixture opens a SessionStorage for one session over an app
 * handle rooted in a temporary folder, and its helpers build entries whose attachment paths are
 * inside or outside that folder. User messages keep their shape and only get new attachment names,
 * while an agent reply with one stored tool-result image turns into a view_image activity. Other
 * entries, and calls without a storage, must come out equal to what went in.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/pasted_files.hpp"

#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineAttachment;
using chat::contracts::ChatTimelineAttachmentKind;
using chat::contracts::ChatTimelineAttachmentSource;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineEntryKind;
using chat::contracts::ChatTimelineTool;
using chat::contracts::ChatTimelineTurn;
using chat::contracts::CodexToolKind;
using chat::contracts::TimelineSourceOrder;
using chat::presentation::content::files::path_resolver::SessionStorage;

class CodexPastedFiles : public ::testing::Test {
protected:
    // Needs an engaged storage_, since the optional is dereferenced without a check. It only
    // builds path text and creates no file, so the expected results don't depend on the image
    // existing on disk.
    std::string stored(std::string_view name) const { return (storage_->folder() / name).string(); }

    // The fixed name "original" serves as a marker: a test that still reads it afterwards knows
    // the attachment was not renamed.
    static ChatTimelineAttachment attachment(std::string path, ChatTimelineAttachmentKind kind,
                                             ChatTimelineAttachmentSource source) {
        return ChatTimelineAttachment{std::move(path), "original", std::nullopt, std::nullopt, kind, source};
    }

    // Fills identity, time, turn and order with recognisable values, so an entry that is rebuilt
    // instead of edited shows at once which of them it lost. Only the kind and the attachments
    // vary between calls.
    static ChatTimelineEntry message(ChatTimelineEntryKind kind, std::vector<ChatTimelineAttachment> attachments) {
        ChatTimelineEntry entry;
        entry.kind = kind;
        entry.id = "item-1";
        entry.text = "Viewed";
        entry.item_id = "item-1-protocol";
        entry.timestamp = 77;
        entry.turn = ChatTimelineTurn{std::nullopt, "turn-1", "model", std::nullopt};
        entry.source_order = TimelineSourceOrder::positioned(false, 12, 3);
        entry.attachments = std::move(attachments);
        return entry;
    }

    // The declaration order matters: members are initialised from top to bottom, app_ takes its
    // root from dir_, and storage_ is derived from app_. On destruction the order reverses, so the
    // folder object outlives both.
    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    std::optional<SessionStorage> storage_ = SessionStorage::of_session(app_.get(), "session-1");
};

TEST_F(CodexPastedFiles, UserMessageAttachmentsInTheStorageGetPastedNames) {
    ASSERT_TRUE(storage_);
    // Renaming is decided for each attachment, not for the message: the two stored paths get a
    // name by their kind, while /elsewhere/c.png in the same message keeps its own.
    std::vector<ChatTimelineEntry> entries{message(
        ChatTimelineEntryKind::UserMessage,
        {attachment(stored("a.png"), ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File),
         attachment(stored("b.mp4"), ChatTimelineAttachmentKind::Video, ChatTimelineAttachmentSource::File),
         attachment("/elsewhere/c.png", ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File)})};
    pasted_files(entries, storage_);
    ASSERT_EQ(entries.size(), 1u);
    const auto& names = *entries[0].attachments;
    EXPECT_EQ(names[0].name, "Pasted image");
    EXPECT_EQ(names[1].name, "Pasted video");
    EXPECT_EQ(names[2].name, "original");
}

TEST_F(CodexPastedFiles, AViewedImageFromTheStorageBecomesAViewImageRow) {
    ASSERT_TRUE(storage_);
    // The entry is changed in place, so this untouched copy is what the row's carried-over fields
    // are compared with.
    const auto original = message(ChatTimelineEntryKind::AgentReply,
                                  {attachment(stored("shot.png"), ChatTimelineAttachmentKind::Image,
                                              ChatTimelineAttachmentSource::ToolResult)});
    std::vector<ChatTimelineEntry> entries{original};
    pasted_files(entries, storage_);
    const auto& row = entries[0];
    EXPECT_EQ(row.kind, ChatTimelineEntryKind::Activity);
    EXPECT_EQ(row.id, original.id);
    EXPECT_EQ(row.timestamp, original.timestamp);
    EXPECT_EQ(row.source_order, original.source_order);
    EXPECT_EQ(row.item_id, original.item_id);
    EXPECT_EQ(row.turn, original.turn);
    // The text "Viewed" and the attachment list both go, because the image now lives in the
    // activity's tool; keeping either would leave the same picture in the row twice.
    EXPECT_EQ(row.text, "");
    EXPECT_FALSE(row.attachments);
    ASSERT_TRUE(row.activity);
    EXPECT_EQ(row.activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
    // Empty and absent are different here: title and output are empty strings, while summary and
    // tool call id hold no value. An absent output_text would not compare equal to "".
    EXPECT_EQ(row.activity->title, "");
    EXPECT_EQ(row.activity->output_text, "");
    EXPECT_FALSE(row.activity->summary_text);
    EXPECT_FALSE(row.activity->tool_call_id);

    // The expected tool is built from a default one and compared as a whole, so a further field
    // set by the conversion fails the test as well. The stored path appears twice, as file_path
    // and as source_path.
    ChatTimelineTool tool;
    tool.tool_name = std::string("view_image");
    tool.file_path = stored("shot.png");
    tool.source_path = stored("shot.png");
    tool.attachment_kind = ChatTimelineAttachmentKind::Image;
    tool.codex_kind = CodexToolKind::ViewImage;
    EXPECT_EQ(row.activity->tool, tool);
}

TEST_F(CodexPastedFiles, OtherEntriesStayAsTheyAre) {
    ASSERT_TRUE(storage_);
    // This attachment alone in an agent reply would be converted, so the cases below that use it
    // fail to qualify for another reason: the count or the entry kind.
    const auto inside = attachment(stored("shot.png"), ChatTimelineAttachmentKind::Image,
                                   ChatTimelineAttachmentSource::ToolResult);
    struct Case {
        std::string name;
        ChatTimelineEntry entry;
    };
    // Each case breaks one condition of the conversion: path inside the storage, exactly one
    // attachment, tool-result source, agent reply kind, absolute path. The relative shot.png stays
    // although a file of that name in the storage would qualify by its full path.
    const Case cases[] = {
        {"outside the storage",
         message(ChatTimelineEntryKind::AgentReply, {attachment("/tmp/shot.png", ChatTimelineAttachmentKind::Image,
                                                                ChatTimelineAttachmentSource::ToolResult)})},
        {"two attachments", message(ChatTimelineEntryKind::AgentReply, {inside, inside})},
        {"not from a tool result",
         message(ChatTimelineEntryKind::AgentReply,
                 {attachment(stored("shot.png"), ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File)})},
        {"a system message", message(ChatTimelineEntryKind::SystemMessage, {inside})},
        {"a relative path", message(ChatTimelineEntryKind::AgentReply,
                                    {attachment("shot.png", ChatTimelineAttachmentKind::Image,
                                                ChatTimelineAttachmentSource::ToolResult)})},
    };
    for (const auto& c : cases) {
        std::vector<ChatTimelineEntry> entries{c.entry};
        pasted_files(entries, storage_);
        EXPECT_EQ(entries[0], c.entry) << c.name;
    }
}

TEST_F(CodexPastedFiles, NothingWithoutAStorage) {
    // Both entries would change if the storage were passed: the first would become a view_image
    // row and the second would get the name "Pasted image". That makes the equality below
    // meaningful.
    std::vector<ChatTimelineEntry> entries{
        message(ChatTimelineEntryKind::AgentReply, {attachment(stored("shot.png"), ChatTimelineAttachmentKind::Image,
                                                               ChatTimelineAttachmentSource::ToolResult)}),
        message(ChatTimelineEntryKind::UserMessage, {attachment(stored("a.png"), ChatTimelineAttachmentKind::Image,
                                                                ChatTimelineAttachmentSource::File)})};
    const auto before = entries;
    pasted_files(entries, std::nullopt);
    EXPECT_EQ(entries, before);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
