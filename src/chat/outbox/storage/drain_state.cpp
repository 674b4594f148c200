#include "chat/outbox/storage/drain_state.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tovalo::chat::outbox::storage::drain_state {

namespace {

struct DrainState {
    bool follow_up_requested = false;
};

// WORKSPACE_CHAT_OUTBOX_DRAINING: a key is present exactly while its lane runs.
struct Registry {
    std::mutex mutex;
    std::map<DrainKey, DrainState, std::less<>> lanes;
};

Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

// The key's follow-up flag, taken out of the registry with the key.
bool remove_lane(const DrainKey& key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.lanes.find(key);
    if (it == r.lanes.end()) return false;
    const bool requested = it->second.follow_up_requested;
    r.lanes.erase(it);
    return requested;
}

} // namespace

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
    r.lanes.emplace(key, DrainState{});
    return WorkspaceChatOutboxDrainGuard(std::move(key));
}

bool is_session_draining(std::string_view session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [key, state] : r.lanes) {
        if (key.session_id == session_id) return true;
    }
    return false;
}

bool is_steer_draining(std::string_view session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.lanes.contains(DrainKey{std::string(session_id), kSteerLane});
}

} // namespace tovalo::chat::outbox::storage::drain_state
