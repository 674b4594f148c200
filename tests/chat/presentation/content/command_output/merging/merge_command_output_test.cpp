// A command's call and output rows folded: duplicate calls, the preferred
// capture, absorbed outputs and file references.
#include "chat/presentation/content/command_output/merging/merge_command_output.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::content::command_output::merging {
namespace {

using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::blocks::ChatPresentationActivityBlock;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationActivityLifecycle;
using presentation::models::blocks::ChatPresentationBlock;
using presentation::models::blocks::ChatPresentationDetailView;
using presentation::models::blocks::ChatPresentationFileReference;
using presentation::models::blocks::ChatPresentationMessageBlock;
using presentation::models::blocks::CommandOutputContractError;

// Checks how the rows of one command are folded into as few as possible. Rows belong together by
// their trimmed tool call id: matching calls become one row first, then the best capture among the
// outputs is chosen, and a lone call absorbs it along with its time, duration and file references.
// Calls that conflict absorb nothing. The builders below make the rows, and most tests compare the
// ids that remain, in order, which shows both what was dropped and that the list was not
// rearranged. This command is the default for calls and outputs, so they agree unless a test says
// otherwise.
constexpr std::string_view kCommand = "cargo test --all";

// An output kept as a stored artifact. Generation and length are the values the tests vary to rank
// two captures: the higher generation wins even when its length is smaller, as with (2, 5) against
// (1, 10).
ChatPresentationDetailView capture(std::uint64_t generation, std::uint64_t length, bool complete = true,
                                   std::string command = std::string(kCommand)) {
    ChatPresentationDetailView detail;
    detail.title = "Command output";
    detail.command_output = models::ChatPresentationCommandOutput{
        "cmd-1", std::move(command), std::nullopt,
        models::ChatPresentationCommandOutputArtifact{"run-1", length, generation, complete, false}};
    return detail;
}

// Same command id and text as capture, but the output came through the protocol and has no
// generation or length to compare.
ChatPresentationDetailView protocol_capture() {
    ChatPresentationDetailView detail;
    detail.title = "Command output";
    detail.command_output = models::ChatPresentationCommandOutput{
        "cmd-1", std::string(kCommand), 0, models::ChatPresentationProtocolCommandOutput{}};
    return detail;
}

ChatPresentationBlock row(std::string id, std::int64_t timestamp, ChatPresentationActivity activity) {
    ChatPresentationActivityBlock block;
    block.id = std::move(id);
    block.timestamp = timestamp;
    block.activity = std::move(activity);
    return ChatPresentationBlock{std::move(block)};
}

// The fixed body is a marker: a call that absorbs an output loses it, so "call body" in a result
// means that nothing was absorbed. The id is taken as given, spaces included, for tests of
// trimming.
ChatPresentationBlock call_row(std::string id, std::int64_t timestamp, std::string call_id,
                               std::optional<std::string> command = std::string(kCommand)) {
    ChatPresentationActivity a;
    a.kind = ChatPresentationActivityKind::Command;
    a.lifecycle = ChatPresentationActivityLifecycle::Call;
    a.title = "Ran command";
    a.tool_call_id = std::move(call_id);
    a.shell_command = std::move(command);
    a.body = "call body";
    return row(std::move(id), timestamp, std::move(a));
}

// The kind matters when there is no command output in the detail: a bare CommandOutput row is
// always kept, while a Tool row may be dropped once its call has a real capture.
ChatPresentationBlock output_row(std::string id, std::int64_t timestamp, std::string call_id,
                                 std::optional<ChatPresentationDetailView> detail,
                                 ChatPresentationActivityKind kind = ChatPresentationActivityKind::CommandOutput) {
    ChatPresentationActivity a;
    a.kind = kind;
    a.lifecycle = ChatPresentationActivityLifecycle::Output;
    a.tool_call_id = std::move(call_id);
    a.shell_command = std::string(kCommand);
    a.detail = std::move(detail);
    return row(std::move(id), timestamp, std::move(a));
}

// Returns a reference into the block, so that tests can change a row after building it. Throws if
// the block holds a message instead of an activity.
ChatPresentationActivity& activity_of(ChatPresentationBlock& block) {
    return std::get<ChatPresentationActivityBlock>(block.value).activity;
}
// Throws on a position past the end or on a message block, so a wrong row count fails the test
// rather than reading stray memory.
const ChatPresentationActivityBlock& at(const std::vector<ChatPresentationBlock>& blocks, std::size_t i) {
    return std::get<ChatPresentationActivityBlock>(blocks.at(i).value);
}
// Visits the variant instead of assuming an activity, because the lists can hold message blocks as
// well.
std::vector<std::string> ids(const std::vector<ChatPresentationBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(std::visit([](const auto& v) { return v.id; }, b.value));
    return out;
}

// The line number is the only location set here; a reference without it can still be upgraded by a
// later one that has it.
ChatPresentationFileReference reference(std::string path, std::optional<std::uint32_t> line = std::nullopt) {
    return {path, path, std::nullopt, line, std::nullopt, std::nullopt, std::nullopt};
}

TEST(MergeCommandOutputBlocks, CallsThatDifferOnlyInSpacingFold) {
    // Differs from the first call only in spacing, both in the command and around the call id. The
    // fields set below are missing on the first call, so each must be taken over from this row.
    auto second = call_row("c2", 30, "call_1", "cargo   test  --all");
    activity_of(second).action = presentation::timeline::actions::ChatPresentationAction{reference("Cargo.toml")};
    activity_of(second).subtitle = "longer subtitle";
    activity_of(second).working_directory = "/w";
    activity_of(second).file_references = {reference("src/lib.rs")};
    activity_of(second).display.signal = "Line 1";
    auto merged = merge_command_output_blocks({call_row("c1", 10, " call_1"), second});
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"c1"}));
    // The first row keeps its id and place in the list, while its time moves to the later of 10
    // and 30.
    const auto& kept = at(merged, 0);
    EXPECT_EQ(kept.timestamp, 30);
    EXPECT_EQ(kept.activity.shell_command, "cargo   test  --all");  // the longer text
    EXPECT_EQ(kept.activity.subtitle, "longer subtitle");
    EXPECT_TRUE(kept.activity.action);
    EXPECT_EQ(kept.activity.working_directory, "/w");
    EXPECT_EQ(kept.activity.file_references, (std::vector{reference("src/lib.rs")}));
    EXPECT_EQ(kept.activity.display.signal, "Line 1");
    EXPECT_EQ(kept.activity.formatted_shell_command, std::nullopt);  // refreshed against the new command
    EXPECT_EQ(kept.activity.body, "call body");  // no output: a call that absorbs nothing keeps its body
}

TEST(MergeCommandOutputBlocks, ConflictingCallsStayTwoRowsAndLogAWarning) {
    // Capturing has to start before the merge, since the warning is written while the calls are
    // being folded.
    platform::log::capture_start();
    // The ids match after trimming, but the commands do not, so it is unclear which call the
    // outputs belong to. Of the two captures, o2 is preferred for its generation 2, though its
    // length of 5 is below the 10 of o1.
    auto merged = merge_command_output_blocks({
        call_row("c1", 10, "call_1"),
        call_row("c2", 20, "call_1 ", "cargo build"),
        output_row("tool-out", 25, "call_1", std::nullopt, ChatPresentationActivityKind::Tool),
        output_row("o1", 30, "call_1", capture(1, 10)),
        output_row("o2", 40, "call_1", capture(2, 5)),
        output_row("bare", 45, "call_1", std::nullopt),
    });
    const std::string log = platform::log::capture_take();
    EXPECT_NE(log.find("keeping conflicting command rows for tool call id 'call_1': 'c1' and 'c2'"), std::string::npos)
        << log;
    EXPECT_NE(log.find(kCommandCallCanonicalizationLogTarget), std::string::npos) << log;
    // Neither call absorbs; the tool output goes, the best capture and the bare output stay.
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"c1", "c2", "o2", "bare"}));
    EXPECT_EQ(at(merged, 0).activity.body, "call body");
    // The outputs carry the times 25, 30, 40 and 45. The 45 belongs to the bare row and is left
    // out, so 40 from o2 remains.
    EXPECT_EQ(at(merged, 0).timestamp, 40);  // the latest of the suppressed outputs that count
}

