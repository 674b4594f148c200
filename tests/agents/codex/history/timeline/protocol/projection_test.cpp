/*
 * Pages of thread items and resume metadata go through the timeline projection here, and the
 * resulting entries are compared by id, ordering key, timestamp and turn data. Small builders
 * produce page JSON, and `project` runs the two production steps in their required order: the turn
 * summaries are checked first, then passed to the entry builder. A page lists its newest item
 * first, while the entries come out in the reverse of that order. A malformed envelope or summary
 * refuses the page as a whole, whereas an anchor that matches no item just loses its marker.
 * Rollback markers come from the resume metadata by a separate path and meet page entries only
 * through their sort order.
 */
#include "agents/codex/history/timeline/protocol/projection.hpp"
#include "agents/codex/history/timeline/protocol/resume_rollback.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::projection {
namespace {

using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::TimelineSourceOrder;
using nlohmann::json;

// `created` becomes the timestamp of the rows made from this item, and `ordinal` becomes the third
// number of their ordering key. Tests that want a malformed envelope patch the result of this
// builder rather than passing odd arguments.
json envelope(const std::string& turn, std::int64_t created, std::uint64_t ordinal, const json& item) {
    return {{"turnId", turn}, {"createdAtMs", created}, {"updatedAtOrdinal", ordinal}, {"item", item}};
}

// A reasoning item with one summary line projects to exactly one row whose id is the item id,
// which makes it the neutral filler for tests about markers. The single string in inner braces
// becomes a one-element JSON array.
json reasoning(const std::string& id) { return {{"type", "reasoning"}, {"id", id}, {"summary", {"thinking"}}}; }
json user_message(const std::string& id) {
    // The extra pair of braces around the content part matters: it makes `content` an array
    // holding one object. With one pair fewer it would be a plain object.
    return {{"type", "userMessage"}, {"id", id}, {"content", {{{"type", "text"}, {"text", "hi"}}}}};
}
// Projects to one row under the item's own id. Unlike a user message, it does not push the start
// marker behind itself when it is the start item.
json agent_message(const std::string& id) { return {{"type", "agentMessage"}, {"id", id}, {"text", "reply"}}; }

// A finished turn "t" started by `start` and ended by `end`.
json finished_summary(const std::string& start, std::uint64_t start_ordinal, const std::string& end,
                      std::uint64_t end_ordinal) {
    // `startedAtMs` has to be present for a start marker to appear, but its value 1 is not the
    // marker's time, which comes from the anchored envelope. No `completedAtMs`, `durationMs` or
    // model is set, so a test that needs them adds them itself.
    return {{"turnId", "t"},           {"status", "completed"},       {"startedAtMs", 1},
            {"startItemId", start},    {"startItemUpdatedAtOrdinal", start_ordinal},
            {"terminalItemId", end},   {"terminalItemUpdatedAtOrdinal", end_ordinal}};
}

// The same `data` array goes to both steps, because the summaries are checked against the turn ids
// found in it. An error from the first step is returned unchanged, and no entries are built. Every
// page passed in must have a `data` key, since `at` throws without one.
Result<std::vector<ChatTimelineEntry>> project(const json& page) {
    const json& data = page.at("data");
    auto summaries = protocol_turn_summaries(page, data);
    if (!summaries) return Err(std::move(summaries).error());
    return timeline_entries_from_protocol_items(data, std::string("thread-1"), *summaries);
}

// Gives the four numbers that place an entry. For page rows they are 0, 1, the envelope's ordinal
// and the position among the rows of that envelope, so {0, 1, 4, 2} is the third row at ordinal 4.
// Comparing the whole vector also makes a failed check print the full key.
std::vector<std::uint64_t> order(const ChatTimelineEntry& entry) { return entry.source_order.ordering_key(); }

// Keeps the order of the entries, so one comparison checks which rows exist, how many there are
// and how they are sequenced.
std::vector<std::string> ids(const std::vector<ChatTimelineEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

// Returns the error text, or the marker string "no error" when the page passes, so that refusals
// and acceptances can be compared in the same way. The error kind is checked here for each refused
// page. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::string page_failure(const json& page) {
    auto entries = project(page);
    if (entries) return "no error";
    EXPECT_EQ(entries.error().kind(), ErrorKind::ExternalServiceError);
    return entries.error().detail();
}

// Each case breaks one thing in a page that is otherwise valid, so the expected message can only
// come from the check for that one thing. When adding a case, keep the rest of the page valid, or
// an earlier check may answer first.
TEST(ProtocolPageProjection, PageChecksFailTheWholePage) {
    const json item = reasoning("r");
    const json good_summary = finished_summary("r", 1, "r", 1);
    // Applies a JSON merge patch, in which a null value removes the key instead of storing null.
    // Thus {"status": null} produces a summary with no status at all, which is why the expected
    // message speaks of a missing field.
    auto with_summary = [&](const json& patch) {
        json summary = good_summary;
        summary.merge_patch(patch);
        return json{{"data", {envelope("t", 5, 1, item)}}, {"turnSummaries", {summary}}};
    };
    // Same patching for the envelope: {"item": null} removes the item, while adding
    // `unsupportedItem` leaves the original item in place, so that the envelope then holds both.
    auto with_envelope = [&](const json& patch) {
        json env = envelope("t", 5, 1, item);
        env.merge_patch(patch);
        return json{{"data", {env}}, {"turnSummaries", {good_summary}}};
    };
    struct Case {
        const char* name;
        json page;
        std::string message;
    };
    // The created-time limit is tested with 9223372036854775808, one above the largest signed
    // 64-bit value. It is parsed from text because the JSON library then stores it as an unsigned
    // integer, so being an integer is not enough to pass. Blank text counts as absent for turn ids
    // and anchor ids, yet ids are otherwise compared exactly: "t " in the envelope does not match
    // "t" in the summary.
    const Case cases[] = {
        {"no summaries", json{{"data", {envelope("t", 5, 1, item)}}}, "thread/items/list returned no turnSummaries array"},
        {"summaries not an array", json{{"data", json::array()}, {"turnSummaries", json::object()}},
         "thread/items/list returned no turnSummaries array"},
        {"blank turn id", with_envelope({{"turnId", "  "}}), "thread/items/list entry has no valid turnId"},
        {"numeric turn id", with_envelope({{"turnId", 5}}), "thread/items/list entry has no valid turnId"},
        {"created too large", with_envelope(json::parse(R"({"createdAtMs": 9223372036854775808})")),
         "thread/items/list entry has no valid createdAtMs"},
        {"created fraction", with_envelope({{"createdAtMs", 1.5}}), "thread/items/list entry has no valid createdAtMs"},
        {"created missing", with_envelope({{"createdAtMs", nullptr}}),
         "thread/items/list entry has no valid createdAtMs"},
        {"ordinal negative", with_envelope({{"updatedAtOrdinal", -1}}),
         "thread/items/list entry has no valid updatedAtOrdinal"},
        {"ordinal text", with_envelope({{"updatedAtOrdinal", "1"}}),
         "thread/items/list entry has no valid updatedAtOrdinal"},
        {"both items", with_envelope({{"unsupportedItem", {{"id", "u"}}}}),
         "thread/items/list entry must contain exactly one of item or unsupportedItem"},
        {"no item", with_envelope({{"item", nullptr}}),
         "thread/items/list entry must contain exactly one of item or unsupportedItem"},
        {"only a non-object unsupported item",
         json{{"data", {json{{"turnId", "t"}, {"createdAtMs", 5}, {"updatedAtOrdinal", 1}, {"unsupportedItem", "x"}}}},
              {"turnSummaries", {good_summary}}},
         "thread/items/list entry must contain exactly one of item or unsupportedItem"},
        {"summary array", json{{"data", {envelope("t", 5, 1, item)}}, {"turnSummaries", {json::array({"t"})}}},
         "thread/items/list returned an invalid turn summary: invalid type: sequence, expected struct "
         "ProtocolTurnSummary"},
        {"summary without status", with_summary({{"status", nullptr}}),
         "thread/items/list returned an invalid turn summary: missing field `status`"},
        {"blank summary turn", with_summary({{"turnId", " "}}),
         "thread/items/list returned a turn summary without a turnId"},
        {"blank start item", with_summary({{"startItemId", ""}}),
         "thread/items/list returned no start item anchor for turn 't'"},
        {"unsupported status", with_summary({{"status", "running"}}),
         "thread/items/list returned unsupported turn status 'running'"},
        {"terminal without item", with_summary({{"terminalItemId", nullptr}}),
         "thread/items/list returned an incomplete run-outcome anchor for turn 't'"},
        {"terminal with blank item", with_summary({{"terminalItemId", " "}}),
         "thread/items/list returned an incomplete run-outcome anchor for turn 't'"},
        {"terminal without ordinal", with_summary({{"status", "failed"}, {"terminalItemUpdatedAtOrdinal", nullptr}}),
         "thread/items/list returned an incomplete run-outcome anchor for turn 't'"},
        {"running with both anchors", with_summary({{"status", "inProgress"}}),
         "thread/items/list returned an incomplete run-outcome anchor for turn 't'"},
        {"negative duration", with_summary({{"durationMs", -5}}),
         "thread/items/list returned a negative duration for turn 't'"},
        {"duplicate", json{{"data", {envelope("t", 5, 1, item)}}, {"turnSummaries", {good_summary, good_summary}}},
         "thread/items/list returned duplicate turn summaries"},
        {"extra summary",
         json{{"data", {envelope("t", 5, 1, item)}},
              {"turnSummaries", {good_summary, [&] {
                                     // The copy differs only in its turn id. That gets it past the
                                     // duplicate check and leaves a summary for turn "u", which
                                     // has no item on the page.
                                     json other = good_summary;
                                     other["turnId"] = "u";
                                     return other;
                                 }()}}},
         "thread/items/list turn summaries do not match the page turn ids"},
        {"missing summary", json{{"data", {envelope("t", 5, 1, item), envelope("u", 6, 2, item)}},
                                 {"turnSummaries", {good_summary}}},
         "thread/items/list turn summaries do not match the page turn ids"},
        {"turn ids compared exactly", json{{"data", {envelope("t ", 5, 1, item)}}, {"turnSummaries", {good_summary}}},
         "thread/items/list turn summaries do not match the page turn ids"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which page was
    // at fault.
    for (const auto& c : cases) EXPECT_EQ(page_failure(c.page), c.message) << c.name;

    // Running turns whose outcome anchor is incomplete in a harmless way pass.
    EXPECT_EQ(page_failure(with_summary({{"status", "inProgress"}, {"terminalItemUpdatedAtOrdinal", nullptr}})),
              "no error");
    // The blank id counts as no id, which leaves just the ordinal. A turn in progress is refused
    // only when both halves of the outcome anchor are usable, as in the case "running with both
    // anchors" above. A completed turn with the same blank id is refused.
    EXPECT_EQ(page_failure(with_summary({{"status", "inProgress"}, {"terminalItemId", " "}})), "no error");
    // A non-object unsupported item next to an item is ignored.
    EXPECT_EQ(page_failure(with_envelope({{"unsupportedItem", "x"}})), "no error");
}

// Items under the turn id `__thread_history__` stand outside the rule that page turns and
// summaries must match. With no summary there is nothing to anchor, so the page yields the plain
// row alone, without turn data.
TEST(ProtocolPageProjection, ThreadHistoryEnvelopesNeedNoSummaryAndGetNoMarkers) {
    const json data = json::array({envelope("__thread_history__", 5, 9, agent_message("a"))});
    const auto entries = project(json{{"data", data}, {"turnSummaries", json::array()}});
    ASSERT_TRUE(entries) << entries.error().detail();
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].id, "a");
    // The row is the first of its envelope, so its position is 0, and 9 is the envelope's ordinal.
    // No start marker has taken a position ahead of it.
    EXPECT_EQ(order((*entries)[0]), (std::vector<std::uint64_t>{0, 1, 9, 0}));
    EXPECT_EQ((*entries)[0].timestamp, 5);
    EXPECT_FALSE((*entries)[0].turn);

    // An empty summaries array is accepted, but leaving the key out is still an error, even when
    // no turn on the page needs a summary.
    EXPECT_EQ(page_failure(json{{"data", data}}), "thread/items/list returned no turnSummaries array");
    // An empty page is a success with no entries, not an error.
    const auto empty = project(json{{"data", json::array()}, {"turnSummaries", json::array()}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// With a start item other than a user message, the start marker goes before the item's rows. All
// three entries share ordinal 4, so only the last number of the key keeps them apart: 0 for the
// start marker, 1 for the reasoning row, 2 for the outcome.
TEST(ProtocolPageProjection, MarkersAroundANonUserStartItem) {
    // One envelope that both starts and ends the turn: start marker, entries at 1..n, outcome at n + 1.
    const json page = {{"data", {envelope("t", 5, 4, reasoning("r"))}},
                       {"turnSummaries", {finished_summary("r", 4, "r", 4)}}};
    const auto entries = project(page);
    ASSERT_TRUE(entries) << entries.error().detail();
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"evt-task-started::t", "r", "evt-task-complete::t"}));
    EXPECT_EQ(order((*entries)[0]), (std::vector<std::uint64_t>{0, 1, 4, 0}));
    EXPECT_EQ(order((*entries)[1]), (std::vector<std::uint64_t>{0, 1, 4, 1}));
    EXPECT_EQ(order((*entries)[2]), (std::vector<std::uint64_t>{0, 1, 4, 2}));
    EXPECT_EQ((*entries)[0].activity->marker_kind, ChatTimelineActivityMarkerKind::TaskStarted);
    // Marker rows carry their meaning in `marker_kind`. The title is an empty string, and the
    // start marker has neither summary text nor turn data.
    EXPECT_EQ((*entries)[0].activity->title, "");
    EXPECT_FALSE((*entries)[0].activity->summary_text);
    EXPECT_FALSE((*entries)[0].turn);
    // The time is the envelope's `createdAtMs` of 5, not the summary's `startedAtMs` of 1.
    EXPECT_EQ((*entries)[0].timestamp, 5);
    EXPECT_EQ((*entries)[2].activity->marker_kind, ChatTimelineActivityMarkerKind::TaskCompleted);
}

// A user message that starts a turn keeps position 0, and the start marker follows it, so the
// prompt is shown above the turn it began. The start marker belongs to the envelope at ordinal 2
// and the outcome to the one at ordinal 3, and each takes its position within its own envelope.
TEST(ProtocolPageProjection, MarkersAfterAUserMessage) {
    // The reply comes first in the array although it was created later, because pages run from
    // newest to oldest.
    const json page = {{"data", {envelope("t", 9, 3, agent_message("a")), envelope("t", 5, 2, user_message("u"))}},
                       {"turnSummaries", {finished_summary("u", 2, "a", 3)}}};
    const auto entries = project(page);
    ASSERT_TRUE(entries) << entries.error().detail();
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"u", "evt-task-started::t", "a", "evt-task-complete::t"}));
    EXPECT_EQ(order((*entries)[0]), (std::vector<std::uint64_t>{0, 1, 2, 0}));
    EXPECT_EQ(order((*entries)[1]), (std::vector<std::uint64_t>{0, 1, 2, 1}));
    EXPECT_EQ(order((*entries)[2]), (std::vector<std::uint64_t>{0, 1, 3, 0}));
    EXPECT_EQ(order((*entries)[3]), (std::vector<std::uint64_t>{0, 1, 3, 1}));
    // Each marker takes the time of the envelope it is anchored to: 5 from the user message and 9
    // from the reply, as the summary gives no completion time.
    EXPECT_EQ((*entries)[1].timestamp, 5);
    EXPECT_EQ((*entries)[3].timestamp, 9);

    // A user message that both starts and ends its turn: entries, start marker at n, outcome at n + 1.
    const json single = {{"data", {envelope("t", 5, 2, user_message("u"))}},
                         {"turnSummaries", {finished_summary("u", 2, "u", 2)}}};
    const auto one = project(single);
    ASSERT_TRUE(one);
    EXPECT_EQ(ids(*one), (std::vector<std::string>{"u", "evt-task-started::t", "evt-task-complete::t"}));
    // The message holds position 0 and the start marker 1, so the outcome moves to 2 and still
    // sorts last.
    EXPECT_EQ(order((*one)[2]), (std::vector<std::uint64_t>{0, 1, 2, 2}));
}

