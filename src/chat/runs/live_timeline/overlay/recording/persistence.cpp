/*
 * Writes live rows into the stored overlay of a timeline target. Rows are first encoded, checked
 * and given their settlement; then, under a lock per base session, the stored overlay is loaded,
 * merged with them and replaced at the revision that was loaded. A conflict on that revision
 * starts another round from a fresh load. The right to write is checked both before the load and
 * again before the replace, because the active run can change while the coroutine is suspended.
 * Merging itself is done by plain functions on block lists, which touch neither the database nor
 * the run registry.
 */
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "db_utils/live_timeline_overlay_repository/validation.hpp"
#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_set>

namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence {

namespace {

using platform::async::AsyncMutex;
using platform::async::Task;
using presentation::models::timeline_blocks::ChatTimelineBlockOrigin;

using PersistenceLanes = platform::async::KeyedLocks<std::string, AsyncMutex, std::less<>>;

constexpr std::string_view kPersistenceLogTarget = "app::chat::runs::live_timeline::overlay::recording::persistence";

// LIVE_TIMELINE_OVERLAY_MUTATION_LANES: its mutex is held only for a lookup.
PersistenceLanes& persistence_lanes() {
    // Allocated once and never destroyed, so a coroutine still running during process exit cannot
    // reach a dead lane table.
    static auto* lanes = new PersistenceLanes();
    return *lanes;
}

Result<void> persistence_conflict(std::string_view text) { return Err(AppError::conflict(std::string(text))); }

// Without an owning run, only rows that carry no run id belong; a row of some run is then foreign.
bool persistence_belongs_to_owner(const identity::LiveTimelineOverlaySettlement& s,
                                  const std::optional<std::string>& owner_run) {
    return owner_run ? s.run_id == owner_run : !s.run_id.has_value();
}

// Requires a patch rank on the block; persistence_incoming_wins calls it only after finding one on
// both sides.
std::uint32_t persistence_status_rank(const LiveTimelineOverlayBlock& b) {
    return b.settlement.patch_information_rank->status_rank;
}

// Whether the incoming version B wins over the stored version A.
bool persistence_incoming_wins(const LiveTimelineOverlayBlock& a, const LiveTimelineOverlayBlock& b) {
    const auto& x = a.settlement;
    const auto& y = b.settlement;
    const bool not_older = y.timestamp >= x.timestamp;
    if (x.block_kind == "agent-reply" && y.block_kind == "agent-reply") {
        // A stored reply of 120 visible characters at time 5 beats an incoming one of 80 at time
        // 9, so a late but shorter version cannot cut the text back. At equal length the later or
        // equally old version wins.
        return std::tie(y.reply_visible_text_length, y.timestamp) >= std::tie(x.reply_visible_text_length, x.timestamp);
    }
    // This branch also covers rows with no rank at all. A version with a patch rank beats one
    // without it in either direction, whatever the timestamps; if neither has one, time alone
    // decides.
    if (!x.tool_information_rank || !y.tool_information_rank) {
        if (!x.patch_information_rank) return y.patch_information_rank.has_value() || not_older;
        if (!y.patch_information_rank) return false;
        if (persistence_status_rank(a) != persistence_status_rank(b)) {
            return persistence_status_rank(b) > persistence_status_rank(a);
        }
        if (x.patch_information_rank->payload_rank != y.patch_information_rank->payload_rank) {
            return y.patch_information_rank->payload_rank > x.patch_information_rank->payload_rank;
        }
        return not_older;
    }
    // Only a tie in the whole rank falls through to the timestamps, so an older version that tells
    // more still wins.
    auto order = *y.tool_information_rank <=> *x.tool_information_rank;
    if (order != 0) return order > 0;
    return not_older;
}

// Reposts the coroutine to its own executor, so that other queued work can run before the caller
// goes on.
Task<void> persistence_yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// A mirror write must name a run that is not blank, and every row must belong to it. An empty list
// passes if the run id is usable; without a mirror run nothing is checked.
Result<void> persistence_check_parent_mirror_rows(const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                  const std::optional<std::string>& parent_mirror_run_id) {
    if (!parent_mirror_run_id) return {};
    bool valid = !utils::text::trim(*parent_mirror_run_id).empty() &&
                 std::ranges::all_of(blocks, [&](const LiveTimelineOverlayBlock& b) {
                     return b.settlement.run_id == parent_mirror_run_id;
                 });
    if (!valid) return Err(AppError::validation_error(std::string(kParentMirrorRowsText)));
    return {};
}

// The refusals already logged, by row kind, row id and reason: a row that
// every later batch carries again is logged once. Bounded: past the bound the
// record starts afresh, and a refusal may be logged once more.
constexpr std::size_t kLoggedRefusalsBound = 1024;
constexpr std::size_t kRefusedRowIdShown = 200;

// The set is shared by all writers in the process, so it is read and changed only with the mutex
// held.
struct PersistenceRefusals {
    std::mutex mutex;
    std::unordered_set<std::string> logged;
};

PersistenceRefusals& persistence_refusals() {
    static auto* refusals = new PersistenceRefusals();
    return *refusals;
}

void persistence_refuse_row(const ChatTimelineBlock& row, const AppError& why) {
    const std::string reason = why.to_string();
    // The NUL characters keep the parts from running together: without them kind "a" with id "bc"
    // and kind "ab" with id "c" would give the same key.
    std::string key = fmt::format("{}", row.type());
    key.push_back('\0');
    key.append(row.id());
    key.push_back('\0');
    key.append(reason);
    {
        // The lock covers just the lookup and insert; the block ends before the log line is built
        // and written.
        auto& refusals = persistence_refusals();
        std::lock_guard lock(refusals.mutex);
        if (refusals.logged.size() >= kLoggedRefusalsBound) refusals.logged.clear();
        if (!refusals.logged.insert(std::move(key)).second) return;
    }
    const std::string_view id = row.id();
    // The id is shortened by characters, so a multi-byte character is not split. The dots are
    // added only when something was cut off.
    const std::string_view first = utils::text::first_chars(id, kRefusedRowIdShown);
    const std::string shown = first.size() == id.size() ? std::string(id) : fmt::format("{}...", first);
    LOG_WARN(kPersistenceLogTarget, "Left the live timeline row {} '{}' out of its overlay: {}", row.type(), shown,
             reason);
}

} // namespace

// Only the presence of the fields is checked, so a null id or timestamp passes here. The origin is
// the one field whose value matters.
Result<void> check_live_overlay_wire(const nlohmann::json& wire) {
    if (!wire.is_object()) return Err(AppError::serialization_error("Live timeline wire block is not an object"));
    for (const char* key : {"type", "id", "origin", "timestamp", "sourceOrder"}) {
        if (!wire.contains(key)) {
            return Err(AppError::serialization_error(
                fmt::format("Live timeline wire block is missing required field '{}'", key)));
        }
    }
    // The presence check above has to come first: indexing a const JSON object with a missing key
    // is undefined.
    if (wire["origin"] != "live") {
        return Err(AppError::serialization_error("Live timeline wire block has a non-live origin"));
    }
    return {};
}

// The origin is checked before encoding, so a row that is not live costs no JSON work. An encoding
// exception becomes an ordinary error, which lets callers treat it like any other refusal.
Result<LiveTimelineOverlayBlock> prepare_live_overlay_row(const ChatTimelineBlock& row,
                                                          std::string_view canonical_thread_id,
                                                          bool parent_progress_mirror) {
    if (row.origin() != ChatTimelineBlockOrigin::Live) {
        return Err(AppError::validation_error(std::string(kOnlyLiveBlocksText)));
    }
    nlohmann::json wire;
    try {
        wire = presentation::models::timeline_blocks::to_json_value(row);
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::serialization_error(fmt::format("Could not encode live timeline block: {}", e.what())));
    }
    if (auto checked = check_live_overlay_wire(wire); !checked) return Err(std::move(checked).error());
    return LiveTimelineOverlayBlock{std::move(wire),
                                    identity::overlay_settlement_for_row(row, canonical_thread_id, parent_progress_mirror)};
}

