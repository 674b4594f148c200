/*
 * Pins the stored JSON text of a live timeline overlay snapshot: how a text is classified by
 * format version, how a snapshot is written, and how it is read back, in full or for its
 * settlements alone. Blocks come from the builders in overlay_blocks.hpp, are turned into text or
 * edited as text, and then go through classify_stored_format, the full read and the metadata read.
 * Error messages are compared in full or by their beginning, so rewording one breaks these tests.
 * The last tests cover equality, rank order, identity keys and the wire form that leaves the
 * storage fields out.
 */
#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::db_utils::live_timeline_overlay_repository {
namespace {

using namespace testing;
using namespace std::string_literals;

constexpr std::string_view kSystemSnapshotText =
    R"({"formatVersion":4,"settlementEpoch":2,"revision":7,"blocks":[{"wire":{"id":"s1","origin":"live",)"
    R"("runId":"run-1","sourceOrder":[0,1],"text":"note","timestamp":1000,"type":"system"},"settlement":)"
    R"({"identityKey":"system\u0000s1","blockKind":"system","blockId":"s1","runId":"run-1",)"
    R"("canonicalThreadId":"thread-1","parentProgressMirror":false,"operationId":null,"itemId":null,)"
    R"("toolCallId":null,"activityCategory":null,"markerKind":null,"taskStartedTurnId":null,)"
    R"("terminalMarkerId":null,"patchCallId":null,"patchPath":null,"patchKind":null,"patchMovePath":null,)"
    R"("patchInformationRank":null,"toolInformationRank":null,"replyVisibleTextLength":0,"timestamp":1000}}]})";

// The check is non-fatal because the ASSERT macros of gtest need a function that returns void. A
// failed write is recorded here and gives an empty string, so the error is not dereferenced and
// the caller's comparison still runs.
std::string text_of(const LiveTimelineOverlaySnapshot& snapshot) {
    auto text = to_json_text(snapshot);
    EXPECT_TRUE(text) << text.error().detail();
    return text ? *text : std::string();
}

// Goes through the ordered form to keep the declared key order; a plain nlohmann::json would sort
// the keys.
std::string settlement_text(const LiveTimelineOverlaySettlement& s) { return platform::json::dump(to_ordered_json(s)); }

// The stored text of one block with its settlement given as text.
std::string document_with_settlement(std::string_view settlement) {
    // The wire is an empty object, which the full read accepts, so an error comes from the
    // settlement. The settlement is pasted in unparsed, which lets callers pass null, an array or
    // a repeated key.
    return R"({"formatVersion":4,"settlementEpoch":0,"revision":1,"blocks":[{"wire":{},"settlement":)" +
           std::string(settlement) + "}]}";
}

// Returns a marker text on success, so that one table can hold accepted and refused settlements
// side by side.
std::string settlement_error(std::string_view settlement) {
    auto read = read_live_timeline_overlay_snapshot(document_with_settlement(settlement));
    return read ? "<ok>" : read.error().detail();
}

// Versions below 4 are Obsolete and hand over their epoch, or 0 when it is absent. Version 4 is
// Current and reports epoch 0, even where the text says 1.
TEST(OverlayStoredFormat, ClassifiesByVersionAndCarriesTheObsoleteEpoch) {
    using Kind = StoredOverlayFormat::Kind;
    struct Case {
        std::string_view text;
        Kind kind;
        std::uint64_t epoch;
    };
    // The second text shows that other fields are skipped whatever their type: blocks is a string
    // there. 9007199254740991 is 2^53 - 1, the largest JavaScript-safe integer and so the upper
    // edge for an epoch. The array form goes by position: [3, 5] is version 3 with epoch 5, and
    // [1] leaves the epoch at 0.
    const Case cases[] = {
        {R"({"formatVersion":2})", Kind::Obsolete, 0},
        {R"({"formatVersion":3,"settlementEpoch":7,"blocks":"no longer meaningful","x":[{"y":[]}]})", Kind::Obsolete, 7},
        {R"({"formatVersion":0,"settlementEpoch":9007199254740991})", Kind::Obsolete, 9007199254740991},
        {R"({"settlementEpoch":1,"formatVersion":4,"revision":3,"blocks":[]})", Kind::Current, 0},
        {R"( [3, 5] )", Kind::Obsolete, 5},
        {R"([1])", Kind::Obsolete, 0},
    };
    for (const auto& c : cases) {
        auto format = classify_stored_format(c.text);
        // Fatal, because the next lines dereference the result.
        ASSERT_TRUE(format) << c.text << ": " << format.error().detail();
        EXPECT_EQ(format->kind, c.kind) << c.text;
        EXPECT_EQ(format->settlement_epoch, c.epoch) << c.text;
    }
}

// A text that cannot be read as version and epoch gets the shared prefix plus the parser's reason.
// A readable one with an epoch out of range or a version above 4 gets a message of its own.
TEST(OverlayStoredFormat, RefusesWhatItCannotClassify) {
    const std::string invalid = "Live timeline overlay format version is missing or invalid: ";
    const std::string unsafe_epoch = "Live timeline overlay settlement epoch is not a JavaScript-safe integer";
    struct Case {
        std::string text;
        std::string message;
    };
    // 9007199254740992 is 2^53, one past the safe range. 4294967295 fits a u32 and is reported as
    // unsupported, while 4294967296 does not fit and is reported as invalid. 4.0 is refused though
    // it is whole, and a repeated field even when both values agree. Columns count from 1: the
    // first object takes 19 characters and a space the 20th, so the second brace is at 21. The 200
    // nested arrays sit in a field the classifier does not use, yet still hit the depth limit.
    const Case cases[] = {
        {R"({"formatVersion":3,"settlementEpoch":9007199254740992})", unsafe_epoch},
        // The epoch is checked before the version.
        {R"({"formatVersion":9,"settlementEpoch":18446744073709551615})", unsafe_epoch},
        {R"({"formatVersion":5})", "Unsupported live timeline overlay format version 5"},
        {R"({"formatVersion":4294967295})", "Unsupported live timeline overlay format version 4294967295"},
        {R"({"formatVersion":4294967296})", invalid + "invalid value: integer `4294967296`, expected u32"},
        {R"({"formatVersion":-1})", invalid + "invalid value: integer `-1`, expected u32"},
        {R"({"formatVersion":4.0})", invalid + "invalid type: floating point `4.0`, expected u32"},
        {R"({"settlementEpoch":1})", invalid + "missing field `formatVersion`"},
        {R"({"formatVersion":4,"settlementEpoch":-1})", invalid + "invalid value: integer `-1`, expected u64"},
        {R"({"formatVersion":4,"settlementEpoch":null})", invalid + "invalid type: null, expected u64"},
        {R"({"formatVersion":4,"settlementEpoch":18446744073709551616})",
         invalid + "invalid type: floating point"},
        {R"({"formatVersion":4,"formatVersion":4})", invalid + "duplicate field `formatVersion`"},
        {R"({"formatVersion":3,"settlementEpoch":1,"settlementEpoch":1})", invalid + "duplicate field `settlementEpoch`"},
        {"", invalid + "EOF while parsing a value at line 1 column 0"},
        {R"({"formatVersion":4} {})", invalid + "trailing characters at line 1 column 21"},
        {R"({"formatVersion":3,"blocks":[1,})", invalid},
        {R"([])", invalid + "invalid length 0, expected struct StoredFormatDiscriminator with 1 to 2 elements"},
        {R"([3,1,[]])", invalid + "invalid length 3, expected struct StoredFormatDiscriminator with 1 to 2 elements"},
        {R"("4")", invalid + "invalid type: string \"4\", expected struct StoredFormatDiscriminator"},
        {R"({"formatVersion":3,"blocks":)" + std::string(200, '[') + std::string(200, ']') + "}",
         invalid + "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto format = classify_stored_format(c.text);
        ASSERT_FALSE(format) << c.text;
        EXPECT_EQ(format.error().kind(), ErrorKind::StorageError);
        EXPECT_TRUE(format.error().detail().starts_with(c.message)) << c.text << "\n  got " << format.error().detail();
        // Messages without the shared prefix must match in full. The others are compared by their
        // beginning, so a case may leave out the end of the parser's text, such as how
        // 18446744073709551616 is printed as a floating point number.
        if (!c.message.starts_with(invalid)) {
            EXPECT_EQ(format.error().detail(), c.message) << c.text;
        }
    }
}

TEST(OverlaySnapshotText, WritesCompactlyInDeclaredOrderWithNulls) {
    EXPECT_EQ(text_of(snapshot_of({system_block()})), kSystemSnapshotText);

    // A default settlement leaves its 14 optional fields unset, run_id among them, and each is
    // written as null instead of being left out.
    LiveTimelineOverlaySettlement bare;
    const auto text = settlement_text(bare);
    std::size_t nulls = 0;
    // The search resumes one character past the last hit, or it would find the same match again
    // and not end.
    for (auto at = text.find(":null"); at != std::string::npos; at = text.find(":null", at + 1)) ++nulls;
    EXPECT_EQ(nulls, 14u);
    // nlohmann::json::parse sorts the keys, so this also shows that the settlement reader does not
    // depend on their order.
    EXPECT_EQ(read_live_timeline_overlay_settlement(nlohmann::json::parse(text)), bare);

    auto ranks = command_block().settlement;
    // The patch rank and marker are added to a settlement that already has a tool rank, so both
    // nested objects and the spelling of an enum value show in the text. The three true flags
    // expected below are the ones command_block sets.
    ranks.patch_information_rank = LiveTimelineOverlayPatchInformationRank{2, 30};
    ranks.marker_kind = LiveTimelineOverlayMarkerKind::ThreadRolledBack;
    const auto ranked = settlement_text(ranks);
    EXPECT_NE(ranked.find(R"("activityCategory":"tool-call","markerKind":"thread-rolled-back")"), std::string::npos);
    EXPECT_NE(ranked.find(R"("patchInformationRank":{"statusRank":2,"payloadRank":30},"toolInformationRank":)"
                          R"({"outputPresent":true,"outputStructured":true,"outputGeneration":0,"outputByteLength":0,)"
                          R"("outputComplete":false,"outputContentLength":0,"commandIsCommand":true,)"
                          R"("commandHasShellCommand":false,"commandShellCommandLength":0,)"
                          R"("commandShownCommandLength":0,"commandTitleLength":0})"),
              std::string::npos)
        << ranked;
}

TEST(OverlaySnapshotText, ReadsBackWhatItWrote) {
    // One block from each builder. The edits below go by position: 0 is the user block, 4 the
    // command and 6 the marker.
    auto snapshot = snapshot_of({user_block(), system_block(), thinking_block(), reply_block(), command_block(),
                                 patch_block(), marker_block()});
    // Two UTF-8 bytes that form one non-ASCII letter, which must survive writing and reading.
    snapshot.blocks[0].settlement.item_id = "item-\xC3\xA9";
    snapshot.blocks[4].settlement.parent_progress_mirror = true;
    snapshot.blocks[6].settlement.terminal_marker_id = "";  // empty is present, not absent
    const auto text = text_of(snapshot);
    auto read = read_live_timeline_overlay_snapshot(text);
    ASSERT_TRUE(read) << read.error().detail();
    EXPECT_EQ(*read, snapshot);
    // Comparing the texts as well shows that a second write is stable byte for byte, which equal
    // structs alone would not prove.
    EXPECT_EQ(text_of(*read), text);
}

// Unknown keys are tolerated by the read but have no place in the structs, so writing again gives
// the original text without them.
TEST(OverlaySnapshotText, DropsUndeclaredKeysOnRewrite) {
    std::string text(kSystemSnapshotText);
    // The three inserts cover three levels: snapshot, block and settlement. Position 1 is just
    // past the opening brace. The other two places are searched for afresh, since each insert
    // shifts the text behind it.
    text.insert(1, R"("extraTop":{"a":[1,2]},)");
    text.insert(text.find(R"("wire")"), R"("extraBlock":null,)");
    text.insert(text.find(R"("identityKey")"), R"("extraSettlement":"x",)");
    auto read = read_live_timeline_overlay_snapshot(text);
    ASSERT_TRUE(read) << read.error().detail();
    EXPECT_EQ(text_of(*read), kSystemSnapshotText);
}

// A record may be an array of its values in declared order instead of an object. The text below
// uses that form at each level: snapshot, block, settlement and both ranks.
TEST(OverlaySnapshotText, AcceptsTheArrayFormOfEveryRecord) {
    const auto block = command_block();
    auto settlement = nlohmann::json::array();
    const auto ordered = to_ordered_json(block.settlement);
    // Walking the ordered form yields the 21 values in declared order, so a value's position
    // stands for its field. Converting the whole object to nlohmann::json first would sort it by
    // key and put values in the wrong places.
    for (const auto& value : ordered) settlement.push_back(nlohmann::json(value));
    // The tool rank as an array too.
    settlement[18] = nlohmann::json::array({true, true, 0, 0, false, 0, true, false, 0, 0, 0});
    // Counted from identityKey at 0, patchInformationRank is 17 and toolInformationRank 18. The
    // tool array repeats the rank command_block already has, but that block has no patch rank, so
    // this is the one change the expected snapshot needs.
    settlement[17] = nlohmann::json::array({1, 5});
    // 4, 2 and 7 are format version, epoch and revision, equal to what snapshot_of gives by
    // default.
    const auto array_text =
        nlohmann::json::array({4, 2, 7, nlohmann::json::array({nlohmann::json::array({block.wire, settlement})})}).dump();
    auto read = read_live_timeline_overlay_snapshot(array_text);
    ASSERT_TRUE(read) << read.error().detail();
    auto expected = snapshot_of({block});
    expected.blocks[0].settlement.patch_information_rank = LiveTimelineOverlayPatchInformationRank{1, 5};
    EXPECT_EQ(*read, expected);

    auto metadata = read_live_timeline_overlay_metadata(array_text);
    ASSERT_TRUE(metadata) << metadata.error().detail();
    EXPECT_EQ(metadata->blocks.at(0).settlement, expected.blocks[0].settlement);
}

// No default fills a missing tail and no extra value is ignored, unlike the classifier's array
// form, which takes one or two elements.
TEST(OverlaySnapshotText, RefusesArraysOfTheWrongLength) {
    const auto block = system_block();
    const auto settlement_values = [&] {
        auto values = nlohmann::json::array();
        const auto ordered = to_ordered_json(block.settlement);
        for (const auto& value : ordered) values.push_back(nlohmann::json(value));
        return values;
    };
    // Without its last value, timestamp, the settlement has 20 elements; with one added it has 22.
    auto short_settlement = settlement_values();
    short_settlement.erase(short_settlement.size() - 1);
    auto long_settlement = settlement_values();
    long_settlement.push_back(0);
    const auto blocks_of = [](nlohmann::json block) { return nlohmann::json::array({std::move(block)}); };
    struct Case {
        nlohmann::json document;
        std::string message;
    };
    const Case cases[] = {
        {nlohmann::json::array({4, 0, 0}), "invalid length 3, expected struct LiveTimelineOverlaySnapshot with 4 elements"},
        {nlohmann::json::array({4, 0, 0, nlohmann::json::array(), 1}),
         "invalid length 5, expected struct LiveTimelineOverlaySnapshot with 4 elements"},
        {nlohmann::json::array({4, 0, 1, blocks_of(nlohmann::json::array({block.wire}))}),
         "invalid length 1, expected struct LiveTimelineOverlayBlock with 2 elements"},
        {nlohmann::json::array({4, 0, 1, blocks_of(nlohmann::json::array({block.wire, settlement_values(), 1}))}),
         "invalid length 3, expected struct LiveTimelineOverlayBlock with 2 elements"},
        {nlohmann::json::array({4, 0, 1, blocks_of(nlohmann::json::array({block.wire, short_settlement}))}),
         "invalid length 20, expected struct LiveTimelineOverlaySettlement with 21 elements"},
        {nlohmann::json::array({4, 0, 1, blocks_of(nlohmann::json::array({block.wire, long_settlement}))}),
         "invalid length 22, expected struct LiveTimelineOverlaySettlement with 21 elements"},
    };
    for (const auto& c : cases) {
        auto read = read_live_timeline_overlay_snapshot(c.document.dump());
        ASSERT_FALSE(read) << c.document.dump();
        EXPECT_EQ(read.error().detail(), c.message);
        // The metadata read checks the same lengths, block and settlement included, and puts its
        // own prefix before the same message.
        auto metadata = read_live_timeline_overlay_metadata(c.document.dump());
        ASSERT_FALSE(metadata);
        EXPECT_EQ(metadata.error().detail(), "Live timeline overlay is invalid during replacement: " + c.message);
    }
    auto rank = settlement_values();
    // This settlement array goes into a block written as an object, so the two forms can be mixed
    // in one document.
    rank[17] = nlohmann::json::array({1});
    EXPECT_EQ(settlement_error(rank.dump()),
              "invalid length 1, expected struct LiveTimelineOverlayPatchInformationRank with 2 elements");
    // Clears the first bad rank, for which null is valid, so that the error now comes from
    // position 18.
    rank[17] = nullptr;
    rank[18] = nlohmann::json::array({true});
    EXPECT_EQ(settlement_error(rank.dump()),
              "invalid length 1, expected struct LiveTimelineOverlayToolInformationRank with 11 elements");
}

TEST(OverlaySnapshotText, SettlementFieldsReadStrictly) {
    const auto base = nlohmann::json::parse(settlement_text(system_block().settlement));
    const auto with = [&](std::string_view key, nlohmann::json value) {
        auto s = base;
        s[std::string(key)] = std::move(value);
        return s.dump();
    };
    const auto without = [&](std::initializer_list<std::string_view> keys) {
        auto s = base;
        for (auto key : keys) s.erase(std::string(key));
        return s.dump();
    };
    struct Case {
        std::string settlement;
        std::string error;
    };
    // An optional field such as runId may be absent or null; a required one such as
    // parentProgressMirror may be neither. When two are missing, the one declared first is named:
    // blockId, not timestamp. timestamp is signed and takes -1, replyVisibleTextLength is unsigned
    // and does not, and 1.0 does not count as an integer. Enum names must match in case, and
    // 4294967296 is one past the u32 range of statusRank.
    const Case cases[] = {
        {without({"runId"}), "<ok>"},
        {with("runId", nullptr), "<ok>"},
        {with("timestamp", -1), "<ok>"},
        {with("toolInformationRank", nullptr), "<ok>"},
        {without({"timestamp"}), "missing field `timestamp`"},
        {without({"blockId", "timestamp"}), "missing field `blockId`"},
        {without({"parentProgressMirror"}), "missing field `parentProgressMirror`"},
        {with("parentProgressMirror", nullptr), "invalid type: null, expected a boolean"},
        {with("replyVisibleTextLength", -1), "invalid value: integer `-1`, expected u64"},
        {with("replyVisibleTextLength", 1.0), "invalid type: floating point `1.0`, expected u64"},
        {with("canonicalThreadId", nullptr), "invalid type: null, expected a string"},
        {with("markerKind", "Task-Started"),
         "unknown variant `Task-Started`, expected one of `task-started`, `task-completed`, `task-failed`, "
         "`task-cancelled`, `turn-aborted`, `context-compacting`, `context-compacted`, `thread-rolled-back`"},
        {with("activityCategory", "TOOL-CALL"),
         "unknown variant `TOOL-CALL`, expected one of `tool-call`, `tool-output`, `reasoning`, `event`, "
         "`agent-communication`"},
        {with("activityCategory", 1), "invalid type: integer `1`, expected a string"},
        {with("patchInformationRank", {{"statusRank", 4294967296}, {"payloadRank", 1}}),
         "invalid value: integer `4294967296`, expected u32"},
        {with("patchInformationRank", {{"statusRank", 1}}), "missing field `payloadRank`"},
        {with("toolInformationRank", "rank"),
         "invalid type: string \"rank\", expected struct LiveTimelineOverlayToolInformationRank"},
        {"null", "invalid type: null, expected struct LiveTimelineOverlaySettlement"},
    };
    for (const auto& c : cases) EXPECT_EQ(settlement_error(c.settlement), c.error) << c.settlement;

    // Built as text because a nlohmann::json object cannot hold one key twice. The 25 characters
    // compared reach exactly to the end of the quoted field name, so what follows it does not
    // matter.
    std::string repeated = base.dump();
    repeated.insert(1, R"("blockId":"s1",)");
    EXPECT_EQ(settlement_error(repeated).substr(0, 25), "duplicate field `blockId`");
}

TEST(OverlaySnapshotText, FullAndMetadataReadsShareTheirShapeRules) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string no_wire(kSystemSnapshotText);
    // Misspelling a key makes it an undeclared one, which is skipped, so the declared field then
    // counts as missing. The other two edits work the same way.
    no_wire.replace(no_wire.find(R"("wire")"), 6, R"("wirx")");
    std::string no_settlement(kSystemSnapshotText);
    // The closing quote in the search matters: without it settlementEpoch, which comes earlier in
    // the text, would match first.
    no_settlement.replace(no_settlement.find(R"("settlement")"), 12, R"("settlemenx")");
    std::string no_revision(kSystemSnapshotText);
    no_revision.replace(no_revision.find(R"("revision")"), 10, R"("revisiox")");
    std::string trailing = std::string(kSystemSnapshotText) + " 1";
    std::string repeated_wire_key(kSystemSnapshotText);
    // Puts a second id in front of the real one inside the wire row. This text stays out of the
    // table because the two reads disagree on it.
    repeated_wire_key.insert(repeated_wire_key.find(R"("id":"s1")"), R"("id":"s0",)");
    const Case cases[] = {
        {no_wire, "missing field `wire`"},
        {no_settlement, "missing field `settlement`"},
        {no_revision, "missing field `revision`"},
        {trailing, "trailing characters at line 1 column"},
        {R"({"formatVersion":4,"settlementEpoch":0,"revision":0,"blocks":{}})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto full = read_live_timeline_overlay_snapshot(c.text);
        ASSERT_FALSE(full) << c.text;
        EXPECT_TRUE(full.error().detail().starts_with(c.error)) << full.error().detail();
        auto metadata = read_live_timeline_overlay_metadata(c.text);
        ASSERT_FALSE(metadata) << c.text;
        EXPECT_EQ(metadata.error().kind(), ErrorKind::StorageError);
        EXPECT_TRUE(metadata.error().detail().starts_with("Live timeline overlay is invalid during replacement: " + c.error))
            << metadata.error().detail();
    }
    // A key repeated inside a wire row is refused by the full read only: the
    // metadata read keeps nothing of the row.
    EXPECT_EQ(read_live_timeline_overlay_snapshot(repeated_wire_key).error().detail().substr(0, 20), "duplicate field `id`");
    EXPECT_TRUE(read_live_timeline_overlay_metadata(repeated_wire_key));
}

TEST(OverlaySnapshotText, MetadataReadTakesAnyWellFormedWirePayload) {
    const auto settlement = settlement_text(system_block().settlement);
    // The top-level fields and the two block keys are written in reverse of their declared order,
    // so this also checks that neither read depends on key order.
    for (std::string_view wire : {"12", "null", R"("text")", R"([1,[2,{"a":[]}]])", R"({"deep":[[[[{}]]]]})"}) {
        const std::string text = R"({"blocks":[{"settlement":)" + settlement + R"(,"wire":)" + std::string(wire) +
                                 R"(}],"revision":9,"settlementEpoch":3,"formatVersion":4})";
        auto metadata = read_live_timeline_overlay_metadata(text);
        ASSERT_TRUE(metadata) << wire << ": " << metadata.error().detail();
        EXPECT_EQ(metadata->format_version, 4u);
        EXPECT_EQ(metadata->settlement_epoch, 3u);
        EXPECT_EQ(metadata->revision, 9u);
        ASSERT_EQ(metadata->blocks.size(), 1u);
        EXPECT_EQ(metadata->blocks[0].settlement, system_block().settlement);
        // The full read takes it too: only validation asks for an object.
        EXPECT_TRUE(read_live_timeline_overlay_snapshot(text)) << wire;
    }
    // A wire that is not kept must still be valid JSON. These are an array cut off after a comma,
    // an object without a colon, a shortened true, and a unicode escape with two hex digits
    // instead of four.
    const std::string_view malformed[] = {"[1,", R"({"a" 1})", "tru", R"("\u12")"};
    for (std::string_view wire : malformed) {
        const std::string text = R"({"formatVersion":4,"settlementEpoch":0,"revision":1,"blocks":[{"wire":)" +
                                 std::string(wire) + R"(,"settlement":)" + settlement + "}]}";
        auto metadata = read_live_timeline_overlay_metadata(text);
        ASSERT_FALSE(metadata) << wire;
        EXPECT_TRUE(metadata.error().detail().starts_with("Live timeline overlay is invalid during replacement: "));
    }
    // The 130 arrays lie inside the document object, the blocks array and the block object, 133
    // levels in all. The depth limit thus also holds for a part of the text that the metadata read
    // discards.
    const std::string too_deep = R"({"formatVersion":4,"settlementEpoch":0,"revision":1,"blocks":[{"wire":)" +
                                 std::string(130, '[') + std::string(130, ']') + R"(,"settlement":)" + settlement + "}]}";
    EXPECT_EQ(read_live_timeline_overlay_metadata(too_deep).error().detail(),
              "Live timeline overlay is invalid during replacement: recursion limit exceeded");
}

TEST(OverlaySnapshotText, IntegerFieldsKeepTheirFullRange) {
    // Doubled braces stand for literal ones in fmt. The numbers are passed as text so that values
    // beyond 64 bits, negative ones and fractions can be written.
    const auto document = [](std::string_view version, std::string_view epoch, std::string_view revision) {
        return fmt::format(R"({{"formatVersion":{},"settlementEpoch":{},"revision":{},"blocks":[]}})", version, epoch,
                           revision);
    };
    // These are the largest u32 and the largest u64. The full read takes them, so it does not
    // itself hold the version to 4 or the epoch to the JavaScript-safe range;
    // classify_stored_format does that.
    auto widest = read_live_timeline_overlay_snapshot(document("4294967295", "18446744073709551615", "18446744073709551615"));
    ASSERT_TRUE(widest) << widest.error().detail();
    EXPECT_EQ(widest->revision, 18446744073709551615ULL);
    // Each line spoils one field: a version one past u32, a negative epoch, a revision one past
    // u64 and a fractional revision.
    EXPECT_FALSE(read_live_timeline_overlay_snapshot(document("4294967296", "0", "0")));
    EXPECT_FALSE(read_live_timeline_overlay_snapshot(document("4", "-1", "0")));
    EXPECT_FALSE(read_live_timeline_overlay_snapshot(document("4", "0", "18446744073709551616")));
    EXPECT_FALSE(read_live_timeline_overlay_snapshot(document("4", "0", "1.5")));
}

TEST(OverlaySnapshotText, IdentityKeysCarryAnEscapedNulNeverARawOne) {
    auto read = read_live_timeline_overlay_snapshot(kSystemSnapshotText);
    ASSERT_TRUE(read);
    // The s suffix takes the length from the literal. Without it the expected text would end at
    // the NUL and be just the kind.
    EXPECT_EQ(read->blocks.at(0).settlement.identity_key, "system\0s1"s);

    std::string raw(kSystemSnapshotText);
    // Replaces the six-character escape with one real NUL byte, which JSON forbids inside a
    // string. Classification fails too, although the key lies within blocks, whose content it
    // otherwise skips.
    raw.replace(raw.find("\\u0000"), 6, std::string(1, '\0'));
    EXPECT_FALSE(read_live_timeline_overlay_snapshot(raw));
    EXPECT_FALSE(read_live_timeline_overlay_metadata(raw));
    auto format = classify_stored_format(raw);
    ASSERT_FALSE(format);
    EXPECT_TRUE(format.error().detail().starts_with("Live timeline overlay format version is missing or invalid: "))
        << format.error().detail();
}

TEST(OverlaySnapshotText, RefusesToStoreTextThatIsNotUtf8) {
    auto snapshot = snapshot_of({system_block()});
    // The byte 0xFF cannot occur in UTF-8. The failure is returned with kind JsonError, where the
    // classifier and the metadata read report StorageError.
    snapshot.blocks[0].wire["text"] = "bad \xFF byte";
    auto text = to_json_text(snapshot);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::JsonError);
}

TEST(OverlaySettlement, EqualityCoversEveryFieldAndWireValuesIgnoreKeyOrder) {
    auto a = command_block();
    auto b = a;
    EXPECT_EQ(a, b);
    // Each change starts from a fresh copy of a, so a single difference must be enough to make the
    // two unequal.
    b.settlement.timestamp += 1;
    EXPECT_NE(a.settlement, b.settlement);
    b = a;
    // The dereference relies on command_block filling this optional rank.
    b.settlement.tool_information_rank->command_title_length = 1;
    EXPECT_NE(a, b);
    b = a;
    b.wire["activity"]["title"] = "Run ls ";
    EXPECT_NE(a, b);
    EXPECT_EQ(*platform::json::parse(R"({"a":1,"b":{"c":2,"d":3}})"), *platform::json::parse(R"({"b":{"d":3,"c":2},"a":1})"));
}

TEST(OverlaySettlement, RanksCompareFieldByFieldInDeclaredOrder) {
    LiveTimelineOverlayToolInformationRank output_only;
    output_only.output_present = true;
    LiveTimelineOverlayToolInformationRank long_command;
    long_command.output_structured = true;
    long_command.output_generation = 99;
    long_command.command_is_command = true;
    long_command.command_title_length = 1000;
    // output_present is declared first and settles the comparison, so a generation of 99 and a
    // title length of 1000 on the other side carry no weight.
    EXPECT_GT(output_only, long_command);
    auto longer = output_only;
    // With the earlier fields equal, the last declared field decides: 1 against 0.
    longer.command_title_length = 1;
    EXPECT_GT(longer, output_only);

    // statusRank goes before payloadRank, so {1, 0} beats {0, 999}; payloadRank decides when the
    // status is equal.
    EXPECT_GT((LiveTimelineOverlayPatchInformationRank{1, 0}), (LiveTimelineOverlayPatchInformationRank{0, 999}));
    EXPECT_GT((LiveTimelineOverlayPatchInformationRank{1, 2}), (LiveTimelineOverlayPatchInformationRank{1, 1}));
}

TEST(OverlaySettlement, IdentityKeyJoinsKindAndIdWithOneNul) {
    const auto key = live_timeline_overlay_identity_key("activity", "a1");
    // Eight characters of activity, one NUL and two of a1 make 11, so the NUL is counted in the
    // size.
    EXPECT_EQ(key.size(), 11u);
    EXPECT_EQ(key, "activity\0a1"s);
    EXPECT_EQ(command_block("a1").settlement.identity_key, key);
}

TEST(OverlayWireSnapshot, KeepsBlockOrderAndDropsStorageFields) {
    // 12 is the revision and 3 the epoch, in the order snapshot_of takes them. The blocks are not
    // sorted by kind or id, so a reordering would show.
    auto snapshot = snapshot_of({reply_block(), user_block(), system_block()}, 12, 3);
    // Copied out first, because the snapshot is moved from in the next step.
    const auto wires = std::vector{snapshot.blocks[0].wire, snapshot.blocks[1].wire, snapshot.blocks[2].wire};
    auto wire = into_wire_snapshot(std::move(snapshot));
    EXPECT_EQ(wire.settlement_epoch, 3u);
    EXPECT_EQ(wire.revision, 12u);
    EXPECT_EQ(wire.blocks, wires);

    // The ordered text has to be made before wire is moved into into_value below.
    const auto ordered = platform::json::dump(to_ordered_json(wire));
    EXPECT_TRUE(ordered.starts_with(R"({"settlementEpoch":3,"revision":12,"blocks":[{)")) << ordered;
    const auto value = into_value(std::move(wire));
    // Three keys are left: epoch, revision and blocks. The format version and the settlements are
    // gone.
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(value["blocks"], nlohmann::json(wires));
    EXPECT_EQ(value["revision"], 12);

    // With no blocks the key is still written, as an empty array and not as null.
    EXPECT_EQ(platform::json::dump(to_ordered_json(into_wire_snapshot(LiveTimelineOverlaySnapshot{}))),
              R"({"settlementEpoch":0,"revision":0,"blocks":[]})");
}

} // namespace
} // namespace tovalo::db_utils::live_timeline_overlay_repository
