/*
 * Checks the rules for command output descriptors on live timeline activities, and the repair
 * applied to stored blocks that break them. A table of altered descriptors goes through the
 * validator, with each row expecting one exact message. The repair tests then start from valid
 * blocks, damage a copy of the command or the block itself, and look at what is mended, dropped or
 * left alone. Repaired blocks and snapshots are put through the validators again, which ties the
 * two halves together. Block and descriptor builders come from the shared testing namespace.
 */
#include "db_utils/live_timeline_overlay_repository/command_output_integrity.hpp"

#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/validation.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::db_utils::live_timeline_overlay_repository {
namespace {

using namespace testing;

// Turns a result into text so that success and failure fit the same table column. The error kind
// is checked on the way, so each refusal must be a StorageError as well as carry the right
// message.
std::string outcome(const Result<void>& result) {
    if (result) return "<ok>";
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageError);
    return result.error().detail();
}

// The shell command is fixed at "ls -la", so a descriptor has to hold exactly that text unless the
// mismatch is what a case tests.
Json command_activity(Json descriptor, std::string kind = "command") {
    return Json{{"kind", std::move(kind)}, {"shellCommand", "ls -la"}, {"detail", {{"commandOutput", std::move(descriptor)}}}};
}

TEST(CommandOutputDescriptor, EveryRuleAnswersWithItsMessage) {
    struct Case {
        const char* name;
        // A function rather than a value, so each case builds its own JSON and no change leaks
        // into another case.
        std::function<Json()> activity;
        // Passed to the validator as a separate argument. It may differ from the activity's own
        // "kind" field, which some cases leave out.
        std::string kind;
        std::string message;
    };
    // Returns a builder that copies the base, applies one change and wraps the result in an
    // activity. The change and the base are captured by value because the builder runs long after
    // this call has returned.
    const auto with_descriptor = [](std::function<void(Json&)> change, Json base = artifact_descriptor("ls -la")) {
        return [change, base]() {
            Json descriptor = base;
            change(descriptor);
            return command_activity(descriptor);
        };
    };
    // Starts from a descriptor whose only source is the protocol output, and hands the change just
    // that inner object. The change is again copied into the inner lambda, which outlives this
    // call.
    const auto protocol = [&](std::function<void(Json&)> change) {
        return with_descriptor([change](Json& d) { change(d["protocolOutput"]); }, protocol_descriptor("ls -la"));
    };
    // The counterpart for the default base: the change sees only the "artifact" object.
    const auto artifact = [&](std::function<void(Json&)> change) {
        return with_descriptor([change](Json& d) { change(d["artifact"]); });
    };
    const auto none = [](Json&) {};
    // A case breaks one rule, or sits at the edge of one. Counts and lengths may reach
    // 9007199254740991, which is 2^53-1; one more is refused as unsafe. An exit code of 2^63 does
    // not fit a signed 64-bit integer, so it gets the "non-integer" message, as 1.0 does. A
    // missing exit code is accepted but a null one is not. Exactly one source key must be present,
    // and a null value still counts as present.
    const Case cases[] = {
        {"artifact source", with_descriptor(none), "command", "<ok>"},
        {"protocol source", protocol(none), "command-output", "<ok>"},
        {"command-output without detail", [] { return Json{{"kind", "command-output"}}; }, "command-output",
         "Live command-output activity has no descriptor"},
        // The row of an output that cannot be offered says why in its detail.
        {"command-output whose detail has no descriptor",
         [] { return Json{{"detail", {{"content", "Command output is unavailable because this device could not store it."}}}}; },
         "command-output", "<ok>"},
        {"other kind without detail", [] { return Json{{"kind", "tool"}}; }, "tool", "<ok>"},
        {"other kind, detail without descriptor", [] { return Json{{"detail", Json::object()}}; }, "tool", "<ok>"},
        {"null detail", [] { return Json{{"detail", nullptr}}; }, "tool", "Live activity detail is not an object"},
        {"text detail", [] { return Json{{"detail", "x"}}; }, "command-output", "Live activity detail is not an object"},
        {"descriptor not an object", [] { return command_activity(Json::array()); }, "command",
         "Live command output descriptor is not an object"},
        {"null descriptor", [] { return command_activity(nullptr); }, "command", "Live command output descriptor is not an object"},
        {"no command id", with_descriptor([](Json& d) { d.erase("commandId"); }), "command",
         "Live command output has no string commandId"},
        {"blank command id", with_descriptor([](Json& d) { d["commandId"] = "\u2003"; }), "command",
         "Live command output has no non-blank commandId"},
        {"command not text", with_descriptor([](Json& d) { d["command"] = 1; }), "command", "Live command output has no string command"},
        {"no shell command",
         [] {
             auto a = command_activity(artifact_descriptor("ls -la"));
             // The shell command sits on the activity, outside the descriptor, so the helpers
             // above cannot reach it and the case edits the activity directly.
             a.erase("shellCommand");
             return a;
         },
         "command", "Live command output has no string shellCommand"},
        {"blank shell command",
         [] {
             auto a = command_activity(artifact_descriptor("ls -la"));
             // A blank shell command also differs from the descriptor's "ls -la", but the blank is
             // reported: that check comes before the comparison.
             a["shellCommand"] = " ";
             return a;
         },
         "command", "Live command output has no non-blank shellCommand"},
        {"padded command", with_descriptor([](Json& d) { d["command"] = " ls -la"; }), "command",
         "Live command output command disagrees with its shell command"},
        {"no exit code", with_descriptor([](Json& d) { d.erase("exitCode"); }), "command", "<ok>"},
        {"null exit code", with_descriptor([](Json& d) { d["exitCode"] = nullptr; }), "command",
         "Live command output has a non-integer exit code"},
        {"fractional exit code", with_descriptor([](Json& d) { d["exitCode"] = 1.0; }), "command",
         "Live command output has a non-integer exit code"},
        {"exit code past i64", with_descriptor([](Json& d) { d["exitCode"] = 9223372036854775808ULL; }), "command",
         "Live command output has a non-integer exit code"},
        {"exit code -1", with_descriptor([](Json& d) { d["exitCode"] = -1; }), "command", "<ok>"},
        {"exit code 2^53-1", with_descriptor([](Json& d) { d["exitCode"] = 9007199254740991LL; }), "command", "<ok>"},
        {"exit code 2^53", with_descriptor([](Json& d) { d["exitCode"] = 9007199254740992LL; }), "command",
         "Live command output exit code is not a safe integer"},
        {"exit code -2^53", with_descriptor([](Json& d) { d["exitCode"] = -9007199254740992LL; }), "command",
         "Live command output exit code is not a safe integer"},
        {"both sources", with_descriptor([](Json& d) { d["protocolOutput"] = protocol_descriptor("x")["protocolOutput"]; }),
         "command", "Live command output descriptor has an invalid source"},
        {"both sources, one null", with_descriptor([](Json& d) { d["protocolOutput"] = nullptr; }), "command",
         "Live command output descriptor has an invalid source"},
        {"no source", with_descriptor([](Json& d) { d.erase("artifact"); }), "command",
         "Live command output descriptor has an invalid source"},
        {"null protocol output", protocol([](Json& p) { p = nullptr; }), "command", "Live protocol command output is not an object"},
        {"protocol output with a seventh key", protocol([](Json& p) { p["extra"] = 1; }), "command",
         "Live command output protocol output has an invalid schema"},
        {"protocol output without completeness", protocol([](Json& p) { p.erase("capturedComplete"); }), "command",
         "Live command output protocol output has an invalid schema"},
        {"blank thread", protocol([](Json& p) { p["threadId"] = ""; }), "command", "Live command output has no non-blank threadId"},
        {"turn not text", protocol([](Json& p) { p["turnId"] = 7; }), "command", "Live command output has no string turnId"},
        {"item not text", protocol([](Json& p) { p["itemId"] = nullptr; }), "command", "Live command output has no string itemId"},
        {"negative ordinal", protocol([](Json& p) { p["updatedAtOrdinal"] = -1; }), "command",
         "Live command output has no safe updatedAtOrdinal"},
        {"unsafe protocol length", protocol([](Json& p) { p["byteLength"] = 9007199254740992ULL; }), "command",
         "Live command output has no safe byteLength"},
        {"completeness not Boolean", protocol([](Json& p) { p["capturedComplete"] = 1; }), "command",
         "Live command output has no Boolean capturedComplete"},
        {"artifact not an object", artifact([](Json& a) { a = "run-1"; }), "command", "Live command output artifact is not an object"},
        {"artifact with four keys", artifact([](Json& a) { a.erase("generation"); }), "command",
         "Live command output artifact has an invalid schema"},
        {"artifact with a renamed key",
         artifact([](Json& a) {
             // One key goes and another comes, so the object still has five. A check that only
             // counted keys would let this through.
             a.erase("complete");
             a["completed"] = true;
         }),
         "command", "Live command output artifact has an invalid schema"},
        {"blank artifact run", artifact([](Json& a) { a["runId"] = "\n"; }), "command", "Live command output has no non-blank runId"},
        {"zero length", artifact([](Json& a) { a["byteLength"] = 0; }), "command", "<ok>"},
        {"length 2^53", artifact([](Json& a) { a["byteLength"] = 9007199254740992ULL; }), "command",
         "Live command output has no safe byteLength"},
        {"negative length", artifact([](Json& a) { a["byteLength"] = -1; }), "command", "Live command output has no safe byteLength"},
        {"fractional generation", artifact([](Json& a) { a["generation"] = 1.5; }), "command",
         "Live command output has no safe generation"},
        {"null completeness", artifact([](Json& a) { a["complete"] = nullptr; }), "command", "Live command output has no Boolean complete"},
        {"source completeness as text", artifact([](Json& a) { a["sourceIncomplete"] = "false"; }), "command",
         "Live command output has no Boolean sourceIncomplete"},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, because many rows share the same expected message.
        EXPECT_EQ(outcome(validate_activity_command_output_descriptor(c.activity(), c.kind)), c.message) << c.name;
    }
}