// All or nothing: the first row that cannot be prepared fails the whole list.
// admit_live_overlay_incoming differs in dropping such rows and in also validating each block
// against the repository's rules.
Result<std::vector<LiveTimelineOverlayBlock>> prepare_live_overlay_incoming(
    const std::vector<ChatTimelineBlock>& rows, std::string_view canonical_thread_id, bool parent_progress_mirror,
    const std::optional<std::string>& parent_mirror_run_id) {
    std::vector<LiveTimelineOverlayBlock> blocks;
    blocks.reserve(rows.size());
    for (const auto& row : rows) {
        auto block = prepare_live_overlay_row(row, canonical_thread_id, parent_progress_mirror);
        if (!block) return Err(std::move(block).error());
        blocks.push_back(std::move(*block));
    }
    TRY(persistence_check_parent_mirror_rows(blocks, parent_mirror_run_id));
    return blocks;
}

Result<std::vector<LiveTimelineOverlayBlock>> admit_live_overlay_incoming(
    const std::vector<ChatTimelineBlock>& rows, std::string_view canonical_thread_id, bool parent_progress_mirror,
    const std::optional<std::string>& parent_mirror_run_id) {
    // The canonical thread is the write's, not a row's: without one no row can be held.
    if (utils::text::is_blank(canonical_thread_id)) {
        return Err(AppError::storage_error("Live timeline overlay settlement has no canonical thread id"));
    }
    std::vector<LiveTimelineOverlayBlock> blocks;
    blocks.reserve(rows.size());
    for (const auto& row : rows) {
        auto block = prepare_live_overlay_row(row, canonical_thread_id, parent_progress_mirror);
        if (block) {
            // A failed validation replaces the block with its error, so both kinds of refusal take
            // the one path below.
            if (auto valid = db_utils::live_timeline_overlay_repository::validate_live_timeline_overlay_block(*block);
                !valid) {
                block = Err(std::move(valid).error());
            }
        }
        // One bad row is logged and skipped and the rest still go through. If every row is
        // refused, the result is an empty list and not an error.
        if (!block) {
            persistence_refuse_row(row, block.error());
            continue;
        }
        blocks.push_back(std::move(*block));
    }
    // Runs on the admitted rows only, so a refused row cannot trigger it. Unlike a refusal, a row
    // of the wrong run here fails the whole batch.
    TRY(persistence_check_parent_mirror_rows(blocks, parent_mirror_run_id));
    return blocks;
}