TEST(MergeCommandOutputBlocks, ThirdOfThreeCapturesIsPreferredAndAbsorbed) {
    // o2 beats o1 by generation, and o3 ties with o2 on both values. A tie goes to the later row.
    auto merged = merge_command_output_blocks({
        call_row("c", 10, "call_1"),
        output_row("o1", 20, "call_1", capture(1, 10)),
        output_row("o2", 20, "call_1", capture(2, 5)),
        output_row("o3", 20, "call_1", capture(2, 5)),
    });
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"c"}));
    // The call takes the later time, 20 instead of 10, and gives up its own body, since the
    // absorbed detail now shows the output.
    const auto& call = at(merged, 0);
    EXPECT_EQ(call.timestamp, 20);
    EXPECT_FALSE(call.activity.body);
    EXPECT_EQ(call.activity.detail, capture(2, 5));

    // Without a call the third capture is the one that survives.
    merged = merge_command_output_blocks({
        output_row("o1", 20, "call_1", capture(1, 10)),
        output_row("o2", 20, "call_1", capture(2, 5)),
        output_row("o3", 20, "call_1", capture(2, 5)),
    });
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"o3"}));
}

TEST(MergeCommandOutputBlocks, AbsorbingCallKeepsItsBetterDetailAndTakesRowFacts) {
    auto call = call_row("c", 50, "call_1");
    // Same length on both sides, so generation 3 against 2 decides in favour of the call.
    activity_of(call).detail = capture(3, 100);
    // Loses on its capture but has a duration and an unsent mark, which the call lacks. Those must
    // reach the call even when the detail does not, or they would vanish with this row.
    auto out = output_row("o", 20, "call_1", capture(2, 100));
    activity_of(out).duration_ms = 1200;
    activity_of(out).unsent_mark = contracts::ChatUnsentMark::timed_out(1000);
    auto merged = merge_command_output_blocks({call, out});
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"c"}));
    EXPECT_EQ(at(merged, 0).activity.detail, capture(3, 100));  // the call's capture is better
    // The later time wins here too, and this time it is the call's own 50 against 20.
    EXPECT_EQ(at(merged, 0).timestamp, 50);
    EXPECT_EQ(at(merged, 0).activity.duration_ms, 1200);
    EXPECT_EQ(at(merged, 0).activity.unsent_mark, contracts::ChatUnsentMark::timed_out(1000));

    // A protocol capture replaces a call without command output.
    merged = merge_command_output_blocks({call_row("c", 10, "call_1"), output_row("o", 20, "call_1", protocol_capture())});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(at(merged, 0).activity.detail, protocol_capture());
}

TEST(MergeCommandOutputBlocks, ContractErrorOfTheOutputIsTakenByTheCall) {
    auto out = output_row("o", 20, "call_1", std::nullopt);
    // An output whose command did not match has its detail replaced by a notice without command
    // output.
    activity_of(out).command_output_contract_error = CommandOutputContractError::ShellCommandMismatch;
    ChatPresentationDetailView failed;
    failed.title = "Command output";
    failed.content = "withheld";
    activity_of(out).detail = failed;
    auto call = call_row("c", 10, "call_1");
    // The call has a usable capture of its own, to show that the error still takes precedence:
    // both the error and the notice replace it.
    activity_of(call).detail = capture(1, 1);
    auto merged = merge_command_output_blocks({call, out});
    // A "command-output" row without command output always stays; the pipeline's filter decides.
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"c", "o"}));
    EXPECT_EQ(at(merged, 0).activity.command_output_contract_error, CommandOutputContractError::ShellCommandMismatch);
    EXPECT_EQ(at(merged, 0).activity.detail, failed);
}

