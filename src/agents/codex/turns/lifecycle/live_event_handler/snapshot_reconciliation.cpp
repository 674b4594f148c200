/*
 * Brings a recovered turn back in line with what was saved: outbox, command outputs and timeline.
 * The saved entries of the turn are read page by page and merged with the snapshot, messages and
 * reasoning coming from the saved entries and other items from the snapshot. The merged turn then
 * goes first to the outbox step, which commits and identifies user messages, and next to the
 * emission step. Emission stores command outputs before it replays items, and it flushes and
 * resets the live segment in between. A failure in one step is logged and the later steps still
 * run with what is there.
 */
#include "agents/codex/turns/lifecycle/live_event_handler/snapshot_reconciliation.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/outbox_reconciliation.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation {

using platform::async::Task;
namespace live = timeline::live_timeline;
namespace output = timeline::live_timeline::output::command_output;

namespace {

// The pointer refers into the given value, so it holds only while that value lives and is not
// changed. A non-object, a missing key and a non-text member all give null.
const std::string* snapshot_text_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Both halves of the merge in with_saved_identity use this test, one as it stands and one negated.
// That keeps an item type from being taken from both sources.
bool is_identity_item_type(std::string_view type) {
    return type == "reasoning" || type == "agentMessage" || type == "userMessage";
}

// A whole number that fits a signed 64-bit value; fractions and larger numbers do not.
std::optional<std::int64_t> saved_entry_time_ms(const nlohmann::json& entry) {
    auto it = entry.find("createdAtMs");
    if (it == entry.end()) return std::nullopt;
    // Unsigned numbers must be tested first, because is_number_integer is also true for them.
    // 1700000000000 passes, while 9223372036854775808 is one above the signed maximum and gives
    // none instead of wrapping to a negative time.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// "running", "pending" and "inProgress" are still running; no text status counts as completed.
bool snapshot_command_completed(const nlohmann::json& item) {
    // A missing status and an unlisted one such as "failed" both count as completed; only the
    // three listed words keep a command open.
    const auto* status = snapshot_text_member(item, "status");
    return !status || (*status != "running" && *status != "pending" && *status != "inProgress");
}

} // namespace

namespace saved_identity {

// Returns true once the turn's run of entries has ended, so that no further page is needed. For
// turn t2 the page [t3, t2, t2, t1] adds two entries and returns true at t1. This relies on the
// entries of a turn standing next to each other in the listing. An entry without a text turnId
// counts as one of another turn.
bool collect_turn_entries(const nlohmann::json& page_entries, std::string_view turn_id,
                          std::vector<nlohmann::json>& collected) {
    if (!page_entries.is_array()) return false;
    for (const auto& entry : page_entries) {
        const auto* entry_turn = snapshot_text_member(entry, "turnId");
        if (entry_turn && *entry_turn == turn_id) {
            collected.push_back(entry);
        } else if (!collected.empty()) {
            // The collected list spans pages, so a match on an earlier page lets the first foreign
            // entry of the next page end the search.
            return true;
        }
    }
    return false;
}

// Gives the turn's entries in the reverse of the listing order: a listing of t2b, t2a gives t2a,
// t2b. A failed or malformed page, or a repeated cursor, discards what was collected and returns
// an error, whereas reaching the page limit returns the entries found so far. A turn that is not
// found gives an empty list, not an error.
Task<std::expected<std::vector<nlohmann::json>, std::string>> saved_turn_entries(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id,
    std::optional<std::string> rollout_path, std::string turn_id) {
    std::optional<std::string> cursor;
    std::set<std::string, std::less<>> seen_cursors;
    std::vector<nlohmann::json> collected;
    for (std::size_t pages = 1;; ++pages) {
        auto page = co_await client->list_thread_items(thread_id, rollout_path, {}, cursor, kSavedItemsPageSize);
        if (!page) co_return std::unexpected(page.error().to_string());
        auto data = page->is_object() ? page->find("data") : page->end();
        // The object test is repeated here because find was skipped for a non-object page.
        if (!page->is_object() || data == page->end() || !data->is_array()) {
            co_return std::unexpected(std::string("thread/items/list returned no data array"));
        }
        const bool done = collect_turn_entries(*data, turn_id, collected);
        const auto* next = snapshot_text_member(*page, "nextCursor");
        if (done || !next) break;
        // The count starts at 1 and is checked after each fetch, so no more than
        // kSavedItemsPageLimit requests are made.
        if (pages >= kSavedItemsPageLimit) {
            LOG_WARN(kSnapshotReconciliationLogTarget,
                     "Stopped reading the saved items of Codex turn '{}:{}' after {} pages ({} of its entries found)",
                     thread_id, turn_id, pages, collected.size());
            break;
        }
        // A server that hands out the same cursor again would be read forever.
        if (!seen_cursors.insert(*next).second) {
            co_return std::unexpected(std::string("thread/items/list repeated an opaque cursor"));
        }
        // The text is copied because next points into page, which is gone at the end of this pass.
        cursor = *next;
    }
    std::reverse(collected.begin(), collected.end());
    co_return collected;
}

// Merges the saved entries, in their order, with the snapshot's other items, which follow after
// them. Saved [user u1, command c1, agent a1] and snapshot [agent x, command c1] give [u1, a1,
// c1]: x is dropped, and the saved c1 supplies only its time. With no saved entries the result
// therefore holds no messages or reasoning.
RecoveredTurn with_saved_identity(const nlohmann::json& snapshot, const std::vector<nlohmann::json>& saved_entries) {
    RecoveredTurn recovered;
    auto items = nlohmann::json::array();
    for (const auto& entry : saved_entries) {
        if (!entry.is_object()) continue;
        auto item = entry.find("item");
        if (item == entry.end() || !item->is_object()) continue;
        // Times are taken before the type filter, so an item that comes from the snapshot can
        // still get its saved time by id. When an id occurs twice, the later entry that has a
        // valid time wins.
        if (const auto* id = snapshot_text_member(*item, "id")) {
            if (auto time = saved_entry_time_ms(entry)) recovered.item_times.insert_or_assign(*id, *time);
        }
        const auto* type = snapshot_text_member(*item, "type");
        if (type && is_identity_item_type(*type)) items.push_back(*item);
    }
    if (snapshot.is_object()) {
        if (auto snapshot_items = snapshot.find("items"); snapshot_items != snapshot.end() && snapshot_items->is_array()) {
            for (const auto& item : *snapshot_items) {
                const auto* type = snapshot_text_member(item, "type");
                // Items without a text type are dropped as well, since they cannot be assigned to
                // either side.
                if (type && !is_identity_item_type(*type)) items.push_back(item);
            }
        }
    }
    // The other snapshot fields are kept, among them the id that the emission step requires. A
    // snapshot that is not an object becomes an empty one so that the items can be set on it.
    recovered.turn = snapshot.is_object() ? snapshot : nlohmann::json::object();
    recovered.turn["items"] = std::move(items);
    return recovered;
}

} // namespace saved_identity

namespace {

using Settings = std::shared_ptr<db_utils::SettingsRepository>;

// The ledger entry says "sent"; none (after a warning) when it cannot be read.
Task<std::optional<bool>> snapshot_operation_already_sent(const RecoveredTurnContext& turn, Settings settings,
                                                         const std::string& operation_id) {
    auto entry = co_await platform::async::spawn_blocking([settings, session_id = turn.session_id, operation_id] {
        return chat::operation_ledger::repository::load_operation_ledger_entry(*settings, session_id, operation_id);
    });
    if (!entry) {
        LOG_WARN(kSnapshotReconciliationLogTarget,
                 "Could not read durable Codex operation '{}' while recording its exact user-message item in session "
                 "'{}': {}",
                 operation_id, turn.session_id, entry.error());
        co_return std::nullopt;
    }
    // Three answers are possible: none for an unreadable ledger, false for no entry or another
    // status, and true only for exactly the sent status.
    co_return *entry && (*entry)->status == chat::operation_ledger::status::kSent;
}

// The captures are copies, as the write runs on a blocking thread. A failure is only logged, so
// the remaining operations of the snapshot are still handled.
Task<void> record_snapshot_user_message_identity(const RecoveredTurnContext& turn, Settings settings,
                                                 const std::string& operation_id, const std::string& item_id) {
    auto recorded = co_await platform::async::spawn_blocking(
        [settings, session_id = turn.session_id, operation_id, item_id] {
            return chat::operation_ledger::repository::persist_user_message_item_identity(*settings, session_id,
                                                                                          operation_id, item_id);
        });
    if (!recorded) {
        LOG_WARN(kSnapshotReconciliationLogTarget,
                 "Failed to persist exact Codex user-message item identity for operation '{}' in session '{}': {}",
                 operation_id, turn.session_id, recorded.error());
    }
}

} // namespace

// Unlike the live path, this one does not ask whether the item completed: a user message found in
// the recovered turn is committed whenever its operation is still queued. An operation no longer
// queued must already be sent in the ledger before its item id is recorded.
Task<void> reconcile_committed_outbox_messages_from_turn_snapshot(const RecoveredTurnContext& turn,
                                                                  const saved_identity::RecoveredTurn& recovered) {
    auto items = recovered.turn.find("items");
    if (items == recovered.turn.end() || !items->is_array()) co_return;
    // The set handles identical pairs once. The same operation seen with and without an item id
    // makes two pairs, ("op-1", none) first and ("op-1", "i1") after it, and each is processed.
    std::set<std::pair<std::string, std::optional<std::string>>> pairs;
    for (const auto& item : *items) {
        auto operation_id = outbox_reconciliation::user_message_operation_id(item);
        if (!operation_id) continue;
        std::optional<std::string> item_id;
        // A missing item id does not drop the pair, because the operation can be committed without
        // it.
        if (auto identity = outbox_reconciliation::user_message_item_identity(item)) item_id = identity->second;
        pairs.emplace(std::move(*operation_id), std::move(item_id));
    }
    if (pairs.empty()) co_return;

    // Looked up once for the whole loop, but the error is examined only where the settings are
    // needed, so a failure here does not keep a queued operation from reaching the commit call.
    auto settings = db_utils::registered_settings(*turn.app);
    for (const auto& [operation_id, item_id] : pairs) {
        auto queued =
            co_await chat::outbox::service::scope::outbox_scope_contains_operation(turn.app, turn.session_id, operation_id);
        bool held = true;
        if (!queued) {
            // Committing a delivered message matters more than knowing whether it was still queued.
            LOG_WARN(kSnapshotReconciliationLogTarget,
                     "Persisting observed Codex user message '{}' for session '{}' while outbox matching is unavailable: "
                     "{}",
                     operation_id, turn.session_id, queued.error().to_string());
        } else {
            held = *queued;
        }

        if (held) {
            outbox_reconciliation::ObservedUserMessageTurn observed{turn.app, turn.session_id, turn.run_id,
                                                                    turn.thread_id, turn.turn_id};
            // The completion time is the current clock, not the time saved with the item.
            co_await outbox_reconciliation::commit_outbox_user_message_operation(observed, operation_id,
                                                                                 live::live_wall_now_ms());
        } else {
            if (!settings) {
                LOG_WARN(kSnapshotReconciliationLogTarget,
                         "Could not read durable Codex operation '{}' while recording its exact user-message item in "
                         "session '{}': {}",
                         operation_id, turn.session_id, settings.error().to_string());
                continue;
            }
            auto sent = co_await snapshot_operation_already_sent(turn, *settings, operation_id);
            // An unreadable entry is treated like one that is not sent: no identity is recorded
            // for it.
            if (!sent || !*sent) continue;
        }

        if (!item_id) continue;
        // Only the queued branch gets here without settings, since the other one has already moved
        // on to the next pair.
        if (!settings) {
            LOG_WARN(kSnapshotReconciliationLogTarget,
                     "Failed to persist exact Codex user-message item identity for operation '{}' in session '{}': {}",
                     operation_id, turn.session_id, settings.error().to_string());
            continue;
        }
        co_await record_snapshot_user_message_identity(turn, *settings, operation_id, *item_id);
    }
}

// Stores the output of each command item and notes the outcome in the timeline under the item id.
// A running command with text is stored and kept open, a completed one is closed with or without
// text, and a running one without text is left alone. One failure marks only its own command
// unavailable, and the loop goes on.
Task<void> materialize_recovered_command_outputs(live::LiveAppServerTurnTimeline& timeline,
                                                 const RecoveredTurnContext& turn,
                                                 const Result<std::shared_ptr<command_output::CommandOutputStore>>& store,
                                                 const nlohmann::json& recovered_turn) {
    auto items = recovered_turn.find("items");
    if (items == recovered_turn.end() || !items->is_array()) co_return;
    for (const auto& item : *items) {
        const auto* type = snapshot_text_member(item, "type");
        const auto* id = snapshot_text_member(item, "id");
        if (!type || *type != "commandExecution" || !id) continue;
        const bool completed = snapshot_command_completed(item);
        // An empty aggregate says nothing of the output: a running command
        // keeps its streamed bytes open, a completed one is only closed.
        std::optional<std::string> aggregated;
        if (const auto* text = snapshot_text_member(item, "aggregatedOutput"); text && !text->empty()) {
            aggregated = *text;
        }
        if (!aggregated && !completed) continue;

        bool previously_unavailable = false;
        if (auto known = timeline.command_outputs.find(*id);
            known != timeline.command_outputs.end() &&
            std::holds_alternative<live::CommandOutputUnavailable>(known->second)) {
            // Only a real aggregate can bring back output whose storing failed.
            if (!aggregated) continue;
            previously_unavailable = true;
        }

        // A store that never opened yields its error for each command that gets this far, so those
        // commands take the same path as a failed write and are marked unavailable.
        Result<chat::contracts::CommandOutputArtifactDescriptor> stored =
            store ? co_await live::recovery::materialize_recovered_output(**store, turn.session_id, turn.run_id, *id,
                                                                          aggregated, completed, previously_unavailable)
                  : Result<chat::contracts::CommandOutputArtifactDescriptor>(Err(store.error()));
        if (!stored) {
            co_await output::log_command_output_cache_failure(std::string(kRecoveredSnapshotMaterializationPhase),
                                                              stored.error(), turn.session_id, turn.run_id,
                                                              turn.thread_id, turn.turn_id, *id);
            live::mark_command_output_unavailable(timeline, *id);
            continue;
        }
        // Replaces whatever was known for the id, including an earlier unavailable mark.
        timeline.command_outputs.insert_or_assign(*id, live::CommandOutputProjection(std::move(*stored)));
    }
}

Task<void> emit_recovered_turn_snapshot(live::LiveAppServerTurnTimeline& timeline, const live::LiveEmissionContext& emission,
                                        const RecoveredTurnContext& turn,
                                        const saved_identity::RecoveredTurn& recovered) {
    const auto* turn_id = snapshot_text_member(recovered.turn, "id");
    auto items = recovered.turn.find("items");
    // A turn without a text id or an items array ends here, before the flush, so the pending
    // segment is left as it was.
    if (!turn_id || items == recovered.turn.end() || !items->is_array()) co_return;

    auto store = command_output::CommandOutputStore::from_app_handle(*turn.app);
    // Logged without an item id, as the failure concerns the whole turn. The work goes on, because
    // messages and other items can be replayed without the store.
    if (!store) {
        co_await output::log_command_output_cache_failure(std::string(kRecoveredSnapshotInitializationPhase),
                                                          store.error(), turn.session_id, turn.run_id, turn.thread_id,
                                                          turn.turn_id, std::nullopt);
    }
    // This has to precede the replay, so that the timeline handed to emit_item already holds the
    // recovered outputs.
    co_await materialize_recovered_command_outputs(timeline, turn, store, recovered.turn);

    // Pending text is sent before the reset, so it goes out as its own segment ahead of the first
    // replayed item.
    co_await live::flush_pending_assistant_segment(timeline, emission);
    live::reset_live_segment(timeline);

    for (const auto& entry : live::recovery::recovered_items_to_replay(recovered.turn, recovered.item_times)) {
        co_await live::emit_item(timeline, emission, *turn_id, *entry.item, entry.completed, entry.time_ms);
    }
    // The store is released with this frame.
}

// The client, turn, snapshot and emission context are held by value for the length of the
// coroutine, while the timeline stays with the caller and must outlive it.
Task<void> reconcile_recovered_turn_snapshot(std::shared_ptr<app_server::CodexAppServerClient> client,
                                             RecoveredTurnContext turn, nlohmann::json snapshot,
                                             live::LiveAppServerTurnTimeline& timeline, live::LiveEmissionContext emission) {
    auto saved = co_await saved_identity::saved_turn_entries(client, turn.thread_id, turn.rollout_path, turn.turn_id);
    if (!saved) {
        LOG_ERROR(kSnapshotReconciliationLogTarget, "Could not read the saved items of recovered Codex turn '{}:{}': {}",
                  turn.thread_id, turn.turn_id, saved.error());
    }
    const std::vector<nlohmann::json> no_entries;
    // After a failed read the merge runs with an empty list: no user message reaches the outbox
    // step, but the snapshot's commands and other items are still replayed.
    const auto recovered = saved_identity::with_saved_identity(snapshot, saved ? *saved : no_entries);
    co_await reconcile_committed_outbox_messages_from_turn_snapshot(turn, recovered);
    co_await emit_recovered_turn_snapshot(timeline, emission, turn, recovered);
}

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation
