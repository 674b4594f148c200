/*
 * Checks the rules that overlay blocks and whole snapshots must pass, and the length count for
 * visible text. The block rules are driven by a table: an entry builds a valid fixture block,
 * changes it, and names the exact message expected, or "<ok>" when the change is allowed. Because
 * a block often breaks several rules at once, many entries change the wire row and its settlement
 * together, so that only the rule under test is left to fail. The snapshot test repeats the
 * pattern one level up, with header fields and repeated identities.
 */
#include "db_utils/live_timeline_overlay_repository/validation.hpp"

#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovalo::db_utils::live_timeline_overlay_repository {
namespace {

using namespace testing;
using namespace std::string_literals;
using Block = LiveTimelineOverlayBlock;
using Category = LiveTimelineOverlayActivityCategory;
using Marker = LiveTimelineOverlayMarkerKind;

// Turns a result into one string, so that passing and failing cases can share a table and a
// comparison. The error kind is checked here, once for all cases: a rule that failed with another
// kind would be reported even if its text matched.
std::string validation_outcome(const Result<void>& result) {
    if (result) return "<ok>";
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageError);
    return result.error().detail();
}

// One table entry. The name appears only in failure output, to tell which entry went wrong.
struct Case {
    const char* name;
    // Called anew for each entry, so a change cannot leak into the next one. user_block itself
    // would not fit this signature, since a default argument is not part of a function's type;
    // hence the wrappers below.
    std::function<Block()> make;
    std::function<void(Block&)> change;
    std::string message;  // "<ok>" for a change that still passes
};

// The fixtures with their default ids, as table entries.
Block user() { return user_block(); }
Block system() { return system_block(); }
Block thinking() { return thinking_block(); }
Block reply() { return reply_block(); }
Block command() { return command_block(); }
Block patch() { return patch_block(); }
Block marker() { return marker_block(); }

// Sets both sides, so that a test of the timestamp's own rules does not stumble over the rule that
// the two must agree. The settlement value is passed separately because it is a 64-bit integer and
// cannot hold some of the wire values tried, such as 2^63, which goes with 0.
void set_timestamp(Block& b, const Json& value, std::int64_t settlement) {
    b.wire["timestamp"] = value;
    b.settlement.timestamp = settlement;
}

// Returns a reference into the block, so the entries can assign to or erase parts of the payload
// in place. Meant for activity rows; the other fixtures have no such payload to edit.
Json& activity(Block& b) { return b.wire["activity"]; }
// Used on patch rows, whose activity carries the action with the patch call id and the file
// change.
Json& action(Block& b) { return b.wire["activity"]["action"]; }

// A std::string, so that a literal can be joined to it with +. It must stand before kCases:
// objects at namespace scope in one file are initialised in the order of their definitions, and
// the table reads this one while it is being built.
const std::string kDisagrees = " disagrees with its wire block";