TEST(MergeCommandOutputBlocks, OutputWithoutCommandOutputIsNeverDropped) {
    ChatPresentationMessageBlock message;
    message.id = "m";
    // The list mixes rows that could be dropped by mistake. The Tool row survives because no
    // capture exists for call_2, the last row has no call at all, and the message between them
    // must keep its place.
    auto merged = merge_command_output_blocks({
        call_row("c", 10, "call_1"),
        output_row("bare", 20, "call_1", std::nullopt),
        ChatPresentationBlock{message},
        output_row("tool", 30, "call_2", std::nullopt, ChatPresentationActivityKind::Tool),
        output_row("lone", 40, "call_3", std::nullopt),
    });
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"c", "bare", "m", "tool", "lone"}));
    EXPECT_EQ(at(merged, 0).activity.body, "call body");  // nothing to absorb
    EXPECT_EQ(at(merged, 0).timestamp, 10);               // a bare command-output row does not count
}

TEST(MergeCommandOutputBlocks, RepeatedOutputRowIsIndexedOnce) {
    // The same row twice, id included, as opposed to two rows with equal captures.
    auto out = output_row("o", 20, "call_1", capture(1, 1));
    activity_of(out).file_references = {reference("a.rs")};
    auto merged = merge_command_output_blocks({out, out});
    // Both copies sit at the position of the first: only that one survives.
    ASSERT_EQ(ids(merged), (std::vector<std::string>{"o"}));
    // One reference, not two, although both copies carried it.
    EXPECT_EQ(at(merged, 0).activity.file_references, (std::vector{reference("a.rs")}));
}

TEST(MergeCommandOutputBlocks, ListWithoutOutputsIsTheCanonicalizedList) {
    // A blank command conflicts with nothing, so c2 folds into c1. A blank call id, however, ties
    // a row to no other, and x stays on its own with its own time. No output is present, so this
    // is the result of the call step alone.
    auto merged = merge_command_output_blocks({call_row("c1", 10, "call_1"), call_row("c2", 20, "call_1", "  "),
                                               call_row("x", 5, "  ")});
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"c1", "x"}));
}

TEST(MergeFileReferences, UpgradesOnlyReferencesWithoutLocation) {
    std::vector<ChatPresentationFileReference> target{reference("a.rs"), reference("b.rs", 3)};
    // Three cases in one: a.rs has no line yet and takes 3, b.rs keeps its 3 although 7 is
    // offered, and c.rs is new and goes to the end.
    merge_file_references(target, {reference("a.rs", 3), reference("b.rs", 7), reference("c.rs")});
    EXPECT_EQ(target, (std::vector{reference("a.rs", 3), reference("b.rs", 3), reference("c.rs")}));

    // A path held twice: the later one is the one upgraded.
    std::vector<ChatPresentationFileReference> twice{reference("a.rs"), reference("a.rs")};
    merge_file_references(twice, {reference("a.rs", 9)});
    EXPECT_EQ(twice, (std::vector{reference("a.rs"), reference("a.rs", 9)}));
}

TEST(MergeOutputFileReferences, OutputsPathsComeFirst) {
    auto target = output_row("t", 0, "call_1", std::nullopt);
    activity_of(target).file_references = {reference("own.rs"), reference("shared.rs")};
    auto first = output_row("o1", 0, "call_1", std::nullopt);
    activity_of(first).file_references = {reference("shared.rs", 4), reference("x.rs")};
    const std::vector<ChatPresentationBlock> all{first};
    // Positions are indexes into all, so they are valid only as long as that list is not changed.
    const std::vector<std::size_t> positions{0};
    merge_output_file_references(target, all, positions);
    EXPECT_EQ(activity_of(target).file_references,
              (std::vector{reference("shared.rs", 4), reference("x.rs"), reference("own.rs")}));

    // A message has no file references to fill, so the call has to return without touching it or
    // throwing.
    ChatPresentationBlock message{ChatPresentationMessageBlock{}};
    merge_output_file_references(message, all, positions);  // nothing to do
    // With no output positions the target must stay equal in every field, not just in its
    // references.
    auto untouched = target;
    merge_output_file_references(untouched, all, {});
    EXPECT_EQ(untouched, target);
}

} // namespace
} // namespace tovalo::chat::presentation::content::command_output::merging