// Builds an otherwise unaltered command block whose two copies of the command, the row's own and
// the descriptor's, can be set apart from each other.
LiveTimelineOverlayBlock with_command(const std::string& id, const std::string& shell, const std::string& command) {
    auto block = command_block(id);
    block.wire["activity"]["shellCommand"] = shell;
    block.wire["activity"]["detail"]["commandOutput"]["command"] = command;
    return block;
}

TEST(CommandDescriptorRepair, MendsOnlyWhiteSpaceAroundTheDescriptorCopy) {
    auto padded = with_command("a1", "ls -la", " ls -la\n");
    // The descriptor's " ls -la\n" trims to "ls -la", which equals the row's own command, so the
    // copy is rewritten and the function reports a change.
    EXPECT_TRUE(repair_trimmed_command_descriptor(padded));
    EXPECT_EQ(padded.wire["activity"]["detail"]["commandOutput"]["command"], "ls -la");
    EXPECT_EQ(outcome(validate_live_timeline_overlay_block(padded)), "<ok>");

    // The row's own command carries the white space: nothing to match against.
    auto shell_padded = with_command("a1", "ls -la ", "ls -la");
    // Only the descriptor's side is trimmed. Its "ls -la" does not equal "ls -la " with the
    // trailing space, so nothing is mended and the block remains invalid.
    EXPECT_FALSE(repair_trimmed_command_descriptor(shell_padded));
    EXPECT_EQ(shell_padded.wire["activity"]["detail"]["commandOutput"]["command"], "ls -la");

    auto other = with_command("a1", "ls -la", " ls -l");
    // Trimming gives "ls -l", which is a different command. The repair must not hide a real
    // disagreement.
    EXPECT_FALSE(repair_trimmed_command_descriptor(other));

    auto same = command_block();
    // False means that nothing was changed, not that the block is bad: here the copies already
    // agree.
    EXPECT_FALSE(repair_trimmed_command_descriptor(same));
    EXPECT_EQ(same, command_block());

    // The kind plays no part, the block kind does.
    auto any_kind = with_command("a1", "ls -la", "ls -la\t");
    any_kind.wire["activity"]["kind"] = "tool";
    EXPECT_TRUE(repair_trimmed_command_descriptor(any_kind));
    auto not_activity = with_command("a1", "ls -la", "ls -la\t");
    // The block kind is read from the settlement, not from the wire JSON, so changing it there is
    // enough to rule the repair out.
    not_activity.settlement.block_kind = "system";
    EXPECT_FALSE(repair_trimmed_command_descriptor(not_activity));
}

TEST(CommandDescriptorRepair, SnapshotRepairDropsInvalidAndRepeatedBlocksInOrder) {
    // Capturing has to start before the repair runs, as the log lines are part of what is checked.
    platform::log::capture_start();
    auto invalid_a2 = command_block("a2");
    // This makes the block invalid for a reason the command repair does not touch, so it can only
    // be dropped.
    invalid_a2.wire["origin"] = "history";
    auto duplicate_u1 = user_block("u1");
    // Valid by itself but with an id already used by the first block. The different text shows
    // which of the two survives.
    duplicate_u1.wire["text"] = "second";
    auto padded = with_command("a3", "ls -la", "ls -la ");
    auto shell_padded = with_command("a4", "ls -la ", "ls -la");

    // Seven blocks go in. The broken a2, the second u1 and the unmendable a4 fall out, a3 is
    // mended, and four remain in their old order.
    auto snapshot = snapshot_of({user_block("u1"), invalid_a2, command_block("a2"), duplicate_u1, padded, shell_padded,
                                 reply_block()});
    auto repaired = repair_live_timeline_overlay_snapshot(snapshot);
    EXPECT_TRUE(repaired.changed);
    std::vector<std::string> ids;
    for (const auto& block : repaired.snapshot.blocks) ids.push_back(block.settlement.block_id);
    // An invalid block claims no identity: the later valid a2 stays.
    EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a2", "a3", "r1"}));
    // The first block with an id wins: the text is "hello", not "second".
    EXPECT_EQ(repaired.snapshot.blocks[0].wire["text"], "hello");
    EXPECT_EQ(repaired.snapshot.blocks[2].wire["activity"]["detail"]["commandOutput"]["command"], "ls -la");
    // The repair changes blocks only; revision and settlement epoch are carried over although the
    // content is different.
    EXPECT_EQ(repaired.snapshot.revision, snapshot.revision);
    EXPECT_EQ(repaired.snapshot.settlement_epoch, snapshot.settlement_epoch);
    // What the repair returns must pass the check for a whole snapshot, not just block by block.
    EXPECT_EQ(outcome(validate_live_timeline_overlay_snapshot(repaired.snapshot)), "<ok>");

    const auto log = platform::log::capture_take();
    const std::string target = "app::db_utils::live_timeline_overlay_repository::command_output_integrity";
    EXPECT_NE(log.find("INFO " + target + ": Repaired a live timeline overlay command descriptor identity"), std::string::npos)
        << log;
    std::size_t drops = 0;
    const std::string dropped = "WARN " + target + ": Dropped invalid live timeline overlay block during read repair";
    // Each search resumes one character past the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    for (auto at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) ++drops;
    // One line for each dropped block, the duplicate included: seven in, four out.
    EXPECT_EQ(drops, 3u) << log;
}

TEST(CommandDescriptorRepair, SnapshotRepairLeavesSoundAndForeignSnapshotsAlone) {
    // One block of each of five kinds, all valid, to show that the repair does not touch what
    // needs no mending.
    const auto sound = snapshot_of({user_block(), command_block(), patch_block(), marker_block(), reply_block()});
    auto repaired = repair_live_timeline_overlay_snapshot(sound);
    EXPECT_FALSE(repaired.changed);
    EXPECT_EQ(repaired.snapshot, sound);

    // It holds a repeated user block and a padded descriptor, both of which would be repaired in a
    // snapshot of the current format.
    auto old = snapshot_of({user_block(), user_block(), with_command("a1", "ls", " ls ")});
    // Another format version turns the repair off altogether, so the snapshot must come back
    // equal, faults included.
    old.format_version = 3;
    auto untouched = repair_live_timeline_overlay_snapshot(old);
    EXPECT_FALSE(untouched.changed);
    EXPECT_EQ(untouched.snapshot, old);

    auto empty = repair_live_timeline_overlay_snapshot(snapshot_of({}, 0, 0));
    // With no blocks there is nothing to mend or drop, and an empty result is not taken for a
    // change.
    EXPECT_FALSE(empty.changed);
    EXPECT_TRUE(empty.snapshot.blocks.empty());
}

} // namespace
} // namespace tovalo::db_utils::live_timeline_overlay_repository