// Decides whether two blocks are versions of one row. An equal identity key suffices; the other
// rules catch a row that came back under a different id.
bool same_live_overlay_record(const LiveTimelineOverlayBlock& stored, const LiveTimelineOverlayBlock& incoming) {
    using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayActivityCategory;
    using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;
    const auto& a = stored.settlement;
    const auto& b = incoming.settlement;
    if (a.identity_key == b.identity_key) return true;
    // One patch call can touch several files, so the call id alone is not enough: path, kind and
    // move path must agree too.
    if (a.patch_call_id && b.patch_call_id && a.patch_call_id == b.patch_call_id && a.patch_path == b.patch_path &&
        a.patch_kind == b.patch_kind && a.patch_move_path == b.patch_move_path) {
        return true;
    }
    // The operation id links the versions of a user row. A missing item id on either side is
    // tolerated, but two different item ids keep the rows apart.
    if (a.block_kind == "user" && b.block_kind == "user" && a.operation_id && b.operation_id &&
        a.operation_id == b.operation_id && (!a.item_id || !b.item_id || a.item_id == b.item_id)) {
        return true;
    }
    if (a.block_kind == "agent-reply" && b.block_kind == "agent-reply" && a.item_id && a.item_id == b.item_id) {
        return true;
    }
    if (a.marker_kind && a.marker_kind == b.marker_kind) {
        if (*a.marker_kind == LiveTimelineOverlayMarkerKind::TaskStarted && a.task_started_turn_id == b.task_started_turn_id) {
            return true;
        }
        if (db_utils::live_timeline_overlay_repository::is_run_outcome(*a.marker_kind) &&
            a.terminal_marker_id == b.terminal_marker_id) {
            return true;
        }
    }
    auto is_tool = [](const auto& s) {
        return s.activity_category == LiveTimelineOverlayActivityCategory::ToolCall ||
               s.activity_category == LiveTimelineOverlayActivityCategory::ToolOutput;
    };
    // A call and its output count as one record when they share the call id, so the output later
    // merges into the row of its call. Patches are excluded because the rule above already tells
    // their files apart.
    return !a.patch_information_rank && !b.patch_information_rank && is_tool(a) && is_tool(b) &&
           a.tool_call_id == b.tool_call_id;
}

// Combines two versions of one row. The winner supplies the content, while the id and the place in
// the order normally stay those of the stored row, so an update does not make the row jump or
// appear as a new one.
LiveTimelineOverlayBlock merge_live_overlay_record(const LiveTimelineOverlayBlock& existing,
                                                   LiveTimelineOverlayBlock incoming) {
    const auto& a = existing.settlement;
    auto& b = incoming.settlement;
    // Across runs or threads nothing is carried over: the incoming version replaces the stored one
    // whole, even if it would rank lower.
    if (a.run_id != b.run_id || a.canonical_thread_id != b.canonical_thread_id) return incoming;
    // A reply whose block id is its item id brings the lasting id and hands it on. If the stored
    // reply has id "tmp-1" and item "m1", and the incoming one has "m1" for both, the result is
    // "m1" whichever text wins.
    const bool transfer =
        b.block_kind == "agent-reply" && b.item_id && *b.item_id == b.block_id && a.item_id == b.item_id;
    LiveTimelineOverlayBlock result;
    if (persistence_incoming_wins(existing, incoming)) {
        if (existing.wire.is_object() && incoming.wire.is_object()) {
            // The wire id must change together with the block id and identity key in the
            // settlement, or the stored JSON and its record would name different rows.
            if (!transfer && existing.wire.contains("id")) incoming.wire["id"] = existing.wire["id"];
            if (existing.wire.contains("sourceOrder")) incoming.wire["sourceOrder"] = existing.wire["sourceOrder"];
        }
        if (!transfer) {
            b.block_id = a.block_id;
            b.identity_key = a.identity_key;
        }
        result = std::move(incoming);
    } else {
        result = existing;
        if (transfer) {
            if (result.wire.is_object()) result.wire["id"] = b.block_id;
            result.settlement.block_id = b.block_id;
            result.settlement.identity_key = b.identity_key;
        }
    }
    // The row counts as a mirror only if both versions do; once either was written directly, it is
    // an ordinary row.
    result.settlement.parent_progress_mirror = a.parent_progress_mirror && incoming.settlement.parent_progress_mirror;
    return result;
}

// Plans the new list as edits that either keep a stored block by index or hold a new one, and
// touches the stored list only if the result differs. The live thinking flag is reported even when
// nothing changed.
LiveOverlayUpdate update_live_overlay_blocks(std::vector<LiveTimelineOverlayBlock>& stored,
                                             const std::vector<LiveTimelineOverlayBlock>& incoming,
                                             const std::optional<std::string>& active_run_id,
                                             const std::optional<std::string>& parent_mirror_run_id,
                                             const std::optional<LiveOverlayOwnership>& ownership) {
    using block_update::BlockEdit;
    using block_update::Keep;
    using block_update::Replace;
    const std::optional<std::string> owner_run = ownership ? std::optional(ownership->owner_run_id) : active_run_id;
    auto owned_placeholder = [&](const LiveTimelineOverlayBlock& b) {
        return identity::is_thinking_placeholder(b.settlement) && persistence_belongs_to_owner(b.settlement, owner_run);
    };
    LiveOverlayUpdate update;
    update.live_thinking = std::ranges::any_of(incoming, owned_placeholder);

    std::vector<BlockEdit> edits;
    edits.reserve(stored.size() + incoming.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto& s = stored[i].settlement;
        // An incoming placeholder of the owner displaces all stored placeholders, whichever run
        // they belong to, so old ones do not pile up.
        if (update.live_thinking && identity::is_thinking_placeholder(s)) continue;
        // Naming a mirror run also clears out the mirror rows that other runs left behind.
        if (parent_mirror_run_id && s.parent_progress_mirror && s.run_id != parent_mirror_run_id) continue;
        edits.emplace_back(Keep{i});
    }
    auto block_of = [&stored](const BlockEdit& edit) -> const LiveTimelineOverlayBlock& {
        if (auto* keep = std::get_if<Keep>(&edit)) return stored[keep->index];
        return std::get<Replace>(edit).block;
    };
    for (const auto& block : incoming) {
        // A placeholder of a run that does not own this write is dropped, and the stored rows stay
        // as they are.
        if (identity::is_thinking_placeholder(block.settlement) && !owned_placeholder(block)) continue;
        // The search covers rows added earlier in this same loop, so two versions of one row
        // within a batch merge with each other too. The first match in order is taken.
        auto match = std::ranges::find_if(edits, [&](const BlockEdit& e) { return same_live_overlay_record(block_of(e), block); });
        if (match == edits.end()) {
            edits.emplace_back(Replace{block});
        } else {
            // The merge result is built before the edit is overwritten, because the existing block
            // may live inside that very edit.
            auto merged = merge_live_overlay_record(block_of(*match), block);
            *match = Replace{std::move(merged)};
        }
    }

    // Compares contents and order, not edits. A placeholder that was dropped and added again
    // unchanged in last place therefore counts as no change and causes no write.
    bool same = edits.size() == stored.size();
    for (std::size_t i = 0; same && i < edits.size(); ++i) same = block_of(edits[i]) == stored[i];
    if (same) return update;

    std::vector<LiveTimelineOverlayBlock> rebuilt;
    rebuilt.reserve(edits.size());
    for (auto& edit : edits) {
        if (auto* keep = std::get_if<Keep>(&edit)) {
            // Each stored index appears in at most one edit, so its block can be moved out without
            // being needed again.
            rebuilt.push_back(std::move(stored[keep->index]));
        } else {
            rebuilt.push_back(std::move(std::get<Replace>(edit).block));
        }
    }
    stored = std::move(rebuilt);
    update.changed = true;
    return update;
}

