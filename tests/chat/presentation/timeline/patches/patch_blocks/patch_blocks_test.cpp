/*
 * Checks build_file_change_blocks, which turns the patch of one timeline entry into activity rows,
 * one for each change that names a file in the workspace. The first test follows a mixed patch
 * through path clean-up, ids, ordering, titles and line counts, and the second covers call ids and
 * the inputs that give no rows. Both build their patches with patch_entry.
 */
#include "chat/presentation/timeline/patches/patch_blocks/patch_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {
namespace {

using contracts::ChatFileChange;
using contracts::ChatFileChangeKind;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityDisplayMode;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationActivityLifecycle;
using models::blocks::ChatPresentationTextStyle;
using Type = ChatFileChangeKind::Type;

contracts::ChatTimelineEntry patch_entry(std::vector<ChatFileChange> changes, std::optional<std::string> call_id) {
    contracts::ChatTimelineEntry entry;
    entry.id = "e1";
    entry.timestamp = 1'700'000'000'123;
    entry.kind = contracts::ChatTimelineEntryKind::Activity;
    // The activity is optional and must exist before a patch can be stored in it.
    entry.activity.emplace();
    entry.activity->patch = contracts::ChatActivityPatch{std::move(changes), std::move(call_id),
                                                         contracts::ChatPatchStatus::Completed};
    return entry;
}

TEST(FileChangeBlocks, OneRowPerWorkspaceFileIndexedByPatchPosition) {
    // The web address is no workspace file and gives no row. The others keep their positions in
    // the patch, so the ids below carry 0 and 2, not 0 and 1. The call id of two blanks counts as
    // absent, hence ids that start with the entry id.
    const auto entry = patch_entry(
        {
            {"/work/p/src/main.rs", ChatFileChangeKind{Type::Update, std::nullopt},
             "--- a//work/p/src/main.rs\n+++ b//work/p/src/main.rs\n@@ -1 +1,2 @@\n-a\n+b\n+c", 4},
            {"https://example.com/page", ChatFileChangeKind{Type::Add, std::nullopt}, "+x", std::nullopt},
            {"notes.md", ChatFileChangeKind{Type::Add, std::nullopt}, "@@ -0,0 +1,5 @@", std::nullopt},
        },
        "  ");
    // Taken just before the build, so the comparisons below show that the rows draw their order
    // from the same rising sequence.
    const auto before = contracts::TimelineSourceOrder::next_synthetic();
    const auto blocks = build_file_change_blocks(
        {entry, "the body", "call_9", "/work/p", ChatPresentationActivityLifecycle::Output});
    // Both asserts must stop the test here, because the lines below dereference the result and
    // index into it.
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);

    const auto& first = std::get<ChatPresentationActivityBlock>((*blocks)[0].value);
    const auto& second = std::get<ChatPresentationActivityBlock>((*blocks)[1].value);
    EXPECT_EQ(first.id, "e1::file-change::0-update-src%2Fmain.rs");
    EXPECT_EQ(second.id, "e1::file-change::2-add-notes.md");
    EXPECT_GT(first.source_order, before);
    EXPECT_GT(second.source_order, first.source_order);
    EXPECT_EQ(first.timestamp, entry.timestamp);
    EXPECT_FALSE(first.turn);

    const auto& activity = first.activity;
    EXPECT_EQ(activity.title, "Edited main.rs");
    EXPECT_EQ(activity.kind, ChatPresentationActivityKind::Patch);
    EXPECT_EQ(activity.subtitle, "src/");
    EXPECT_EQ(activity.display.mode, ChatPresentationActivityDisplayMode::Default);
    EXPECT_EQ(activity.display.summary_style, ChatPresentationTextStyle::Path);
    EXPECT_FALSE(activity.display.signal);
    EXPECT_EQ(activity.body, "the body");
    // This id comes from the request, not from the patch, whose own call id is blank.
    EXPECT_EQ(activity.tool_call_id, "call_9");
    EXPECT_EQ(activity.lifecycle, ChatPresentationActivityLifecycle::Output);
    EXPECT_FALSE(activity.status);
    EXPECT_FALSE(activity.detail);
    ASSERT_TRUE(activity.action);
    EXPECT_EQ(std::get<actions::ChatPresentationPatchAction>(activity.action->value),
              (actions::ChatPresentationPatchAction{
                  ChatFileChange{"src/main.rs", ChatFileChangeKind{Type::Update, std::nullopt},
                                 "--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1,2 @@\n-a\n+b\n+c", 4},
                  "main.rs", 2, 1, std::nullopt, contracts::ChatPatchStatus::Completed}));

    const auto& notes = std::get<actions::ChatPresentationPatchAction>(second.activity.action->value);
    EXPECT_EQ(second.activity.title, "Created notes.md");
    EXPECT_FALSE(second.activity.subtitle);
    EXPECT_EQ(second.activity.display.summary_style, ChatPresentationTextStyle::Plaintext);
    // The diff has a hunk header but no lines, so the 5 is read from "+1,5".
    EXPECT_EQ(notes.additions, 5u);
    EXPECT_EQ(notes.deletions, 0u);
}

TEST(FileChangeBlocks, CallIdsAndAbsentResults) {
    // The blanks around the call id must be trimmed both in the row id and in the stored
    // patch_call_id.
    const auto with_call = patch_entry({{"x.txt", ChatFileChangeKind{Type::Add, std::nullopt}, "+x", std::nullopt}},
                                       " c7 ");
    const auto blocks = build_file_change_blocks({with_call, std::nullopt, std::nullopt, "/w", std::nullopt});
    ASSERT_TRUE(blocks);
    const auto& block = std::get<ChatPresentationActivityBlock>(blocks->front().value);
    EXPECT_EQ(block.id, "patch-call::c7::file-change::add-x.txt");
    EXPECT_EQ(std::get<actions::ChatPresentationPatchAction>(block.activity.action->value).patch_call_id, "c7");

    contracts::ChatTimelineEntry no_patch_entry;
    no_patch_entry.activity.emplace();
    // A const reference gives this address the same type as the other two. With a mix of const and
    // non-const pointers, the braced list in the loop would not compile.
    const auto& no_patch = no_patch_entry;
    const auto no_changes = patch_entry({}, "c7");
    // Neither change names a file inside the workspace: one is a web address and the other is the
    // workspace folder itself.
    const auto only_web = patch_entry(
        {{"https://example.com/a.txt", ChatFileChangeKind{Type::Add, std::nullopt}, "+x", std::nullopt},
         {"/w", ChatFileChangeKind{Type::Update, std::nullopt}, "", std::nullopt}},
        std::nullopt);
    for (const auto* entry : {&no_patch, &no_changes, &only_web}) {
        // Nothing to show is reported as an absent result, not as an empty list, so callers need
        // to test only one condition.
        EXPECT_FALSE(build_file_change_blocks(FileChangeBlocksRequest{*entry, std::nullopt, std::nullopt, "/w", std::nullopt}));
    }
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
