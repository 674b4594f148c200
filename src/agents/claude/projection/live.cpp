/*
 * Works out what a live view of the conversation must be told, and which rows can leave memory
 * until they are needed again. Lookups through index() mark the projection as changed and bring
 * back rows set aside for the same owner; live_blocks() then rebuilds the blocks and returns those
 * that are new or altered, plus keys that vanished. stored() compares the sent keys with a
 * snapshot and moves rows out to sent.left. The end row of a live turn is also written here, from
 * the reply that message_rows() remembered.
 */
#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/messages.hpp"
#include "agents/claude/projection/projection.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "utils/content/hashing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>

namespace tovalo::agents::claude::projection {

namespace live {

Digest row_digest(const ChatTimelineBlock& block) {
    std::string json;
    try {
        json = chat::presentation::models::timeline_blocks::to_json_text(block);
    } catch (const std::exception&) {
        json.clear();  // a block that does not serialise hashes as empty input
    }
    const std::string raw = utils::content::sha256_digest(json);
    Digest digest{};
    std::memcpy(digest.data(), raw.data(), std::min(raw.size(), digest.size()));
    return digest;
}

std::string identity_key(const ChatTimelineBlock& block) {
    return chat::presentation::models::timeline_blocks::timeline_block_identity_key(block);
}

} // namespace live

Projection Projection::with_effort(std::string_view value) && {
    // "default" is kept as no effort, so end rows written by turn_result() carry none; a value
    // such as "high" is kept as it is.
    effort = value == "default" ? std::nullopt : std::optional<std::string>(value);
    return std::move(*this);
}

// Not a plain read: restore() may re-sort rows and renumber positions, so a position taken before
// this call must not be used after it. It also makes the next live_blocks() rebuild the blocks.
std::optional<std::size_t> Projection::index(const std::string& id) {
    sent.changed = true;
    restore(row_owner(id));
    const auto found = positions.find(id);
    if (found == positions.end()) return std::nullopt;
    return found->second;
}

void Projection::restore(const std::string& owner) {
    const auto found = sent.left.find(owner);
    if (found == sent.left.end()) return;
    // Moved out before the erase, which destroys the map entry that found points to.
    live::Left left = std::move(found->second);
    sent.left.erase(found);
    for (auto& [key, digest] : left.digests) {
        // Restored keys are not held: a block that comes back unchanged is not sent again, and one
        // that vanishes before it is resent is not reported as removed.
        sent.keys.insert_or_assign(std::move(key), live::SentRow{owner, digest, false});
    }
    for (auto& entry : left.entries) rows.push_back(std::move(entry));
    // live_blocks() binary-searches rows by source_order, so the rows just appended must be sorted
    // into place and the positions rebuilt.
    std::ranges::stable_sort(rows, std::less<>(), &ChatTimelineEntry::source_order);
    index_entries();
}

void Projection::index_entries() {
    positions.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) positions.insert_or_assign(rows[i].id, i);
}

std::pair<std::vector<ChatTimelineBlock>, std::vector<std::string>> Projection::live_blocks(
    const std::optional<std::string>& run_id, const std::optional<std::string>& directory) {
    std::pair<std::vector<ChatTimelineBlock>, std::vector<std::string>> out;
    if (!sent.changed) return out;
    sent.changed = false;
    std::unordered_set<std::string> seen;
    for (auto& block : blocks(run_id, directory)) {
        std::string key = live::identity_key(block);
        const live::Digest digest = live::row_digest(block);
        seen.insert(key);
        const auto existing = sent.keys.find(key);
        if (existing != sent.keys.end() && existing->second.digest == digest) continue;
        // Finds the row with the block's order, so that the key is filed under that row's owner. A
        // block with no row at exactly that order is its own owner.
        const auto row = std::ranges::lower_bound(rows, block.source_order(), std::less<>(),
                                                  &ChatTimelineEntry::source_order);
        std::string owner = row != rows.end() && row->source_order == block.source_order() ? row_owner(row->id)
                                                                                            : block.id();
        sent.keys.insert_or_assign(std::move(key), live::SentRow{std::move(owner), digest, true});
        out.first.push_back(std::move(block));
    }
    for (auto entry = sent.keys.begin(); entry != sent.keys.end();) {
        if (entry->second.held && !seen.contains(entry->first)) {
            out.second.push_back(entry->first);
            entry = sent.keys.erase(entry);
        } else {
            ++entry;
        }
    }
    return out;
}

