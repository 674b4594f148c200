// Drain lanes: at most one task runs a given lane (normal or steer) of a given
// session. A request to start a lane that runs is not lost: it becomes a
// follow-up flag that the running task takes with one more pass, or that its
// finish hands back so the caller starts a fresh task. In-memory bookkeeping
// only; nothing here waits or fails.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::outbox::storage::drain_state {

inline constexpr std::uint8_t kNormalLane = 0;
inline constexpr std::uint8_t kSteerLane = 1;

// Exact session id: a session and its base session are different keys.
struct DrainKey {
    std::string session_id;
    std::uint8_t lane = kNormalLane;

    auto operator<=>(const DrainKey&) const = default;
};

// Proof that its holder runs one lane; the lane is free again once the guard
// finishes or ends, whichever comes first.
class WorkspaceChatOutboxDrainGuard {
public:
    WorkspaceChatOutboxDrainGuard(WorkspaceChatOutboxDrainGuard&& other) noexcept;
    WorkspaceChatOutboxDrainGuard& operator=(WorkspaceChatOutboxDrainGuard&&) = delete;
    WorkspaceChatOutboxDrainGuard(const WorkspaceChatOutboxDrainGuard&) = delete;
    WorkspaceChatOutboxDrainGuard& operator=(const WorkspaceChatOutboxDrainGuard&) = delete;
    // Without finish: the lane is freed and a pending follow-up is dropped.
    ~WorkspaceChatOutboxDrainGuard();

    const DrainKey& key() const { return key_; }

    // Whether a start was requested since the lane started or since the last
    // call; the request is consumed.
    bool take_follow_up_request();
    // Frees the lane. True when a start was requested after the last
    // take_follow_up_request (or since the start): the caller starts the lane
    // again as a new task.
    bool finish() &&;

private:
    friend std::optional<WorkspaceChatOutboxDrainGuard> try_start_lane(std::string_view session_id,
                                                                      std::uint8_t lane);
    explicit WorkspaceChatOutboxDrainGuard(DrainKey key) : key_(std::move(key)) {}

    DrainKey key_;
    bool finished_ = false;
};

// A guard when the lane was free; none (and a follow-up request recorded)
// when it already runs.
std::optional<WorkspaceChatOutboxDrainGuard> try_start_lane(std::string_view session_id, std::uint8_t lane);

// A send of the session that runs outside its lanes (stop-and-send-now, the
// interrupt step): from before its claim until its entry is settled, it owns
// the entry it claimed as a lane would. Several may run at once.
class OutOfLaneSendGuard {
public:
    explicit OutOfLaneSendGuard(std::string session_id);
    OutOfLaneSendGuard(OutOfLaneSendGuard&& other) noexcept;
    OutOfLaneSendGuard& operator=(OutOfLaneSendGuard&&) = delete;
    OutOfLaneSendGuard(const OutOfLaneSendGuard&) = delete;
    OutOfLaneSendGuard& operator=(const OutOfLaneSendGuard&) = delete;
    ~OutOfLaneSendGuard();

private:
    std::string session_id_;
    bool active_ = true;
};

// Whether any lane of the session runs, or a send outside the lanes.
bool is_session_draining(std::string_view session_id);
bool is_steer_draining(std::string_view session_id);
bool has_out_of_lane_send(std::string_view session_id);
// Whether any lane of any session runs, or any send outside the lanes.
bool any_send_under_way();

} // namespace tovalo::chat::outbox::storage::drain_state