// A `subAgentActivity` item produces no row of its own here, but its envelope can still anchor
// both markers. Because no row uses up a position, the outcome sits at 1, where a visible item
// would have pushed it to 2.
TEST(ProtocolPageProjection, HiddenStartItemStillGetsItsMarkers) {
    const json page = {{"data", {envelope("t", 5, 2, json{{"type", "subAgentActivity"}, {"id", "s"}})}},
                       {"turnSummaries", {finished_summary("s", 2, "s", 2)}}};
    const auto entries = project(page);
    ASSERT_TRUE(entries) << entries.error().detail();
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"evt-task-started::t", "evt-task-complete::t"}));
    EXPECT_EQ(order((*entries)[0]), (std::vector<std::uint64_t>{0, 1, 2, 0}));
    EXPECT_EQ(order((*entries)[1]), (std::vector<std::uint64_t>{0, 1, 2, 1}));
}

// A marker needs both the item id and the ordinal of its anchor to match an envelope. A miss drops
// that one marker, while the item row, the other marker and the page itself are unaffected.
TEST(ProtocolPageProjection, AnchorsMatchOnlyExactly) {
    struct Case {
        const char* name;
        json summary_patch;
        std::vector<std::string> ids;
    };
    // Each patch breaks one anchor of a turn that starts and ends at "r" with ordinal 4. The id "r
    // " with a trailing space counts as another item, so anchor ids are not trimmed before the
    // comparison.
    const Case cases[] = {
        {"no startedAtMs", {{"startedAtMs", nullptr}}, {"r", "evt-task-complete::t"}},
        {"start ordinal differs", {{"startItemUpdatedAtOrdinal", 5}}, {"r", "evt-task-complete::t"}},
        {"terminal ordinal differs", {{"terminalItemUpdatedAtOrdinal", 5}}, {"evt-task-started::t", "r"}},
        {"terminal item differs", {{"terminalItemId", "r "}}, {"evt-task-started::t", "r"}},
    };
    for (const auto& c : cases) {
        json summary = finished_summary("r", 4, "r", 4);
        summary.merge_patch(c.summary_patch);
        const auto entries = project(json{{"data", {envelope("t", 5, 4, reasoning("r"))}}, {"turnSummaries", {summary}}});
        ASSERT_TRUE(entries) << c.name << ": " << entries.error().detail();
        EXPECT_EQ(ids(*entries), c.ids) << c.name;
    }

    // Without a usable item id the identity is "{turn}-{createdAtMs}-{ordinal}".
    json blank_id = reasoning("");
    // With turn "t", created 5 and ordinal 7 the identity is "t-5-7". The summary uses that text
    // in both anchors, so the markers can only appear if the projection builds the identity in the
    // same way.
    const auto fallback = project(json{{"data", {envelope("t", 5, 7, blank_id)}},
                                       {"turnSummaries", {finished_summary("t-5-7", 7, "t-5-7", 7)}}});
    ASSERT_TRUE(fallback) << fallback.error().detail();
    // Start marker, reasoning row and outcome: three entries mean that both anchors matched the
    // built identity.
    EXPECT_EQ(fallback->size(), 3U);
}

