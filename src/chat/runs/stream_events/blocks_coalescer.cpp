/*
 * Merges bursts of block payloads per target: admit() stores or replaces a pending entry and, for
 * a new entry, returns a generation for which the caller schedules a flush. That flush comes back
 * through take_ready_through_generation(), which yields nothing if the entry has since been taken
 * or re-created. Whatever leaves takes along the entries of other targets with an equal or lower
 * revision, which keeps the stream in order across targets.
 */
#include "chat/runs/stream_events/blocks_coalescer.hpp"

#include "error/app_error.hpp"

#include <algorithm>
#include <limits>

namespace tovalo::chat::runs::stream_events {

namespace {

std::uint64_t non_negative_member(const nlohmann::json& overlay, const char* key) {
    auto it = overlay.find(key);
    if (it == overlay.end()) return 0;
    // Tested first because is_number_integer() is also true for unsigned values, and reading one
    // above the signed maximum as int64 would garble it. A stored -3 or 2.0 ends as 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return 0;
}

// The result points into the payload and is valid only while that stays alive and unchanged.
const nlohmann::json* overlay_rows(const nlohmann::json& payload) {
    if (!payload.is_object()) return nullptr;
    auto overlay = payload.find("liveOverlay");
    if (overlay == payload.end() || !overlay->is_object()) return nullptr;
    auto rows = overlay->find("blocks");
    return rows == overlay->end() ? nullptr : &*rows;
}

bool rows_differ(const nlohmann::json& a, const nlohmann::json& b) {
    const nlohmann::json* left = overlay_rows(a);
    const nlohmann::json* right = overlay_rows(b);
    // Rows present on one side only count as a difference; absent on both sides they do not.
    if (!left || !right) return (left == nullptr) != (right == nullptr);
    return *left != *right;
}

void sort_by_revision(std::vector<PendingBlocksPayload>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const PendingBlocksPayload& a, const PendingBlocksPayload& b) { return a.revision < b.revision; });
}

} // namespace

std::size_t BlocksTargetKeyHash::operator()(const BlocksTargetKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.app_session_id);
    // The shifts keep the two parts from cancelling out: with a plain XOR, every key whose thread
    // equals its session would hash to 0.
    return h ^ (std::hash<std::string>{}(key.thread_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

OverlayPosition overlay_position(const nlohmann::json& payload) {
    if (!payload.is_object()) return {};
    auto overlay = payload.find("liveOverlay");
    if (overlay == payload.end() || !overlay->is_object()) return {};
    return {non_negative_member(*overlay, "settlementEpoch"), non_negative_member(*overlay, "revision")};
}

// Numbers start at 1 and carry on after a drain. A reused one would let a flush scheduled for an
// earlier entry take a later one.
std::uint64_t BlocksEventCoalescer::next_generation() {
    if (last_generation_ == std::numeric_limits<std::uint64_t>::max()) {
        must_failed("next_generation", AppError::internal_error("blocks coalescer generation space exhausted"));
    }
    return ++last_generation_;
}

BlocksAdmission BlocksEventCoalescer::admit(const BlocksTargetKey& key, nlohmann::json payload,
                                            std::uint64_t revision) {
    BlocksAdmission admission;
    auto found = pending_.find(key);
    // Only a new key can trigger this: with 128 targets pending, the 129th empties the map and is
    // then stored alone, while an update to a known key still merges.
    if (found == pending_.end() && pending_.size() >= kMaxPendingTargets) admission.drained = drain();

    if (found != pending_.end()) {
        Entry& entry = found->second;
        if (overlay_position(payload) == overlay_position(entry.payload) && rows_differ(payload, entry.payload)) {
            // The rows changed without the overlay moving: the first state must
            // reach the windows as it was, so it leaves now with everything
            // pending before it.
            Entry removed = std::move(entry);
            pending_.erase(found);
            // With this target pending at revision 5 and others at 3 and 9, revisions 3 and 5
            // leave and 9 stays. The new state is stored only afterwards, so it cannot be swept
            // out too.
            admission.flushed = take_pending_through_revision(removed.revision);
            admission.flushed.push_back({std::move(removed.payload), removed.revision});
            sort_by_revision(admission.flushed);
            // A fresh generation makes the flush scheduled for the first state come back empty
            // instead of sending the second one early.
            auto generation = next_generation();
            pending_.emplace(key, Entry{std::move(payload), revision, generation});
            admission.flush_generation = generation;
            return admission;
        }
        // The revision rises even if the payload is refused: with (1,4) pending at revision 20, an
        // arriving (1,3) at 22 leaves the payload but moves the entry to 22. The generation stays,
        // so the flush already scheduled serves the merged entry and no new one is requested.
        entry.revision = std::max(entry.revision, revision);
        if (overlay_position(payload) >= overlay_position(entry.payload)) entry.payload = std::move(payload);
        return admission;
    }

    auto generation = next_generation();
    pending_.emplace(key, Entry{std::move(payload), revision, generation});
    admission.flush_generation = generation;
    return admission;
}

std::vector<PendingBlocksPayload> BlocksEventCoalescer::take_ready_through_generation(const BlocksTargetKey& key,
                                                                                      std::uint64_t generation) {
    auto found = pending_.find(key);
    if (found == pending_.end() || found->second.generation != generation) return {};
    // Other targets may leave here ahead of their own flush, which then finds no entry and returns
    // nothing.
    return take_pending_through_revision(found->second.revision);
}

std::vector<PendingBlocksPayload> BlocksEventCoalescer::take_pending_through_revision(std::uint64_t revision) {
    std::vector<PendingBlocksPayload> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.revision <= revision) {
            taken.push_back({std::move(it->second.payload), it->second.revision});
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    sort_by_revision(taken);
    return taken;
}

std::vector<PendingBlocksPayload> BlocksEventCoalescer::drain() {
    std::vector<PendingBlocksPayload> taken;
    taken.reserve(pending_.size());
    for (auto& [key, entry] : pending_) taken.push_back({std::move(entry.payload), entry.revision});
    pending_.clear();
    // The hash map yields entries in no particular order, so the revision order has to be restored
    // here.
    sort_by_revision(taken);
    return taken;
}

} // namespace tovalo::chat::runs::stream_events
