/*
 * Feeds small JSON items to the four event entry builders and checks the optional timeline entry
 * each one returns. An empty optional means the item could not be shown, so the tables pair
 * malformed input with std::nullopt and well-formed input with the exact wording. Sleep and
 * rollback entries depend on a usable number, hook prompts on a fragments array, and compaction
 * markers on an id. The last test covers the ordering value that entries receive as they are
 * built.
 */
#include "agents/codex/history/timeline/items/thread_items/events.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::events {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineEntryKind;
using chat::contracts::TimelineSourceOrder;
using nlohmann::json;

// A duration that is a whole number of seconds prints without decimals, and anything else prints
// with one. The unit stays plural even for 1, unlike the rollback text, which does have a singular
// form.
TEST(ThreadItemEventEntries, SleepTitleFromTheDuration) {
    struct Case {
        std::string item;
        bool completed;
        std::optional<std::string> title;
        // Defaults to the completed kind, so only the running row has to name ToolCall.
        ChatTimelineActivityKind kind = ChatTimelineActivityKind::ToolOutput;
    };
    // Rounding shows in three rows. 1250 ms is exactly 1.25 and goes to the even digit, 1.2; 999
    // ms is 0.999 and becomes 1.0, keeping its decimal because it is not a multiple of 1000. The
    // largest unsigned 64-bit value is accepted too, and its last digits reflect the precision of
    // a double. Negative numbers, strings, null and a missing key give no entry, and neither does
    // 2000.0, because the JSON library stores it as a float although its value is whole.
    const Case cases[] = {
        {R"({"durationMs": 2500})", true, "Waited 2.5 seconds"},
        {R"({"durationMs": 2500})", false, "Waiting 2.5 seconds", ChatTimelineActivityKind::ToolCall},
        {R"({"durationMs": 1000})", true, "Waited 1 seconds"},
        {R"({"durationMs": 0})", true, "Waited 0 seconds"},
        {R"({"durationMs": 60000})", true, "Waited 60 seconds"},
        {R"({"durationMs": 1250})", true, "Waited 1.2 seconds"},
        {R"({"durationMs": 999})", true, "Waited 1.0 seconds"},
        {R"({"durationMs": 18446744073709551615})", true, "Waited 18446744073709552.0 seconds"},
        {R"({"durationMs": -5})", true, std::nullopt},
        {R"({"durationMs": 1.5})", true, std::nullopt},
        {R"({"durationMs": 2000.0})", true, std::nullopt},
        {R"({"durationMs": "100"})", true, std::nullopt},
        {R"({"durationMs": null})", true, std::nullopt},
        {R"({})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto entry = sleep_entry("sleep", 7, json::parse(c.item), c.completed);
        // Stops the whole test on a mismatch, so the dereferences below never touch an empty
        // optional. Rows that expect no entry end at the next line.
        ASSERT_EQ(entry.has_value(), c.title.has_value()) << c.item;
        if (!entry) continue;
        EXPECT_EQ(entry->activity->title, *c.title) << c.item;
        // The entry text repeats the title, since a sleep has neither summary nor output to show.
        EXPECT_EQ(entry->text, *c.title) << c.item;
        EXPECT_EQ(entry->activity->activity_kind, c.kind) << c.item;
        EXPECT_FALSE(entry->activity->summary_text) << c.item;
        EXPECT_FALSE(entry->activity->output_text) << c.item;
    }
}

// Sleep and hook entries fall back to prefix, dash and timestamp, here "p" and 42 giving "p-42".
// Compaction and rollback entries have no fallback: without an id there is no entry at all.
TEST(ThreadItemEventEntries, IdsWithAndWithoutFallback) {
    struct Case {
        std::string item;
        std::optional<std::string> sleep_id;
        std::optional<std::string> hook_id;
        std::optional<std::string> compaction_id;
        std::optional<std::string> rollback_id;
    };
    // Every item carries durationMs, fragments and numTurns, so one JSON value satisfies all the
    // builders and the id is the only thing that varies. " i1 " is trimmed to "i1", while a blank
    // id and the number 9 both count as missing.
    const Case cases[] = {
        {R"({"id": " i1 ", "durationMs": 5, "fragments": [], "numTurns": 2})", "i1", "i1",
         "turn-context-compaction::i1", "i1"},
        {R"({"durationMs": 5, "fragments": [], "numTurns": 2})", "p-42", "p-42", std::nullopt, std::nullopt},
        {R"({"id": "  ", "durationMs": 5, "fragments": [], "numTurns": 2})", "p-42", "p-42", std::nullopt,
         std::nullopt},
        {R"({"id": 9, "durationMs": 5, "fragments": [], "numTurns": 2})", "p-42", "p-42", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto item = json::parse(c.item);
        // Maps a missing entry to std::nullopt, which lets one comparison cover both "no entry"
        // and "wrong id".
        const auto id_of = [](const auto& entry) { return entry ? std::optional<std::string>(entry->id) : std::nullopt; };
        EXPECT_EQ(id_of(sleep_entry("p", 42, item, true)), c.sleep_id) << c.item;
        EXPECT_EQ(id_of(hook_prompt_entry("p", 42, item)), c.hook_id) << c.item;
        EXPECT_EQ(id_of(context_compaction_entry(42, item, true)), c.compaction_id) << c.item;
        EXPECT_EQ(id_of(thread_rolled_back_entry(42, item)), c.rollback_id) << c.item;
    }
}

// Each fragment contributes its trimmed text, preceded by a "Hook run:" line when it names a run,
// and fragments are separated by a blank line.
TEST(ThreadItemEventEntries, HookPromptJoinsItsFragments) {
    struct Case {
        std::string item;
        bool has_entry;
        std::optional<std::string> output;
    };
    // A fragment without text is dropped even if it has a run id, as is one that is not an object,
    // and a blank run id adds no heading. An empty array still produces an entry, only without
    // output, whereas a missing or non-array value produces none.
    const Case cases[] = {
        {R"({"fragments": [{"text": "first"}, {"text": "second", "hookRunId": "r1"}]})", true,
         "first\n\nHook run: r1\nsecond"},
        {R"({"fragments": [{"text": "  "}, {"hookRunId": "r1"}, 3, {"text": " only ", "hookRunId": " "}]})", true,
         "only"},
        {R"({"fragments": [{"hookRunId": "r1"}]})", true, std::nullopt},
        {R"({"fragments": []})", true, std::nullopt},
        {R"({"fragments": {"text": "first"}})", false, std::nullopt},
        {R"({})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto entry = hook_prompt_entry("hook", 1, json::parse(c.item));
        ASSERT_EQ(entry.has_value(), c.has_entry) << c.item;
        if (!entry) continue;
        EXPECT_EQ(entry->activity->title, "Hook prompt");
        EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::Event);
        EXPECT_EQ(entry->activity->output_text, c.output) << c.item;
        // With no output to show, the text falls back to the title so that it is never empty.
        EXPECT_EQ(entry->text, c.output.value_or("Hook prompt")) << c.item;
    }
}

// The completed flag selects the marker, and the marker carries the meaning because the title is
// left empty.
TEST(ThreadItemEventEntries, ContextCompactionMarkers) {
    const auto item = json::parse(R"({"id": "c1"})");
    const auto running = context_compaction_entry(3, item, false);
    const auto done = context_compaction_entry(3, item, true);
    ASSERT_TRUE(running && done);
    EXPECT_EQ(running->activity->marker_kind, ChatTimelineActivityMarkerKind::ContextCompacting);
    EXPECT_EQ(done->activity->marker_kind, ChatTimelineActivityMarkerKind::ContextCompacted);
    EXPECT_EQ(done->id, "turn-context-compaction::c1");
    EXPECT_EQ(done->activity->title, "");
    EXPECT_EQ(done->activity->activity_kind, ChatTimelineActivityKind::Event);
    EXPECT_EQ(done->kind, ChatTimelineEntryKind::Activity);
    EXPECT_EQ(done->timestamp, 3);
    // An empty id behaves like a missing one, since this entry has no fallback id.
    EXPECT_FALSE(context_compaction_entry(3, json::parse(R"({"id": ""})"), true));
}

TEST(ThreadItemEventEntries, RollbackDetails) {
    // All rows have a valid id, so a missing entry can only come from numTurns. Zero is a valid
    // count and takes the plural; negative, fractional and absent counts are rejected.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"id": "r", "numTurns": 1})", "Removed 1 turn"},
        {R"({"id": "r", "numTurns": 3})", "Removed 3 turns"},
        {R"({"id": "r", "numTurns": 0})", "Removed 0 turns"},
        {R"({"id": "r", "numTurns": -1})", std::nullopt},
        {R"({"id": "r", "numTurns": 2.5})", std::nullopt},
        {R"({"id": "r"})", std::nullopt},
    };
    for (const auto& [item, details] : cases) {
        const auto entry = thread_rolled_back_entry(9, json::parse(item));
        ASSERT_EQ(entry.has_value(), details.has_value()) << item;
        if (!entry) continue;
        EXPECT_EQ(entry->activity->summary_text, details) << item;
        EXPECT_EQ(entry->text, *details) << item;
        EXPECT_EQ(entry->activity->marker_kind, ChatTimelineActivityMarkerKind::ThreadRolledBack);
        EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::Event);
        EXPECT_EQ(entry->activity->title, "");
    }
}

// Both entries get timestamp 1, so the time cannot be what separates them. The entry built first
// must compare lower, which is why the two builders are called in separate statements and in this
// sequence.
TEST(ThreadItemEventEntries, EventEntriesTakeSyntheticOrders) {
    const auto first = sleep_entry("s", 1, json::parse(R"({"durationMs": 1})"), true);
    const auto second = thread_rolled_back_entry(1, json::parse(R"({"id": "r", "numTurns": 1})"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->source_order.form(), TimelineSourceOrder::Form::Synthetic);
    EXPECT_LT(first->source_order, second->source_order);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::events
