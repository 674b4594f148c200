/*
 * Turns a read-back turn into a list of replay entries, and brings one command's stored output
 * into line with its aggregate. The list borrows the JSON items and gives each a time and a
 * completed flag. For output, the aggregate is checked for truncation, rendered, and offered to
 * the store as an extension of what is there. Only when the store answers with a conflict is the
 * text staged and the stored output replaced.
 */
#include "agents/codex/turns/timeline/live_timeline/recovery.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/truncation.hpp"
#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery {

using agents::codex::command_output::CommandOutputIdentity;
using agents::codex::command_output::CommandOutputRecord;
using agents::codex::command_output::CommandOutputStore;
using agents::codex::command_output::descriptor_from_record;
using agents::codex::command_output::staged::StagedCommandOutput;
using output::truncation::AggregateTruncation;
using platform::async::Task;

namespace {

// Whole seconds only, times 1000, saturating.
std::optional<std::int64_t> recovered_turn_time(const nlohmann::json& turn) {
    if (!turn.is_object()) return std::nullopt;
    // The second spelling is tried only when the first key is absent; a "startedAt" of the wrong
    // type gives no time at all.
    auto it = turn.find("startedAt");
    if (it == turn.end()) it = turn.find("started_at");
    if (it == turn.end()) return std::nullopt;
    std::int64_t seconds = 0;
    // is_number_integer is also true for unsigned values, so these are excluded here and
    // range-checked below before the cast to a signed type.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        seconds = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        seconds = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
        return std::nullopt;
    }
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Compared before multiplying, since signed overflow is undefined. 1700000000 becomes
    // 1700000000000, while anything above 9223372036854775 is clamped to the maximum.
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

// Calls find with a key, so the item must be an object. A missing, non-string or unknown status
// counts as not running, which makes the replay entry completed.
bool recovered_item_running(const nlohmann::json& item) {
    auto it = item.find("status");
    if (it == item.end() || !it->is_string()) return false;
    const auto& status = it->get_ref<const std::string&>();
    return status == "running" || status == "pending" || status == "inProgress";
}

// Reached after a conflict. A whole aggregate replaces the stored output, and so does a truncated
// one when the output was previously unavailable; otherwise a truncated aggregate goes to the
// store's settling call along with the staged text.
Task<Result<CommandOutputRecord>> replace_recovered_output(CommandOutputStore& store, CommandOutputIdentity identity,
                                                           std::string rendered, bool intact, bool completed,
                                                           bool previously_unavailable) {
    // Writing a whole output (and the first sweep of the temp folder) blocks.
    auto staged = co_await platform::async::spawn_blocking(
        [rendered = std::move(rendered)] { return StagedCommandOutput::from_bytes(rendered); });
    if (!staged) {
        // Staging errors of another kind are rewrapped, so callers see a StorageError for every
        // staging failure.
        co_return Err(staged.error().kind() == ErrorKind::StorageError ? staged.error()
                                                                       : AppError::storage_error(staged.error().to_string()));
    }
    auto stage = std::make_shared<const StagedCommandOutput>(std::move(*staged));
    if (intact || previously_unavailable) {
        co_return co_await output::command_output::publish_snapshot(store, std::move(identity), std::move(stage),
                                                                    completed, !intact);
    }
    // No stream counts here: the stored artifact never counts as covering the output.
    co_return co_await store.settle_truncated_snapshot_from_path(std::move(identity), std::move(stage), completed, false);
}

} // namespace

// Entries point into `turn`, which must outlive them and stay unmodified. A turn that is not an
// object, or has no "items" array, gives an empty list; otherwise snapshot order is kept.
std::vector<ReplayEntry> recovered_items_to_replay(const nlohmann::json& turn, const ItemTimes& item_times) {
    std::vector<ReplayEntry> entries;
    if (!turn.is_object()) return entries;
    const auto turn_time = recovered_turn_time(turn);
    auto items = turn.find("items");
    if (items == turn.end() || !items->is_array()) return entries;
    for (const auto& item : *items) {
        // User messages are left out. Items that are not objects still get an entry, with the
        // turn's time and completed set.
        if (item.is_object()) {
            auto type = item.find("type");
            if (type != item.end() && *type == "userMessage") continue;
        }
        // A time known for the item's id wins over the turn's start; without either, the entry has
        // no time.
        std::optional<std::int64_t> time = turn_time;
        if (item.is_object()) {
            auto id = item.find("id");
            if (id != item.end() && id->is_string()) {
                if (auto found = item_times.find(id->get_ref<const std::string&>()); found != item_times.end()) {
                    time = found->second;
                }
            }
        }
        entries.push_back(ReplayEntry{.item = &item, .time_ms = time,
                                      .completed = !(item.is_object() && recovered_item_running(item))});
    }
    return entries;
}

// The store is held by reference across suspensions, so it must outlive the task.
Task<Result<chat::contracts::CommandOutputArtifactDescriptor>> materialize_recovered_output(
    CommandOutputStore& store, std::string app_session_id, std::string run_id, std::string command_id,
    std::optional<std::string> aggregated, bool completed, bool previously_unavailable) {
    CommandOutputIdentity identity{std::move(app_session_id), std::move(run_id), std::move(command_id)};
    // Folding empty text into none sends it down the mark_complete path instead of treating it as
    // a snapshot.
    if (aggregated && aggregated->empty()) aggregated.reset();
    if (!aggregated) {
        auto record = co_await store.mark_complete(std::move(identity), false);
        if (!record) co_return Err(record.error());
        co_return descriptor_from_record(*record);
    }
    // Detection runs on the raw text, before rendering can alter the bytes it measures and before
    // the text is moved away. Without stream counts, UnexplainedLoss cannot result, so not intact
    // means that a marker was found.
    const auto verdict = AggregateTruncation::detect(*aggregated, std::nullopt);
    const bool intact = verdict.kind == AggregateTruncation::Kind::Intact;
    auto rendered = co_await platform::async::spawn_blocking([aggregated = std::move(*aggregated)] {
        return chat::timeline::terminal_output::render_terminal_controls(aggregated);
    });
    // Identity and rendered text are not moved here, because the replacement below needs both
    // after a conflict.
    auto extended = co_await store.materialize_snapshot(identity, rendered, completed, !intact);
    if (extended) co_return descriptor_from_record(*extended);
    // Any other error ends the attempt and leaves replacement untried.
    if (extended.error().kind() != ErrorKind::Conflict) co_return Err(extended.error());
    auto replaced = co_await replace_recovered_output(store, std::move(identity), std::move(rendered), intact, completed,
                                                      previously_unavailable);
    if (!replaced) co_return Err(replaced.error());
    co_return descriptor_from_record(*replaced);
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery
