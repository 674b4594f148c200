// The reports of one patch folded into one row at the first report's place.
#include "chat/presentation/models/merging/patch_lifecycle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::merging {
namespace {

using blocks::ChatPresentationActivityBlock;
using blocks::ChatPresentationActivityKind;
using blocks::ChatPresentationBlock;
using blocks::ChatPresentationMessageBlock;
using contracts::ChatFileChangeKind;
using contracts::ChatPatchStatus;
using timeline::actions::ChatPresentationAction;
using timeline::actions::ChatPresentationPatchAction;

// The defaults describe one and the same patch, with equal call id, path, kind and diff, so a case
// names only what sets its report apart. Cases use designated initializers, which must follow the
// order of these fields.
struct Report {
    std::string id{};
    std::optional<ChatPatchStatus> status{};
    std::int64_t timestamp = 0;
    std::string diff = "@@ -1 +1 @@\n-a\n+b\n";
    std::optional<std::string> call_id = "call_p";
    ChatFileChangeKind kind{};
    std::string path = "src/a.rs";
};

// The file name stays "a.rs" even when a case gives another path, so only path, kind and call id
// can set two targets apart.
ChatPresentationPatchAction patch_action(const Report& r) {
    ChatPresentationPatchAction action;
    action.file_change.path = r.path;
    action.file_change.kind = r.kind;
    action.file_change.diff = r.diff;
    action.file_name = "a.rs";
    action.patch_call_id = r.call_id;
    action.patch_status = r.status;
    return action;
}

// The id is repeated in the turn and the title, and the timestamp in the source order. A merged
// row therefore shows for each of these parts which report it was taken from.
ChatPresentationBlock report(const Report& r) {
    ChatPresentationActivityBlock block;
    block.id = r.id;
    block.timestamp = r.timestamp;
    block.turn = contracts::ChatTimelineTurn{std::nullopt, "turn-" + r.id, std::nullopt, std::nullopt};
    block.source_order = contracts::TimelineSourceOrder::positioned(false, r.timestamp, 0);
    block.activity.kind = ChatPresentationActivityKind::Patch;
    block.activity.title = "Edited a.rs (" + r.id + ")";
    block.activity.action = ChatPresentationAction{patch_action(r)};
    return ChatPresentationBlock{std::move(block)};
}

ChatPresentationBlock message_block(std::string id) {
    ChatPresentationMessageBlock block;
    block.id = std::move(id);
    block.text = "between";
    return ChatPresentationBlock{std::move(block)};
}

// Both at() and std::get throw on a wrong index or another kind of block, so a merge with an
// unexpected shape fails the test instead of reading a wrong row.
const ChatPresentationActivityBlock& activity_at(const std::vector<ChatPresentationBlock>& blocks, std::size_t i) {
    return std::get<ChatPresentationActivityBlock>(blocks.at(i).value);
}

std::vector<std::string> ids(const std::vector<ChatPresentationBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(std::visit([](const auto& v) { return v.id; }, b.value));
    return out;
}

// The status decides before time does: r2 is completed at 20 and wins over r3, which is only in
// progress although it comes later at 30.
TEST(MergePatchLifecycleBlocks, MostAdvancedReportShowsAtTheFirstPlace) {
    auto merged = merge_patch_lifecycle_blocks({
        report({.id = "r1", .status = ChatPatchStatus::Requested, .timestamp = 10}),
        message_block("m"),
        report({.id = "r2", .status = ChatPatchStatus::Completed, .timestamp = 20}),
        report({.id = "r3", .status = ChatPatchStatus::InProgress, .timestamp = 30}),
    });
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"r1", "m"}));
    const auto& row = activity_at(merged, 0);
    // The activity, with its title and patch status, comes from the winner r2, while id,
    // timestamp, turn and source order stay those of r1. The row thus changes its content without
    // moving in the timeline.
    EXPECT_EQ(row.activity.title, "Edited a.rs (r2)");
    EXPECT_EQ(std::get<ChatPresentationPatchAction>(row.activity.action->value).patch_status, ChatPatchStatus::Completed);
    EXPECT_EQ(row.timestamp, 10);
    EXPECT_EQ(row.turn->turn_id, "turn-r1");
    EXPECT_EQ(row.source_order, contracts::TimelineSourceOrder::positioned(false, 10, 0));
}

// The comparison runs in three steps: status rank, then diff length, then time. A later step
// counts only when the earlier ones are equal, and on a full tie the second report wins.
TEST(MergePatchLifecycleBlocks, EqualRanksPreferTheLongerDiffThenTheNotEarlierReport) {
    struct Case {
        const char* name;
        Report first;
        Report second;
        const char* winner;
    };
    // Completed and Failed share a rank, so at the same time 5 the second report "b" wins. A
    // longer diff beats time: "longer diff" at 1 wins over "short" at 5. Neither helps against
    // rank: an absent status ranks below InProgress, even with a later time and a much longer
    // diff.
    const Case cases[] = {
        {"equal, later time", {.id = "a", .status = ChatPatchStatus::Completed, .timestamp = 5},
         {.id = "b", .status = ChatPatchStatus::Completed, .timestamp = 6}, "b"},
        {"equal, same time", {.id = "a", .status = ChatPatchStatus::Completed, .timestamp = 5},
         {.id = "b", .status = ChatPatchStatus::Failed, .timestamp = 5}, "b"},
        {"equal, earlier time", {.id = "a", .status = ChatPatchStatus::Completed, .timestamp = 5},
         {.id = "b", .status = ChatPatchStatus::Completed, .timestamp = 4}, "a"},
        {"shorter diff", {.id = "a", .status = ChatPatchStatus::Completed, .timestamp = 5, .diff = "longer diff"},
         {.id = "b", .status = ChatPatchStatus::Completed, .timestamp = 9, .diff = "short"}, "a"},
        {"longer diff", {.id = "a", .status = ChatPatchStatus::Completed, .timestamp = 5, .diff = "short"},
         {.id = "b", .status = ChatPatchStatus::Completed, .timestamp = 1, .diff = "longer diff"}, "b"},
        {"lower rank", {.id = "a", .status = ChatPatchStatus::InProgress, .timestamp = 5},
         {.id = "b", .status = std::nullopt, .timestamp = 9, .diff = "a much longer diff than the other"}, "a"},
        {"absent is requested", {.id = "a", .status = std::nullopt, .timestamp = 5},
         {.id = "b", .status = ChatPatchStatus::Requested, .timestamp = 5}, "b"},
    };
    for (const auto& c : cases) {
        auto merged = merge_patch_lifecycle_blocks({report(c.first), report(c.second)});
        ASSERT_EQ(merged.size(), 1u) << c.name;
        // The row keeps the id of the first report in every case, and only the title tells which
        // of the two supplied the content.
        EXPECT_EQ(activity_at(merged, 0).id, "a") << c.name;
        EXPECT_EQ(activity_at(merged, 0).activity.title, std::string("Edited a.rs (") + c.winner + ")") << c.name;
    }
}

TEST(MergePatchLifecycleBlocks, DifferentTargetsAndBlankIdsStayApart) {
    // The second member is the target of a move. It belongs to the identity of a patch, so two
    // updates of one path with different targets, or with and without one, are not the same patch.
    const ChatFileChangeKind add{ChatFileChangeKind::Type::Add, std::nullopt};
    const ChatFileChangeKind update{ChatFileChangeKind::Type::Update, std::nullopt};
    const ChatFileChangeKind moved_b{ChatFileChangeKind::Type::Update, "b.rs"};
    const ChatFileChangeKind moved_c{ChatFileChangeKind::Type::Update, "c.rs"};
    struct Case {
        const char* name;
        Report first;
        Report second;
    };
    // Most pairs differ in one part of the identity. The blank and the missing call ids are equal
    // on both sides and still do not match, since without a usable id nothing shows that two
    // reports belong to one call.
    const Case cases[] = {
        {"add and update", {.id = "a", .kind = add}, {.id = "b", .kind = update}},
        {"different move targets", {.id = "a", .kind = moved_b}, {.id = "b", .kind = moved_c}},
        {"moved and not moved", {.id = "a", .kind = moved_b}, {.id = "b", .kind = update}},
        {"blank call id", {.id = "a", .call_id = "  "}, {.id = "b", .call_id = "  "}},
        {"no call id", {.id = "a", .call_id = std::nullopt}, {.id = "b", .call_id = std::nullopt}},
        {"other path", {.id = "a"}, {.id = "b", .path = "src/b.rs"}},
        {"path differs in spacing", {.id = "a"}, {.id = "b", .path = "src/a.rs "}},
        {"other call", {.id = "a"}, {.id = "b", .call_id = "call_q"}},
    };
    for (const auto& c : cases) {
        // The predicate and the merge are checked on the same pair, so that the merge cannot join
        // rows which the predicate keeps apart.
        EXPECT_FALSE(same_patch_call_and_target(patch_action(c.first), patch_action(c.second))) << c.name;
        EXPECT_EQ(merge_patch_lifecycle_blocks({report(c.first), report(c.second)}).size(), 2u) << c.name;
    }
    // Call ids are compared after trimming, unlike paths, where the trailing space in "src/a.rs "
    // above makes another target.
    EXPECT_TRUE(same_patch_call_and_target(patch_action({.call_id = " call_p"}), patch_action({.call_id = "call_p\t"})));
    EXPECT_TRUE(same_patch_call_and_target(patch_action({.kind = moved_b}), patch_action({.kind = moved_b})));
}

TEST(MergePatchLifecycleBlocks, OtherRowsKeepTheirPlaces) {
    // An activity whose action is a file reference and, below, one with no action at all: the
    // merge has to pass over both without taking them for patches.
    ChatPresentationActivityBlock open_file;
    open_file.id = "open";
    open_file.activity.action = ChatPresentationAction{blocks::ChatPresentationFileReference{
        "a.rs", "a.rs", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    ChatPresentationActivityBlock plain;
    plain.id = "plain";
    auto merged = merge_patch_lifecycle_blocks({
        ChatPresentationBlock{open_file},
        report({.id = "r1", .status = ChatPatchStatus::Requested}),
        ChatPresentationBlock{plain},
        report({.id = "other", .call_id = "call_q"}),
        report({.id = "r2", .status = ChatPatchStatus::Completed}),
        message_block("m"),
    });
    // Reports need not be neighbours: r2 joins r1 across "plain" and "other", and its own place
    // disappears, so six blocks become five. The patch of call_q has the same path but stays a row
    // of its own.
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"open", "r1", "plain", "other", "m"}));
    EXPECT_EQ(merge_patch_lifecycle_blocks({report({.id = "only"})}).size(), 1u);
    EXPECT_TRUE(merge_patch_lifecycle_blocks({}).empty());
}

} // namespace
} // namespace tovalo::chat::presentation::models::merging