Result<void> ensure_live_timeline_write_authority(const platform::shell::AppHandle& app, std::string_view session_id,
                                                  std::string_view timeline_target,
                                                  const std::vector<LiveTimelineOverlayBlock>& incoming,
                                                  const std::optional<std::string>& active_run_id,
                                                  const std::optional<LiveOverlayOwnership>& ownership) {
    if (ownership) {
        // With ownership, the rows must carry the owner's run and the claim on the watched thread
        // must still hold. The claim is asked for even when there are no rows.
        bool owned = std::ranges::all_of(incoming, [&](const LiveTimelineOverlayBlock& b) {
            return b.settlement.run_id == ownership->owner_run_id;
        });
        if (!owned || !agents::codex::turns::watched_threads::watched_thread_timeline_is_authorized(
                          app, session_id, timeline_target, ownership->thread_id, ownership->owner_run_id)) {
            return persistence_conflict(kNotWatchedChildText);
        }
        return {};
    }
    // Without ownership an empty batch passes, so a write that only removes rows does not depend
    // on the active run.
    if (incoming.empty()) return {};
    // With no active run, this admits only rows that carry no run id either.
    bool of_run = std::ranges::all_of(incoming, [&](const LiveTimelineOverlayBlock& b) {
        return b.settlement.run_id == active_run_id;
    });
    if (!of_run) return persistence_conflict(kNotCurrentRunText);
    // A run that is being finalized takes no more rows, although it is still the one its rows
    // name.
    if (active_run_id && registry::chat_run_is_finalizing(session_id, *active_run_id)) {
        return persistence_conflict(kNotCurrentRunText);
    }
    return {};
}

Result<void> ensure_current_parent_mirror_run(std::string_view session_id,
                                              const std::optional<std::string>& parent_mirror_run_id) {
    if (!parent_mirror_run_id) return {};
    // A mirror write is valid only while its run is the session's active one; having no active run
    // is a mismatch as well.
    if (registry::active_chat_run_id(session_id) != parent_mirror_run_id) return persistence_conflict(kStaleParentMirrorText);
    return {};
}

LiveTimelineOverlayRepository live_timeline_overlay_repository(const platform::shell::AppHandle& app) {
    auto pool = app.try_state<platform::sql::Pool>();
    if (!pool) {
        ::tovalo::error::must_failed("live_timeline_overlay_repository",
                           AppError::internal_error("the database pool is not registered yet"));
    }
    return LiveTimelineOverlayRepository(std::move(pool));
}

// The key is the base session id, so session ids with the same base, and all their timeline
// targets, share one lane and write one at a time.
std::shared_ptr<AsyncMutex> live_timeline_overlay_mutation_lane(std::string_view session_id) {
    return persistence_lanes().get(std::string(utils::sessions::base_session_id(session_id)));
}

std::size_t live_timeline_overlay_mutation_lane_entries() { return persistence_lanes().size(); }

// Taking the lane and releasing it at once waits out a writer that holds it at the time of the
// call. Writers that come later are not held back.
Task<void> drain_live_timeline_overlay_writers(std::string session_id) {
    auto lane = live_timeline_overlay_mutation_lane(session_id);
    auto held = co_await lane->lock();
    held.reset();
}

