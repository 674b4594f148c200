/*
 * Turns sleep, hook prompt, context compaction and rollback items into event rows. Each function
 * validates the members it needs, returns nothing when one is unusable, and otherwise builds the
 * row through one shared helper. Sleep and hook prompt rows can make up an id from a prefix and
 * the timestamp, whereas the other two insist on the item's own. Compaction and rollback rows have
 * an empty title and are told apart by a marker set after the entry is built.
 */
#include "agents/codex/history/timeline/items/thread_items/events.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::history::timeline::items::thread_items::events {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineEntry;
using rows::text::activity_entries::build_activity_entry_with_metadata;

namespace {

// Positive, so its conversion to unsigned in the arithmetic with the milliseconds keeps its value.
constexpr std::int64_t kMillisecondsPerSecond = 1000;

// Prefix "sleep" at timestamp 1700 gives "sleep-1700". The fallback is only as distinct as that
// pair, so callers should pass a prefix that tells their items apart.
std::string event_entry_id(std::string_view fallback_prefix, std::int64_t timestamp, const nlohmann::json& item) {
    if (auto id = fields::non_empty_string_field(item, "id")) return std::move(*id);
    return fmt::format("{}-{}", fallback_prefix, timestamp);
}

// A JSON integer that is not negative; fractions (2.0 too), texts and negative numbers are not.
std::optional<std::uint64_t> non_negative_integer_member(const nlohmann::json& item, const char* key) {
    const nlohmann::json* member = app_server::json_members::member(item, key);
    if (member == nullptr) return std::nullopt;
    const auto value = platform::json::read_u64(*member);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

std::string duration_text(std::uint64_t milliseconds) {
    // Whole seconds print without a decimal: 2000 gives "2 seconds", 0 gives "0 seconds", and 1500
    // goes on to "1.5 seconds". The remainder test is done on integers, before anything becomes a
    // double.
    if (milliseconds % kMillisecondsPerSecond == 0) {
        return fmt::format("{} seconds", milliseconds / kMillisecondsPerSecond);
    }
    return fmt::format("{:.1f} seconds", static_cast<double>(milliseconds) / kMillisecondsPerSecond);
}

ChatTimelineEntry event_entry(std::string id, std::int64_t timestamp, ChatTimelineActivityKind kind,
                              std::string title, std::optional<std::string> detail, std::optional<std::string> body) {
    return build_activity_entry_with_metadata(std::move(id), timestamp, kind, std::move(title), std::move(detail),
                                              std::move(body), std::nullopt, std::nullopt, std::nullopt);
}

} // namespace

std::optional<ChatTimelineEntry> sleep_entry(std::string_view fallback_prefix, std::int64_t timestamp,
                                             const nlohmann::json& item, bool completed) {
    const auto milliseconds = non_negative_integer_member(item, "durationMs");
    if (!milliseconds) return std::nullopt;
    const std::string duration = duration_text(*milliseconds);
    // The id does not depend on completion, so the waiting and the waited row of an item with its
    // own id share it. A duration of 2000 reads "Waiting 2 seconds", then "Waited 2 seconds".
    return event_entry(event_entry_id(fallback_prefix, timestamp, item), timestamp,
                       completed ? ChatTimelineActivityKind::ToolOutput : ChatTimelineActivityKind::ToolCall,
                       fmt::format("{} {}", completed ? "Waited" : "Waiting", duration), std::nullopt, std::nullopt);
}

std::optional<ChatTimelineEntry> hook_prompt_entry(std::string_view fallback_prefix, std::int64_t timestamp,
                                                   const nlohmann::json& item) {
    const nlohmann::json* fragments = app_server::json_members::member(item, "fragments");
    // An empty array passes and gives a row without output; only a missing or differently typed
    // member gives no row.
    if (fragments == nullptr || !fragments->is_array()) return std::nullopt;
    std::string joined;
    for (const auto& fragment : *fragments) {
        const auto text = fields::non_empty_string_field(fragment, "text");
        if (!text) continue;
        // The separator goes before a fragment and only after earlier text, so skipped fragments
        // leave no stray blank lines. Text "a" with run "r1", followed by "b", gives "Hook run:
        // r1\na\n\nb".
        if (!joined.empty()) joined.append("\n\n");
        if (const auto run = fields::non_empty_string_field(fragment, "hookRunId")) {
            joined.append(fmt::format("Hook run: {}\n", *run));
        }
        joined.append(*text);
    }
    std::optional<std::string> output;
    // With nothing usable joined, the output stays absent instead of becoming an empty text.
    if (!utils::text::is_blank(joined)) output = std::move(joined);
    return event_entry(event_entry_id(fallback_prefix, timestamp, item), timestamp, ChatTimelineActivityKind::Event,
                       "Hook prompt", std::nullopt, std::move(output));
}

std::optional<ChatTimelineEntry> context_compaction_entry(std::int64_t timestamp, const nlohmann::json& item,
                                                          bool completed) {
    const auto id = fields::non_empty_string_field(item, "id");
    if (!id) return std::nullopt;
    // Both states of one compaction get the same id, so "c7" gives "turn-context-compaction::c7"
    // while it runs and once it is done.
    auto entry = event_entry(fmt::format("turn-context-compaction::{}", *id), timestamp,
                             ChatTimelineActivityKind::Event, "", std::nullopt, std::nullopt);
    // Writes straight into the activity, so it depends on the helper above having filled it.
    entry.activity->marker_kind = completed ? ChatTimelineActivityMarkerKind::ContextCompacted
                                            : ChatTimelineActivityMarkerKind::ContextCompacting;
    return entry;
}

std::optional<ChatTimelineEntry> thread_rolled_back_entry(std::int64_t timestamp, const nlohmann::json& item) {
    auto id = fields::non_empty_string_field(item, "id");
    const auto turns = non_negative_integer_member(item, "numTurns");
    // Checked before the id is moved out below; a rollback without a usable count has nothing to
    // state.
    if (!id || !turns) return std::nullopt;
    // Only exactly 1 takes the singular: 3 gives "Removed 3 turns", and 0 gives "Removed 0 turns".
    std::string detail = *turns == 1 ? std::string("Removed 1 turn") : fmt::format("Removed {} turns", *turns);
    auto entry = event_entry(std::move(*id), timestamp, ChatTimelineActivityKind::Event, "", std::move(detail),
                             std::nullopt);
    entry.activity->marker_kind = ChatTimelineActivityMarkerKind::ThreadRolledBack;
    return entry;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::events
