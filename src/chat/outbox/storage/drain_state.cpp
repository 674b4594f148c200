/*
 * Keeps one process-wide registry of running lanes and of sends outside them, with one mutex over
 * both. Guards add their entry when they start and take it out when they end, and the queries only
 * test what is present. Each function takes the lock itself, so none may be called with it held.
 */
#include "chat/outbox/storage/drain_state.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tovalo::chat::outbox::storage::drain_state {

namespace {

struct DrainState {
    // A flag and not a count: three requests during one pass lead to one follow-up.
    bool follow_up_requested = false;
};

// WORKSPACE_CHAT_OUTBOX_DRAINING: a key is present exactly while its lane runs.
struct Registry {
    std::mutex mutex;
    std::map<DrainKey, DrainState, std::less<>> lanes;
    // Sends outside the lanes, counted by exact session id.
    std::map<std::string, int, std::less<>> out_of_lane;
};

Registry& registry() {
    // Never deleted, so a guard that ends during process exit still finds a live registry.
    static auto* instance = new Registry();
    return *instance;
}

// The key's follow-up flag, taken out of the registry with the key.
bool remove_lane(const DrainKey& key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.lanes.find(key);
    if (it == r.lanes.end()) return false;
    // Flag and key go under one lock. A concurrent start either sets the flag before this or finds
    // the lane free afterwards, so it is not lost.
    const bool requested = it->second.follow_up_requested;
    r.lanes.erase(it);
    return requested;
}

} // namespace

// The source is marked finished, or its destructor would free the lane that the new guard now
// holds.
WorkspaceChatOutboxDrainGuard::WorkspaceChatOutboxDrainGuard(WorkspaceChatOutboxDrainGuard&& other) noexcept
    : key_(std::move(other.key_)), finished_(std::exchange(other.finished_, true)) {}

WorkspaceChatOutboxDrainGuard::~WorkspaceChatOutboxDrainGuard() {
    if (!finished_) remove_lane(key_);
}

bool WorkspaceChatOutboxDrainGuard::take_follow_up_request() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.lanes.find(key_);
    if (it == r.lanes.end()) return false;
    return std::exchange(it->second.follow_up_requested, false);
}

bool WorkspaceChatOutboxDrainGuard::finish() && {
    // Set so that the destructor does not remove the key again, by which time another task may
    // hold the lane.
    finished_ = true;
    return remove_lane(key_);
}

std::optional<WorkspaceChatOutboxDrainGuard> try_start_lane(std::string_view session_id, std::uint8_t lane) {
    DrainKey key{std::string(session_id), lane};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.lanes.find(key); it != r.lanes.end()) {
        it->second.follow_up_requested = true;
        return std::nullopt;
    }
    // The key is copied here because the guard takes the original.
    r.lanes.emplace(key, DrainState{});
    return WorkspaceChatOutboxDrainGuard(std::move(key));
}

OutOfLaneSendGuard::OutOfLaneSendGuard(std::string session_id) : session_id_(std::move(session_id)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A missing session starts at zero, so its first send makes the count 1.
    ++r.out_of_lane[session_id_];
}

OutOfLaneSendGuard::OutOfLaneSendGuard(OutOfLaneSendGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), active_(std::exchange(other.active_, false)) {}

OutOfLaneSendGuard::~OutOfLaneSendGuard() {
    if (!active_) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.out_of_lane.find(session_id_);
    // Queries test for the key, so a count of zero must not stay: with two sends, the first end
    // leaves 1 and the second erases it.
    if (it != r.out_of_lane.end() && --it->second <= 0) r.out_of_lane.erase(it);
}

bool is_session_draining(std::string_view session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.out_of_lane.contains(session_id)) return true;
    for (const auto& [key, state] : r.lanes) {
        if (key.session_id == session_id) return true;
    }
    return false;
}

bool has_out_of_lane_send(std::string_view session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.out_of_lane.contains(session_id);
}

bool any_send_under_way() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return !r.lanes.empty() || !r.out_of_lane.empty();
}

bool is_steer_draining(std::string_view session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.lanes.contains(DrainKey{std::string(session_id), kSteerLane});
}

} // namespace tovalo::chat::outbox::storage::drain_state