// The messages are compared in full, so an entry also fixes which rule answers first when a change
// breaks more than one. Reordering checks in the validator can therefore fail entries here even if
// it still refuses the same blocks.
const Case kCases[] = {
    // The envelope.
    {"wire not an object", user, [](Block& b) { b.wire = Json::array(); }, "Live timeline overlay block is not an object"},
    {"no type", user, [](Block& b) { b.wire.erase("type"); }, "Live timeline overlay block has no type"},
    {"blank type", user, [](Block& b) { b.wire["type"] = " \u3000"; }, "Live timeline overlay block has no type"},
    {"type not text", user, [](Block& b) { b.wire["type"] = 1; }, "Live timeline overlay block has no type"},
    {"blank id", user, [](Block& b) { b.wire["id"] = ""; }, "Live timeline overlay block has no id"},
    {"no origin", user, [](Block& b) { b.wire.erase("origin"); }, "Live timeline overlay block has no origin"},
    {"other origin", user, [](Block& b) { b.wire["origin"] = "history"; }, "Live timeline overlay block has a non-live origin"},
    {"padded origin", user, [](Block& b) { b.wire["origin"] = " live\n"; }, "<ok>"},
    {"no timestamp", user, [](Block& b) { b.wire.erase("timestamp"); }, "Live timeline overlay block has no integer timestamp"},
    {"fractional timestamp", user, [](Block& b) { set_timestamp(b, 1000.0, 1000); },
     "Live timeline overlay block has no integer timestamp"},
    {"timestamp past i64", user, [](Block& b) { set_timestamp(b, 9223372036854775808ULL, 0); },
     "Live timeline overlay block has no integer timestamp"},
    {"timestamp 2^53", user, [](Block& b) { set_timestamp(b, 9007199254740992LL, 9007199254740992LL); },
     "Live timeline overlay block timestamp is not a safe integer"},
    {"timestamp -2^53", user, [](Block& b) { set_timestamp(b, -9007199254740992LL, -9007199254740992LL); },
     "Live timeline overlay block timestamp is not a safe integer"},
    {"timestamp 2^53-1", user, [](Block& b) { set_timestamp(b, 9007199254740991LL, 9007199254740991LL); }, "<ok>"},
    {"timestamp -(2^53-1)", user, [](Block& b) { set_timestamp(b, -9007199254740991LL, -9007199254740991LL); }, "<ok>"},
    {"no source order", user, [](Block& b) { b.wire.erase("sourceOrder"); }, "Live timeline overlay block has no source order"},
    {"empty source order", user, [](Block& b) { b.wire["sourceOrder"] = Json::array(); },
     "Live timeline overlay block has no source order"},
    {"source order not an array", user, [](Block& b) { b.wire["sourceOrder"] = 1; },
     "Live timeline overlay block has no source order"},
    {"negative source order", user, [](Block& b) { b.wire["sourceOrder"] = Json::array({0, -1}); },
     "Live timeline overlay block source order must contain safe non-negative integers"},
    {"fractional source order", user, [](Block& b) { b.wire["sourceOrder"] = Json::array({0.5}); },
     "Live timeline overlay block source order must contain safe non-negative integers"},
    {"unsafe source order", user, [](Block& b) { b.wire["sourceOrder"] = Json::array({9007199254740992ULL}); },
     "Live timeline overlay block source order must contain safe non-negative integers"},
    {"no run id", user, [](Block& b) { b.wire.erase("runId"); }, "Live timeline overlay block has no run id"},
    {"blank run id", user, [](Block& b) { b.wire["runId"] = "\t"; }, "Live timeline overlay block has no run id"},

    // Agreement of the settlement with the row.
    {"settlement kind keeps padding", user,
     [](Block& b) {
         // Both sides hold the same padded text and are still refused: the wire type is trimmed
         // before the comparison and the settlement kind is not, so "user" meets " user ". The
         // next entry pads only the wire side and passes.
         b.wire["type"] = " user ";
         b.settlement.block_kind = " user ";
     },
     "Live timeline overlay wire and settlement identities disagree"},
    {"padded type, trimmed settlement", user, [](Block& b) { b.wire["type"] = " user "; }, "<ok>"},
    {"other block id", user, [](Block& b) { b.settlement.block_id = "u2"; },
     "Live timeline overlay wire and settlement identities disagree"},
    {"no settlement run id", user, [](Block& b) { b.settlement.run_id.reset(); },
     "Live timeline overlay settlement runId" + kDisagrees},
    {"run id compared untrimmed", user, [](Block& b) { b.wire["runId"] = " run-1"; },
     "Live timeline overlay settlement runId" + kDisagrees},
    {"run id with the same padding", user,
     [](Block& b) {
         // Run ids are compared as they stand, unlike the type. The same leading space on both
         // sides agrees, while padding on the wire alone, as in the entry before, does not.
         b.wire["runId"] = " run-1";
         b.settlement.run_id = " run-1";
     },
     "<ok>"},
    {"other timestamp", user, [](Block& b) { b.settlement.timestamp = 999; },
     "Live timeline overlay wire and settlement timestamps disagree"},
    {"operation id missing in settlement", user, [](Block& b) { b.settlement.operation_id.reset(); },
     "Live timeline overlay settlement operationId" + kDisagrees},
    {"empty operation id needs none", system,
     [](Block& b) {
         // An empty operationId on the wire counts as no id, so the settlement must have none
         // either. Here it holds an empty string, which is a value, and the two disagree.
         b.wire["operationId"] = "";
         b.settlement.operation_id = "";
     },
     "Live timeline overlay settlement operationId" + kDisagrees},
    {"blank operation id is kept", system,
     [](Block& b) {
         // One space is not empty, so it is an id like any other and the settlement must repeat it
         // exactly. This holds for a system row; a user row refuses a blank id by a rule of its
         // own.
         b.wire["operationId"] = " ";
         b.settlement.operation_id = " ";
     },
     "<ok>"},
    {"operation id that is not text needs none", system, [](Block& b) { b.wire["operationId"] = 5; }, "<ok>"},
    {"tool call id in settlement only", thinking, [](Block& b) { b.settlement.tool_call_id = "c"; },
     "Live timeline overlay settlement toolCallId" + kDisagrees},
    {"tool call id on a thinking row", thinking,
     [](Block& b) {
         // With the id on both sides the agreement rule is content, and the block reaches the rule
         // that keeps tool call ids to activity rows. In the entry before, only the settlement has
         // the id, so the agreement rule answers first.
         b.wire["toolCallId"] = "c";
         b.settlement.tool_call_id = "c";
     },
     "Only activity rows can carry activity settlement metadata"},
    {"mirror flag on a thinking row", thinking, [](Block& b) { b.settlement.parent_progress_mirror = true; },
     "Only activity rows can carry activity settlement metadata"},
    {"marker on a system row", system, [](Block& b) { b.settlement.marker_kind = Marker::TaskStarted; },
     "Only activity rows can carry activity settlement metadata"},
    {"item id on a system row", system, [](Block& b) { b.settlement.item_id = "item"; }, "<ok>"},
    {"identity key without NUL", user, [](Block& b) { b.settlement.identity_key = "user u1"; },
     "Live timeline overlay settlement identity key is invalid"},
    {"identity key with the id first", user, [](Block& b) { b.settlement.identity_key = "u1\0user"s; },
     "Live timeline overlay settlement identity key is invalid"},
    {"identity key with a second NUL", user, [](Block& b) { b.settlement.identity_key += '\0'; },
     "Live timeline overlay settlement identity key is invalid"},
    {"NUL inside the id", user,
     [](Block& b) {
         // The literal is split so that the escape ends at \0; written as one, "\01" would be a
         // single octal character. The s suffix keeps the length past the NUL, which gives the
         // three characters u, NUL and 1.
         b.wire["id"] = "u\0" "1"s;
         b.settlement.block_id = "u\0" "1"s;
         // The key is the type, a NUL and the id, so this one has two NULs and is valid. The key
         // in the entry before also has two, but its last NUL is not part of the id u1. A check
         // that merely counted NULs could not tell them apart.
         b.settlement.identity_key = live_timeline_overlay_identity_key("user", "u\0" "1"s);
     },
     "<ok>"},
    {"blank canonical thread", user, [](Block& b) { b.settlement.canonical_thread_id = "\u00A0"; },
     "Live timeline overlay settlement has no canonical thread id"},

    // User, system, thinking and reply rows.
    {"user without text", user, [](Block& b) { b.wire.erase("text"); }, "Live timeline overlay block has no text"},
    {"user with empty text", user, [](Block& b) { b.wire["text"] = ""; }, "<ok>"},
    // A message the agent was given by another than this program (a watched
    // child thread's prompt) has no send operation.
    {"user without operation id", user,
     [](Block& b) {
         // The id is taken from both sides; left in the settlement, it would break the agreement
         // rule instead.
         b.wire.erase("operationId");
         b.settlement.operation_id.reset();
     },
     "<ok>"},
    {"user with a null operation id", user,
     [](Block& b) {
         // A JSON null is treated like a missing key, both for agreement and by the user row's own
         // rule.
         b.wire["operationId"] = nullptr;
         b.settlement.operation_id.reset();
     },
     "<ok>"},
    {"user with a blank operation id", user,
     [](Block& b) {
         // The tab is on both sides, so they agree. What refuses it is the user row's rule: an
         // operation id may be absent, but one that is given must not be blank.
         b.wire["operationId"] = "\t";
         b.settlement.operation_id = "\t";
     },
     "Live timeline overlay block has no operationId"},
    {"user with an operation id that is no text", user,
     [](Block& b) {
         // A number counts as no id when the two sides are compared, which is why the settlement
         // is cleared. The user row's rule still refuses it, because the key is there and is
         // neither null nor text. On a system row such a value passes.
         b.wire["operationId"] = 7;
         b.settlement.operation_id.reset();
     },
     "Live timeline overlay block has no operationId"},
    {"user without status", user, [](Block& b) { b.wire.erase("status"); }, "<ok>"},
    {"user with null status", user, [](Block& b) { b.wire["status"] = nullptr; }, "<ok>"},
    {"user status in capitals", user, [](Block& b) { b.wire["status"] = "Sent"; },
     "Live agent reply has an invalid message status"},
    {"system without text", system, [](Block& b) { b.wire["text"] = nullptr; }, "Live timeline overlay block has no text"},
    {"thinking without start", thinking, [](Block& b) { b.wire.erase("startedAt"); }, "Live thinking block has no integer startedAt"},
    {"thinking start fractional", thinking, [](Block& b) { b.wire["startedAt"] = 1.5; },
     "Live thinking block has no integer startedAt"},
    {"thinking start unsafe", thinking, [](Block& b) { b.wire["startedAt"] = 9007199254740992LL; },
     "Live thinking block has no integer startedAt"},
    {"reply without text", reply, [](Block& b) { b.wire.erase("text"); }, "Live timeline overlay block has no text"},
    {"reply flag not Boolean", reply, [](Block& b) { b.wire["hasVisibleText"] = "true"; },
     "Live agent reply has no Boolean visible-text flag"},
    {"reply without status", reply, [](Block& b) { b.wire.erase("status"); }, "Live agent reply has an invalid message status"},
    {"reply with null status", reply, [](Block& b) { b.wire["status"] = nullptr; },
     "Live agent reply has an invalid message status"},
    {"reply canceled", reply, [](Block& b) { b.wire["status"] = "canceled"; }, "<ok>"},
    {"reply length off by one", reply, [](Block& b) { b.settlement.reply_visible_text_length = 12; },
     "Live agent reply text rank disagrees with its wire block"},
    {"unknown type", user,
     [](Block& b) {
         // Type names are case-sensitive, so "User" is unknown. Block kind, identity key and
         // operation id are set to fit the new type, because a mismatch in one of them would be
         // reported in place of the unknown type.
         b.wire["type"] = "User";
         b.settlement.block_kind = "User";
         b.settlement.identity_key = live_timeline_overlay_identity_key("User", "u1");
         b.settlement.operation_id = "op-1";
     },
     "Unknown live timeline block type 'User'"},

    // Activity settlement.
    {"activity without payload", marker, [](Block& b) { b.wire["activity"] = "event"; },
     "Live activity settlement has no activity wire payload"},
    {"marker missing on the row", marker, [](Block& b) { activity(b).erase("markerKind"); },
     "Live activity marker kind disagrees with its wire block"},
    {"other marker on the row", marker, [](Block& b) { activity(b)["markerKind"] = "task-completed"; },
     "Live activity marker kind disagrees with its wire block"},
    {"marker in capitals on the row", marker, [](Block& b) { activity(b)["markerKind"] = "Task-Started"; },
     "Live activity marker kind disagrees with its wire block"},
    {"marker on the row only", command, [](Block& b) { activity(b)["markerKind"] = "task-started"; },
     "Live activity marker kind disagrees with its wire block"},
    {"marker that is not text goes with none", command, [](Block& b) { activity(b)["markerKind"] = 3; }, "<ok>"},
    {"tool rank on a reasoning row", command,
     [](Block& b) {
         // Category and wire kind change together and so still agree. What remains is the
         // fixture's tool rank, which a reasoning row may not carry.
         b.settlement.activity_category = Category::Reasoning;
         activity(b)["kind"] = "reasoning";
     },
     "Live tool settlement rank has an invalid activity identity"},
    {"tool rank without tool call", command,
     [](Block& b) {
         // Removed from the payload and from the settlement alike, so that agreement holds and the
         // only thing wrong is a tool rank without a tool call.
         activity(b).erase("toolCallId");
         b.settlement.tool_call_id.reset();
     },
     "Live tool settlement rank has an invalid activity identity"},
    {"tool rank beside a patch rank", command,
     [](Block& b) { b.settlement.patch_information_rank = LiveTimelineOverlayPatchInformationRank{}; },
     "Live tool settlement rank has an invalid activity identity"},
    {"patch rank without file identity", patch, [](Block& b) { b.settlement.patch_information_rank.reset(); },
     "Live patch settlement rank and file identity must appear together"},
    {"patch path without kind", patch,
     [](Block& b) {
         // The rank goes and the file identity loses its kind but keeps its path. This breaks two
         // rules, and the incomplete identity is reported ahead of the rule that rank and identity
         // appear together, which answers in the first of these entries.
         b.settlement.patch_information_rank.reset();
         b.settlement.patch_kind.reset();
     },
     "Live patch settlement has an incomplete file identity"},
    {"move path on an added file", patch, [](Block& b) { b.settlement.patch_kind = "add"; },
     "Live patch settlement has an incomplete file identity"},
    {"turn id on a completion marker", marker,
     [](Block& b) {
         // The marker changes on both sides and so agrees, but the fixture's task-started turn id
         // stays behind. That id is allowed only beside a task-started marker.
         b.settlement.marker_kind = Marker::TaskCompleted;
         activity(b)["markerKind"] = "task-completed";
     },
     "Live task-start settlement has a non-task-started marker"},
    {"turn id without marker", marker,
     [](Block& b) {
         // No marker at all is refused with the same message as a wrong one.
         b.settlement.marker_kind.reset();
         activity(b).erase("markerKind");
     },
     "Live task-start settlement has a non-task-started marker"},
    {"terminal id on a start marker", marker, [](Block& b) { b.settlement.terminal_marker_id = "end"; },
     "Live settled-run record has a non-run-outcome marker"},
    {"terminal id on an aborted turn", marker,
     [](Block& b) {
         // The turn id has to go first, since it would be refused beside any marker but
         // task-started. With turn-aborted on both sides the row records how a run ended, and a
         // terminal marker id is then allowed. The entry before shows the same id refused on a
         // start marker.
         b.settlement.task_started_turn_id.reset();
         b.settlement.marker_kind = Marker::TurnAborted;
         activity(b)["markerKind"] = "turn-aborted";
         b.settlement.terminal_marker_id = "end";
     },
     "<ok>"},
    {"blank activity kind", marker, [](Block& b) { activity(b)["kind"] = " "; }, "Live timeline overlay block has no kind"},
    {"communication row of kind event", marker, [](Block& b) { b.settlement.activity_category = Category::AgentCommunication; },
     "<ok>"},
    {"communication row of its own kind", marker,
     [](Block& b) {
         // The category is not matched by its own name: a communication row passes with the wire
         // kind "event", as in the entry before, and fails with "agent-communication".
         b.settlement.activity_category = Category::AgentCommunication;
         activity(b)["kind"] = "agent-communication";
     },
     "Live activity category disagrees with its wire kind"},
    {"output row of kind command", command, [](Block& b) { b.settlement.activity_category = Category::ToolOutput; },
     "Live activity category disagrees with its wire kind"},
    {"uncategorised row of any kind", command,
     [](Block& b) {
         // Without a category there is nothing for the wire kind to agree with, so an arbitrary
         // word passes. The tool rank is removed too, which keeps the rank rules out of this
         // entry.
         b.settlement.activity_category.reset();
         b.settlement.tool_information_rank.reset();
         activity(b)["kind"] = "anything";
     },
     "<ok>"},
    {"patch row in the reasoning category", patch, [](Block& b) { b.settlement.activity_category = Category::Reasoning; },
     "Live patch category disagrees with its wire kind"},
    {"patch row of kind command", patch, [](Block& b) { activity(b)["kind"] = "command"; },
     "Live patch category disagrees with its wire kind"},
    {"patch row as tool output", patch, [](Block& b) { b.settlement.activity_category = Category::ToolOutput; }, "<ok>"},

    // Patch rows.
    {"patch without action", patch, [](Block& b) { activity(b).erase("action"); }, "Live patch settlement has no patch action"},
    {"patch with another action", patch, [](Block& b) { action(b)["type"] = "show-diff"; },
     "Live patch settlement has a non-patch action"},
    {"patch call id differs", patch, [](Block& b) { action(b)["patchCallId"] = "patch-2"; },
     "Live timeline overlay settlement patchCallId" + kDisagrees},
    {"patch without file change", patch, [](Block& b) { action(b)["fileChange"] = "a.txt"; },
     "Live patch settlement has no file change"},
    {"patch path differs", patch, [](Block& b) { action(b)["fileChange"]["path"] = "c.txt"; },
     "Live timeline overlay settlement path" + kDisagrees},
    {"patch without kind", patch, [](Block& b) { action(b)["fileChange"].erase("kind"); },
     "Live patch settlement has no file-change kind"},
    {"patch kind differs", patch, [](Block& b) { action(b)["fileChange"]["kind"]["type"] = "add"; },
     "Live timeline overlay settlement type" + kDisagrees},
    {"move path missing on the row", patch, [](Block& b) { action(b)["fileChange"]["kind"].erase("movePath"); },
     "Live patch settlement move path disagrees with its wire block"},
    {"empty move path on both", patch,
     [](Block& b) {
         // An empty move path is a value like any other and passes when both sides have it. This
         // differs from operationId, where empty text on the wire counts as none.
         action(b)["fileChange"]["kind"]["movePath"] = "";
         b.settlement.patch_move_path = "";
     },
     "<ok>"},
    {"empty move path on the row only", patch,
     [](Block& b) {
         // For the same reason an empty path on the wire does not agree with a settlement that has
         // none.
         action(b)["fileChange"]["kind"]["movePath"] = "";
         b.settlement.patch_move_path.reset();
     },
     "Live patch settlement move path disagrees with its wire block"},

    // The activity payload.
    {"activity without title", command, [](Block& b) { activity(b).erase("title"); }, "Live timeline overlay block has no title"},
    {"activity without display", command, [](Block& b) { activity(b).erase("display"); }, "Live activity has no display contract"},
    {"display mode in capitals", command, [](Block& b) { activity(b)["display"]["mode"] = "Default"; },
     "Live activity has an invalid display mode"},
    {"no summary style", command, [](Block& b) { activity(b)["display"].erase("summaryStyle"); },
     "Live activity has an invalid summary style"},
    {"unknown activity status", command, [](Block& b) { activity(b)["status"] = "done"; }, "Live activity has an invalid status"},
    {"null activity status", command, [](Block& b) { activity(b)["status"] = nullptr; }, "<ok>"},
    {"declined activity", command, [](Block& b) { activity(b)["status"] = "declined"; }, "<ok>"},
    {"descriptor for another command", command,
     [](Block& b) { activity(b)["detail"]["commandOutput"]["command"] = "ls"; },
     "Live command output command disagrees with its shell command"},
};