// The status picks the outcome marker, and for an interrupted turn the abort reason picks between
// two kinds. Turn data such as duration and model is attached whatever the status is.
TEST(ProtocolPageProjection, OutcomeMarkersByStatus) {
    struct Case {
        json patch;
        std::string id;
        ChatTimelineActivityMarkerKind kind;
        std::optional<std::string> detail;
        std::int64_t time;
    };
    // The envelope time is 20. A completion time of 50 replaces it, but one of 3 does not, so the
    // marker is not dated before its anchor item. The abort reason is case-sensitive:
    // "interrupted" gives a cancelled task, while "Interrupted" or no reason gives an aborted
    // turn. An error message is trimmed, and one that is blank leaves no detail.
    const Case cases[] = {
        {{{"status", "completed"}, {"completedAtMs", 50}}, "evt-task-complete::t",
         ChatTimelineActivityMarkerKind::TaskCompleted, std::nullopt, 50},
        {{{"status", "failed"}, {"error", {{"message", "  broke down \n"}}}}, "evt-task-failed::t",
         ChatTimelineActivityMarkerKind::TaskFailed, "broke down", 20},
        {{{"status", "failed"}, {"error", {{"message", "   "}}}, {"completedAtMs", 3}}, "evt-task-failed::t",
         ChatTimelineActivityMarkerKind::TaskFailed, std::nullopt, 20},
        {{{"status", "interrupted"}, {"abortReason", "interrupted"}}, "evt-task-cancelled::t",
         ChatTimelineActivityMarkerKind::TaskCancelled, std::nullopt, 20},
        {{{"status", "interrupted"}, {"abortReason", "Interrupted"}}, "evt-turn-aborted::t",
         ChatTimelineActivityMarkerKind::TurnAborted, std::nullopt, 20},
        {{{"status", "interrupted"}}, "evt-turn-aborted::t", ChatTimelineActivityMarkerKind::TurnAborted, std::nullopt,
         20},
    };
    for (const auto& c : cases) {
        json summary = finished_summary("r", 4, "r", 4);
        // Without `startedAtMs` there is no start marker, so the page gives exactly two entries
        // and the outcome is at index 1.
        summary.erase("startedAtMs");
        summary.merge_patch(c.patch);
        // Applied after the case's own patch, so that every status carries the same turn data. The
        // padded model has to be trimmed, and the blank effort has to come out as no value.
        summary.merge_patch({{"durationMs", 1500}, {"model", " gpt-5 "}, {"reasoningEffort", "  "}});
        const auto entries =
            project(json{{"data", {envelope("t", 20, 4, reasoning("r"))}}, {"turnSummaries", {summary}}});
        ASSERT_TRUE(entries) << c.id << ": " << entries.error().detail();
        // Must stay an ASSERT: the next statement indexes the second entry, which would be out of
        // bounds if the marker were absent.
        ASSERT_EQ(entries->size(), 2U) << c.id;
        const auto& marker = (*entries)[1];
        EXPECT_EQ(marker.id, c.id);
        EXPECT_EQ(marker.activity->marker_kind, c.kind) << c.id;
        EXPECT_EQ(marker.activity->summary_text, c.detail) << c.id;
        EXPECT_FALSE(marker.activity->output_text) << c.id;
        EXPECT_EQ(marker.activity->title, "") << c.id;
        EXPECT_EQ(marker.timestamp, c.time) << c.id;
        EXPECT_EQ(order(marker), (std::vector<std::uint64_t>{0, 1, 4, 1})) << c.id;
        ASSERT_TRUE(marker.turn) << c.id;
        EXPECT_EQ(marker.turn->turn_id, "t");
        EXPECT_EQ(marker.turn->duration_ms, 1500U);
        EXPECT_EQ(marker.turn->model, "gpt-5");
        EXPECT_FALSE(marker.turn->reasoning_effort);
    }
}

// Both replies belong to one turn, but the model and effort are attached only to the one named by
// `metadataAnchorItemId`. Here that is "a2", so "a1" has no turn data.
TEST(ProtocolPageProjection, TurnMetadataOnlyOnTheAnchoredReply) {
    json summary = finished_summary("a1", 1, "a2", 2);
    summary["metadataAnchorItemId"] = "a2";
    summary["model"] = "gpt";
    summary["reasoningEffort"] = " high ";
    const auto entries = project(json{{"data", {envelope("t", 6, 2, agent_message("a2")),
                                                 envelope("t", 5, 1, agent_message("a1"))}},
                                      {"turnSummaries", {summary}}});
    ASSERT_TRUE(entries) << entries.error().detail();
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"evt-task-started::t", "a1", "a2", "evt-task-complete::t"}));
    EXPECT_FALSE((*entries)[1].turn);
    ASSERT_TRUE((*entries)[2].turn);
    EXPECT_EQ((*entries)[2].turn->model, "gpt");
    EXPECT_EQ((*entries)[2].turn->reasoning_effort, "high");
    // The reply has no duration. Where a summary gives one, the outcome marker carries it, as the
    // status test shows with 1500.
    EXPECT_FALSE((*entries)[2].turn->duration_ms);
}

// Items that cannot be shown are kept as notice rows instead of being dropped. An
// `unsupportedItem` and an ordinary item of an unknown type get different ids, titles and texts,
// and either can lack an id.
TEST(ProtocolPageProjection, NoticesForUnsupportedAndUnprojectedItems) {
    // A negative creation time is valid and reaches the row unchanged. The check on `createdAtMs`
    // is about being a signed 64-bit integer, not about its sign, whereas a negative ordinal is
    // refused.
    const json unsupported_named = {{"turnId", "t"}, {"createdAtMs", -5}, {"updatedAtOrdinal", 1},
                                    {"unsupportedItem", {{"id", "u1"}, {"kind", "hologram"}}}};
    // An empty object still counts as the envelope's one item. It has no id, so its row is named
    // after turn, time and ordinal as "unsupported-t-6-2", and its type is reported as "unknown".
    const json unsupported_bare = {{"turnId", "t"}, {"createdAtMs", 6}, {"updatedAtOrdinal", 2},
                                   {"unsupportedItem", json::object()}};
    // The outcome is anchored to the item of type "foo", which has no id and is therefore known as
    // "t-8-3". This shows that the built identity also works as an anchor for notice rows.
    json summary = finished_summary("u1", 1, "t-8-3", 3);
    summary.erase("startedAtMs");
    const auto entries = project(json{{"data",
                                       {envelope("t", 8, 3, json{{"type", "foo"}}), unsupported_bare,
                                        unsupported_named, envelope("t", 7, 4, json{{"type", "bar"}, {"id", "b"}})}},
                                      {"turnSummaries", {summary}}});
    ASSERT_TRUE(entries) << entries.error().detail();
    // The page holds the ordinals 3, 2, 1, 4 and the rows come out as 4, 1, 2, 3. The projection
    // reverses the array and does not sort by ordinal, so a caller that needs sorted rows must use
    // the ordering key.
    EXPECT_EQ(ids(*entries),
              (std::vector<std::string>{"unprojected-history-item-b", "unsupported-history-item-u1",
                                        "unsupported-t-6-2", "unprojected-history-item-t-8-3",
                                        "evt-task-complete::t"}));
    const auto& unsupported = (*entries)[1];
    EXPECT_EQ(unsupported.activity->title, "Unsupported history item");
    EXPECT_EQ(unsupported.activity->summary_text, "Codex item type: hologram");
    EXPECT_EQ(unsupported.activity->output_text,
              "This item is retained in the timeline, but this desktop build cannot render its full content.");
    EXPECT_EQ(unsupported.timestamp, -5);
    EXPECT_EQ((*entries)[2].activity->summary_text, "Codex item type: unknown");
    const auto& unprojected = (*entries)[3];
    EXPECT_EQ(unprojected.activity->title, "Unprojected history item");
    EXPECT_EQ(unprojected.activity->summary_text, "Codex item type: foo");
    EXPECT_EQ(unprojected.activity->output_text,
              "This item was received from Codex but has no desktop timeline projection.");
    EXPECT_EQ(unprojected.activity->activity_kind, chat::contracts::ChatTimelineActivityKind::Event);
    EXPECT_EQ(order(unprojected), (std::vector<std::uint64_t>{0, 1, 3, 0}));
    // The outcome takes its time from its anchor, the envelope created at 8, since the summary has
    // no completion time.
    EXPECT_EQ((*entries)[4].timestamp, 8);
}