// Sets aside the rows of owners whose sent blocks are all absent from the snapshot. With owners A,
// B, C and D at positions 0 to 3, keys sent for A, C and D, and a snapshot holding only D, the cut
// is 2: A and C go, and so does B, which has no sent key but lies before the cut.
void Projection::stored(const std::vector<std::string>& identity_keys) {
    const std::unordered_set<std::string> snapshot(identity_keys.begin(), identity_keys.end());
    std::unordered_set<std::string> all;
    std::unordered_set<std::string> held;
    for (auto& [key, row] : sent.keys) {
        row.held = snapshot.contains(key);
        all.insert(row.owner);
        if (row.held) held.insert(row.owner);
    }
    std::unordered_map<std::string, std::size_t> last_position;
    // Later rows overwrite earlier ones, so an owner counts by its last row: an owner without sent
    // keys stays whole if that row is past the cut.
    for (std::size_t i = 0; i < rows.size(); ++i) last_position.insert_or_assign(row_owner(rows[i].id), i);

    std::optional<std::size_t> cut;
    for (const auto& [owner, position] : last_position) {
        if (all.contains(owner) && !held.contains(owner)) cut = std::max(cut.value_or(0), position);
    }
    if (!cut) return;
    std::unordered_set<std::string> dropped;
    for (const auto& owner : all) {
        if (!held.contains(owner)) dropped.insert(owner);
    }
    for (const auto& [owner, position] : last_position) {
        if (!all.contains(owner) && position < *cut) dropped.insert(owner);
    }

    std::vector<ChatTimelineEntry> kept;
    for (auto& row : rows) {
        std::string owner = row_owner(row.id);
        if (dropped.contains(owner)) {
            sent.left[owner].entries.push_back(std::move(row));
        } else {
            kept.push_back(std::move(row));
        }
    }
    rows = std::move(kept);
    for (auto entry = sent.keys.begin(); entry != sent.keys.end();) {
        const auto left = sent.left.find(entry->second.owner);
        // A dropped owner may have had no rows to set aside. With no entry in sent.left, its keys
        // stay in sent.keys, no longer held.
        if (left != sent.left.end() && dropped.contains(entry->second.owner)) {
            left->second.digests.emplace_back(entry->first, entry->second.digest);
            entry = sent.keys.erase(entry);
        } else {
            ++entry;
        }
    }
    index_entries();
}

void Projection::turn_result(const nlohmann::json& result, std::int64_t now) {
    // Taken out before the other checks, so a reply ends at most one turn, and an error result or
    // another stop reason uses it up too.
    const auto answered = std::exchange(reply, std::nullopt);
    if (!answered) return;
    if (fields::is_true(result, "is_error")) return;
    if (!fields::text_is(result, "stop_reason", "end_turn")) return;
    chat::contracts::ChatTimelineTurn turn;
    if (const auto duration = fields::unsigned_integer(result, "duration_ms");
        duration && *duration <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        turn.duration_ms = *duration;
    }
    turn.turn_id = answered->uuid;
    turn.model = answered->model;
    turn.reasoning_effort = effort;
    set_turn_end(answered->uuid, chat::contracts::ChatTimelineActivityMarkerKind::TaskCompleted, now,
                 std::move(turn));
}

void Projection::set_turn_end(const std::string& uuid, chat::contracts::ChatTimelineActivityMarkerKind marker,
                              std::int64_t time, chat::contracts::ChatTimelineTurn turn) {
    const std::string id = "turn-end:" + uuid;
    // upsert() changes only the text of an existing row, so the turn and activity are written
    // separately below. A repeat for the same uuid overwrites the same end row.
    upsert(id, ChatTimelineEntryKind::Activity, std::string(), time, std::nullopt, std::nullopt);
    const auto position = index(id);
    if (!position) return;
    auto& row = rows[*position];
    row.turn = std::move(turn);
    auto activity = messages::note_activity(messages::kNoteActivity, "");
    activity.marker_kind = marker;
    row.activity = std::move(activity);
}

} // namespace tovalo::agents::claude::projection