TEST(OverlayBlockValidation, EveryRuleAnswersWithItsMessage) {
    for (const auto& c : kCases) {
        Block block = c.make();
        // The untouched fixture must pass, or the message checked below might come from the
        // fixture and not from the change. ASSERT ends the whole loop here, since a broken fixture
        // would make the later results meaningless.
        ASSERT_EQ(validation_outcome(validate_live_timeline_overlay_block(block)), "<ok>") << c.name << " (unchanged)";
        c.change(block);
        // EXPECT lets the loop go on, so one run lists each entry that fails, by name.
        EXPECT_EQ(validation_outcome(validate_live_timeline_overlay_block(block)), c.message) << c.name;
    }
}

TEST(OverlaySnapshotValidation, HeaderRulesComeBeforeTheBlocks) {
    // The snapshot counterpart of Case. It needs no make function, because all entries start from
    // the same snapshot.
    struct SnapshotCase {
        const char* name;
        std::function<void(LiveTimelineOverlaySnapshot&)> change;
        // A std::string and not a char pointer, because the duplicate-identity message contains a
        // NUL: a pointer would end the expected text after 'user.
        std::string message;
    };
    // The lambdas take auto& to stay short; storing them in the std::function fixes the parameter
    // as a snapshot. Revision and epoch are both tried on each side of their limit: 2^53 - 1
    // passes and 2^53 fails.
    const SnapshotCase cases[] = {
        {"old format", [](auto& s) { s.format_version = 3; }, "Unsupported live timeline overlay format version 3"},
        {"revision 2^53", [](auto& s) { s.revision = 9007199254740992ULL; },
         "Live timeline overlay revision is not a JavaScript-safe integer"},
        {"revision 2^53-1", [](auto& s) { s.revision = JS_MAX_SAFE_INTEGER; }, "<ok>"},
        {"revision 0 with blocks", [](auto& s) { s.revision = 0; }, "A non-empty live timeline overlay must have a durable revision"},
        {"revision 0 without blocks",
         [](auto& s) {
             // Revision 0 means that nothing has been stored yet, which fits only an empty
             // snapshot. It is what a reader gets for a missing target while the watermark is
             // still 0.
             s.revision = 0;
             s.blocks.clear();
         },
         "<ok>"},
        {"epoch 2^53", [](auto& s) { s.settlement_epoch = 9007199254740992ULL; },
         "Live timeline overlay settlement epoch is not a JavaScript-safe integer"},
        {"epoch 2^53-1", [](auto& s) { s.settlement_epoch = JS_MAX_SAFE_INTEGER; }, "<ok>"},
        {"a failing block", [](auto& s) { s.blocks[1].wire["origin"] = "remote"; }, "Live timeline overlay block has a non-live origin"},
        {"a repeated identity", [](auto& s) { s.blocks.push_back(user_block("u1")); },
         "Live timeline overlay contains duplicate identity 'user\0u1'"s},
        // The repeat's own rules run first.
        {"a repeated identity that also fails",
         [](auto& s) {
             // The snapshot already holds u1 as its first block, so this one breaks two rules: the
             // repeated identity and the unknown status. The expected message is the one for the
             // status.
             auto repeat = user_block("u1");
             repeat.wire["status"] = "lost";
             s.blocks.push_back(repeat);
         },
         "Live agent reply has an invalid message status"},
    };
    for (const auto& c : cases) {
        // Built anew for each case. Its default revision is above 0, or the check on the next line
        // would fail, since a snapshot with blocks needs a durable revision. blocks[1] in the
        // cases is the command block.
        auto snapshot = snapshot_of({user_block("u1"), command_block(), patch_block(), reply_block()});
        ASSERT_EQ(validation_outcome(validate_live_timeline_overlay_snapshot(snapshot)), "<ok>");
        c.change(snapshot);
        EXPECT_EQ(validation_outcome(validate_live_timeline_overlay_snapshot(snapshot)), c.message) << c.name;
    }
}

// Names a broken fixture directly, whether or not the case table uses it. On failure the wire JSON
// is printed, as the blocks have no case name here.
TEST(OverlayBlockValidation, EveryRowTypeBuiltByTheFixturesPasses) {
    for (const auto& block : {user_block(), system_block(), thinking_block(), reply_block(), command_block(), patch_block(),
                              marker_block()}) {
        EXPECT_EQ(validation_outcome(validate_live_timeline_overlay_block(block)), "<ok>") << block.wire.dump();
    }
}

// The text is counted as if trimmed, with each run of white space inside it reduced to one space.
// "  hello   world " and a line break thus count as "hello world", 5 + 1 + 5 = 11.
TEST(OverlayVisibleTextLength, CountsCharactersWithOneSpaceBetweenWords) {
    struct LengthCase {
        std::string text;
        std::uint64_t length;
    };
    // White space includes Unicode characters such as U+3000 and U+2028, so "one", U+2028 and
    // "two" give 3 + 1 + 3 = 7. The emoji takes four bytes in UTF-8 but counts once, so with the
    // space and the x it makes 3. In the last row the literal is split because a hex escape takes
    // as many digits as follow, and the b would otherwise become part of it.
    const LengthCase cases[] = {
        {"", 0},
        {" \t\n\u3000", 0},
        {"hello", 5},
        {"  hello   world \n", 11},
        {"\n hello \t\n world  \r\n", 11},
        {"one\u2028two", 7},
        {"\u00E9t\u00E9", 3},          // scalar values, not bytes
        {"a\u200Bb", 3},               // zero width space is no white space
        {"\xF0\x9F\x98\x80 x", 3},     // one astral character
        {"a\xFF" "b", 3},              // an invalid byte counts as one replacement character
    };
    // The text is printed as it is on failure, so rows made of white space or odd bytes are easier
    // to recognise by their expected length.
    for (const auto& c : cases) EXPECT_EQ(normalized_visible_text_length(c.text), c.length) << c.text;
}

} // namespace
} // namespace tovalo::db_utils::live_timeline_overlay_repository