// The test leaves open how many rows a command gives. It requires the command row first, position
// 1 directly after it and the outcome last.
TEST(ProtocolPageProjection, CommandRowsCarryThePageThread) {
    json summary = finished_summary("c", 3, "c", 3);
    summary.erase("startedAtMs");
    const auto entries = project(json{{"data", {envelope("t", 5, 3, json{{"type", "commandExecution"}, {"id", "c"},
                                                                         {"command", "ls"}, {"status", "completed"},
                                                                         {"exitCode", 0}})}},
                                      {"turnSummaries", {summary}}});
    ASSERT_TRUE(entries) << entries.error().detail();
    // At least two entries are needed for the indexes below. The exact number is left open, which
    // is why the outcome is read with `back()`.
    ASSERT_GE(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].id, "app-command-c");
    EXPECT_EQ(order((*entries)[0]), (std::vector<std::uint64_t>{0, 1, 3, 0}));
    EXPECT_EQ(order((*entries)[1]), (std::vector<std::uint64_t>{0, 1, 3, 1}));
    EXPECT_EQ((*entries)[1].timestamp, 5);
    EXPECT_EQ(entries->back().id, "evt-task-complete::t");
}

// `summary_turn` is called directly here. The turn id keeps its spaces, since turn ids are
// compared exactly elsewhere, while model and effort are trimmed and a blank one becomes no value.
// The duration is left out even though the summary has one.
TEST(ProtocolPageProjection, SummaryTurnTrimsModelAndEffort) {
    ProtocolTurnSummary summary;
    summary.turn_id = " t ";
    summary.model = "  ";
    summary.reasoning_effort = " low ";
    summary.duration_ms = 9;
    const auto turn = summary_turn(summary);
    EXPECT_EQ(turn.turn_id, " t ");
    EXPECT_FALSE(turn.model);
    EXPECT_EQ(turn.reasoning_effort, "low");
    EXPECT_FALSE(turn.duration_ms);
}