Task<Result<LiveOverlayWriteOutcome>> persist_live_timeline_overlay(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string timeline_target,
    std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows, std::vector<std::string> remove_identity_keys) {
    auto repository = live_timeline_overlay_repository(*app);
    auto shared_rows = std::make_shared<const std::vector<ChatTimelineBlock>>(std::move(rows));
    // The rows are completed from stored facts before the lane is taken, so that work does not
    // keep other writers of the session waiting.
    auto completed = co_await session_messages::stored::rows::with_stored_facts(app, session_id, shared_rows);
    auto outcome = co_await persist_live_timeline_overlay_with_ownership(
        std::move(app), std::move(repository), std::move(session_id), std::move(timeline_target),
        std::move(canonical_thread_id), *completed, std::nullopt, std::nullopt, false, std::move(remove_identity_keys));
    co_return outcome;
}

Task<Result<LiveOverlayWriteOutcome>> persist_live_timeline_overlay_with_ownership(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows,
    std::optional<LiveOverlayOwnership> ownership, std::optional<std::string> parent_mirror_run_id,
    bool parent_progress_mirror, std::vector<std::string> remove_identity_keys) {
    // Admission depends only on the arguments, so it runs once, outside the lane and outside the
    // retry loop.
    auto incoming =
        admit_live_overlay_incoming(rows, canonical_thread_id, parent_progress_mirror, parent_mirror_run_id);
    if (!incoming) co_return Err(std::move(incoming).error());

    auto lane = live_timeline_overlay_mutation_lane(session_id);
    auto held = co_await lane->lock();
    // Each round reads the active run and the stored overlay anew, so a retry never merges into an
    // outdated list.
    while (true) {
        auto active = registry::active_chat_run_id(session_id);
        CO_TRY(ensure_live_timeline_write_authority(*app, session_id, timeline_target, *incoming, active, ownership));
        CO_TRY(ensure_current_parent_mirror_run(session_id, parent_mirror_run_id));

        // The lambda copies what it needs, since a later round uses the same values again and the
        // blocking work runs apart from this coroutine.
        auto loaded = co_await platform::async::spawn_blocking(
            [repository, session_id, timeline_target] { return repository.load(session_id, timeline_target); });
        if (!loaded) co_return Err(std::move(loaded).error());

        // Works on a copy, so that the loaded snapshot can be returned as it was when nothing
        // changes.
        auto blocks = loaded->blocks;
        auto before = blocks.size();
        // Removal comes before the merge: a removed key that the incoming rows carry again is
        // stored as a new row, without inheriting anything from the old one.
        std::erase_if(blocks, [&](const LiveTimelineOverlayBlock& b) {
            return std::ranges::find(remove_identity_keys, b.settlement.identity_key) != remove_identity_keys.end();
        });
        const bool removed = blocks.size() != before;
        auto update = update_live_overlay_blocks(blocks, *incoming, active, parent_mirror_run_id, ownership);
        if (!removed && !update.changed) co_return LiveOverlayWriteOutcome{std::move(*loaded), false};

        // The load suspended this coroutine, so both rights are checked again. In that time the
        // run may have begun to finalize, or the claim or the mirror run may have lapsed.
        CO_TRY(ensure_current_parent_mirror_run(session_id, parent_mirror_run_id));
        CO_TRY(ensure_live_timeline_write_authority(*app, session_id, timeline_target, *incoming, active, ownership));
        // Which placeholders were kept or dropped depended on the active run read at the top, so a
        // change of run makes the merge stale. The next round checks the rows against the new run.
        if (update.live_thinking && !ownership && registry::active_chat_run_id(session_id) != active) continue;

        auto replaced = co_await platform::async::spawn_blocking(
            [repository, session_id, timeline_target, revision = loaded->revision, blocks = std::move(blocks)]() mutable {
                return repository.replace(session_id, timeline_target, revision, std::move(blocks));
            });
        if (replaced) co_return LiveOverlayWriteOutcome{std::move(*replaced), true};
        // Only a conflict is worth another round; every other error goes back to the caller.
        if (replaced.error().kind() != ErrorKind::Conflict) co_return Err(std::move(replaced).error());
        // The lane stays held across the yield, so no other writer of this session that uses the
        // lane can slip in between rounds.
        co_await persistence_yield();
    }
}

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence
