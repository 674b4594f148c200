/*
 * Checks build_updated_file_reference_blocks, which makes one routine activity row for each file
 * that a tool's output reports as changed. The references supply path, verb and line range, while
 * the context supplies the entry, the output text and the tool call id that the rows share. The
 * loop compares what the rows have in common with small tables indexed by position, and the line
 * range is checked after it.
 */
#include "chat/presentation/timeline/patches/updated_file_blocks.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::timeline::patches {
namespace {

using content::files::file_refs::FileUpdateVerb;
using content::files::file_refs::UpdatedFileRef;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityDisplayMode;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationFileReference;
using models::blocks::ChatPresentationTextStyle;

TEST(UpdatedFileBlocks, OneRowPerFile) {
    contracts::ChatTimelineEntry entry;
    entry.id = "entry-7";
    entry.timestamp = 1'700'000'000'000;
    // Only the first reference has line numbers, so it is the only one expected to show a line
    // signal.
    const std::vector<UpdatedFileRef> references{
        {"src/main.rs", 12, std::nullopt, 20, std::nullopt, FileUpdateVerb::Edited},
        {"README.md", std::nullopt, std::nullopt, std::nullopt, std::nullopt, FileUpdateVerb::Created},
        {"old/gone.rs", std::nullopt, std::nullopt, std::nullopt, std::nullopt, FileUpdateVerb::Deleted},
    };
    // The output text names all three files, which lets the loop look for one of them in the
    // details of the others.
    const UpdatedFileActivityContext context{entry,
                                             "M\tsrc/main.rs\n?? README.md\nD\told/gone.rs",
                                             std::nullopt,
                                             contracts::ChatTimelineActivityKind::ToolCall,
                                             "call_1",
                                             {"/home/u/p", "/home/u"}};
    const auto blocks = build_updated_file_reference_blocks(references, context);
    ASSERT_EQ(blocks.size(), 3u);

    const char* titles[] = {"Edited main.rs", "Created README.md", "Deleted gone.rs"};
    // The folder keeps its trailing slash, and a file at the top level has none. This choice also
    // decides the summary style checked in the loop.
    const std::optional<std::string> folders[] = {"src/", std::nullopt, "old/"};
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const auto& block = std::get<ChatPresentationActivityBlock>(blocks[k].value);
        // The id is built from the entry id and the position in the list, so rows of one entry
        // stay apart even if a path occurs twice.
        EXPECT_EQ(block.id, "entry-7::file-ref::" + std::to_string(k));
        EXPECT_EQ(block.timestamp, entry.timestamp);
        EXPECT_FALSE(block.turn);
        EXPECT_EQ(block.source_order.form(), contracts::TimelineSourceOrder::Form::Synthetic);
        const auto& activity = block.activity;
        EXPECT_EQ(activity.title, titles[k]);
        EXPECT_EQ(activity.kind, ChatPresentationActivityKind::FileReference);
        EXPECT_EQ(activity.subtitle, folders[k]);
        EXPECT_EQ(activity.display.mode, ChatPresentationActivityDisplayMode::Routine);
        EXPECT_EQ(activity.display.summary_style,
                  folders[k] ? ChatPresentationTextStyle::Path : ChatPresentationTextStyle::Plaintext);
        EXPECT_FALSE(activity.status);
        EXPECT_EQ(activity.tool_call_id, "call_1");
        // The size must be certain before the first element is read below.
        ASSERT_EQ(activity.file_references.size(), 1u);
        ASSERT_TRUE(activity.action);
        // The row holds the reference twice, as its action and in its list, and the two must
        // agree.
        EXPECT_EQ(std::get<ChatPresentationFileReference>(activity.action->value), activity.file_references[0]);
        EXPECT_EQ(activity.file_references[0].path, references[k].path);
        ASSERT_TRUE(activity.detail);
        EXPECT_EQ(activity.detail->title, titles[k]);
        EXPECT_EQ(activity.detail->path_label, references[k].path);
        // README.md belongs to the second reference only, yet it must be found in each row's
        // detail: the rows carry the shared output, not just the part about their own file.
        EXPECT_NE(activity.detail->content.find("README.md"), std::string::npos);
    }
    const auto& first = std::get<ChatPresentationActivityBlock>(blocks[0].value).activity;
    EXPECT_EQ(first.display.signal, "Lines 12-20 (9)");
    EXPECT_EQ(std::get<ChatPresentationActivityBlock>(blocks[1].value).activity.display.signal, std::nullopt);
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::patches