// Rollback markers are read from the resume metadata, not from a page, and follow the order of the
// events: 99, 4, 5 is not sorted. The ordinal forms the id, and the turn count forms the text.
TEST(ResumeRollbackMarkers, OneMarkerPerEventAheadOfThePage) {
    const json metadata = json::parse(R"({"rollbackEvents": [
        {"createdAtMs": 10, "updatedAtOrdinal": 99, "numTurns": 1},
        {"createdAtMs": -3, "updatedAtOrdinal": 4, "numTurns": 0},
        {"createdAtMs": 12, "updatedAtOrdinal": 5, "numTurns": 3}]})");
    const auto markers = resume_rollback::entries_from_resume_metadata(metadata);
    ASSERT_TRUE(markers) << markers.error().detail();
    EXPECT_EQ(ids(*markers), (std::vector<std::string>{"evt-thread-rolled-back::99", "evt-thread-rolled-back::4",
                                                       "evt-thread-rolled-back::5"}));
    // The singular is used for exactly one turn, so zero reads "Removed 0 turns". An event that
    // removed nothing still gets its marker.
    const std::optional<std::string> details[] = {"Removed 1 turn", "Removed 0 turns", "Removed 3 turns"};
    for (std::size_t i = 0; i < markers->size(); ++i) {
        EXPECT_EQ((*markers)[i].activity->summary_text, details[i]);
        EXPECT_EQ((*markers)[i].activity->marker_kind, ChatTimelineActivityMarkerKind::ThreadRolledBack);
        EXPECT_EQ((*markers)[i].activity->title, "");
        EXPECT_FALSE((*markers)[i].turn);
    }
    EXPECT_EQ((*markers)[1].timestamp, -3);
    // The second number of the key is 0, where page entries have 1. The ordinal 99 is the third
    // number, so it only orders the markers among themselves.
    EXPECT_EQ(order((*markers)[0]), (std::vector<std::uint64_t>{0, 0, 99, 0}));

    // Even with a larger ordinal a rollback marker sorts before every page entry.
    const auto page = project(json{{"data", {envelope("__thread_history__", 5, 1, agent_message("a"))}},
                                   {"turnSummaries", json::array()}});
    ASSERT_TRUE(page);
    // The keys are {0, 0, 99, 0} and {0, 1, 1, 0}. They differ first in the second number, so the
    // marker's larger ordinal is not reached.
    EXPECT_LT((*markers)[0].source_order, (*page)[0].source_order);
}

// Metadata without a usable list of events means that there is nothing to show. A malformed event
// inside a list is an error instead.
TEST(ResumeRollbackMarkers, EmptyOrRefused) {
    // Covers the key being absent, null or an object, and metadata that is itself an array. All of
    // these succeed with no markers.
    for (const char* metadata : {"{}", R"({"rollbackEvents": null})", R"({"rollbackEvents": {"a": 1}})", "[]"}) {
        const auto markers = resume_rollback::entries_from_resume_metadata(json::parse(metadata));
        ASSERT_TRUE(markers) << metadata;
        EXPECT_TRUE(markers->empty()) << metadata;
    }
    struct Case {
        const char* event;
        const char* message;
    };
    // The message names the field that is absent or has a bad value, without telling the two
    // apart. A turn count of -2 is refused, whereas the test above accepts 0.
    const Case cases[] = {
        {R"({"updatedAtOrdinal": 1, "numTurns": 1})", "thread/resume rollback event returned no createdAtMs"},
        {R"({"createdAtMs": 1.5, "updatedAtOrdinal": 1, "numTurns": 1})",
         "thread/resume rollback event returned no createdAtMs"},
        {R"({"createdAtMs": 1, "updatedAtOrdinal": -1, "numTurns": 1})",
         "thread/resume rollback event returned no updatedAtOrdinal"},
        {R"({"createdAtMs": 1, "updatedAtOrdinal": 1})", "thread/resume rollback event returned no numTurns"},
        {R"({"createdAtMs": 1, "updatedAtOrdinal": 1, "numTurns": -2})",
         "thread/resume rollback event returned no numTurns"},
    };
    // A valid event precedes the bad one, so the case also shows that one bad event discards the
    // markers of the others.
    for (const auto& c : cases) {
        const json metadata = {{"rollbackEvents",
                                {json::parse(R"({"createdAtMs": 1, "updatedAtOrdinal": 1, "numTurns": 1})"),
                                 json::parse(c.event)}}};
        const auto markers = resume_rollback::entries_from_resume_metadata(metadata);
        ASSERT_FALSE(markers) << c.event;
        EXPECT_EQ(markers.error().kind(), ErrorKind::ExternalServiceError);
        EXPECT_EQ(markers.error().detail(), c.message) << c.event;
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::projection
