// Keeps at most one pending "blocks" payload per target thread for subscribed
// windows, replacing it while newer overlay states arrive, and hands pending
// payloads back in ascending stream revision order, so that a window sees the
// newest state of a burst once and never an older state after a newer one.
// A plain data structure: its one owner serialises every call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovalo::chat::runs::stream_events {

// Session and target thread of a payload (the thread is the session when the
// payload names none).
struct BlocksTargetKey {
    std::string app_session_id;
    std::string thread_id;
    bool operator==(const BlocksTargetKey&) const = default;
};

struct BlocksTargetKeyHash {
    std::size_t operator()(const BlocksTargetKey& key) const noexcept;
};

struct PendingBlocksPayload {
    nlohmann::json payload;
    std::uint64_t revision = 0;
};

struct BlocksAdmission {
    std::optional<std::uint64_t> flush_generation;   // schedule a flush of the key for it
    std::vector<PendingBlocksPayload> flushed;       // ready because the target's rows changed
    std::vector<PendingBlocksPayload> drained;       // ready because the coalescer was full
};

class BlocksEventCoalescer {
public:
    static constexpr std::size_t kMaxPendingTargets = 128;

    BlocksAdmission admit(const BlocksTargetKey& key, nlohmann::json payload, std::uint64_t revision);
    // Empty when the generation is no longer the key's current one.
    std::vector<PendingBlocksPayload> take_ready_through_generation(const BlocksTargetKey& key,
                                                                    std::uint64_t generation);
    std::vector<PendingBlocksPayload> take_pending_through_revision(std::uint64_t revision);
    std::vector<PendingBlocksPayload> drain();

    std::size_t pending_count() const { return pending_.size(); }
    std::uint64_t last_generation() const { return last_generation_; }

private:
    struct Entry {
        nlohmann::json payload;
        std::uint64_t revision = 0;
        std::uint64_t generation = 0;
    };
    std::uint64_t next_generation();

    std::unordered_map<BlocksTargetKey, Entry, BlocksTargetKeyHash> pending_;
    std::uint64_t last_generation_ = 0;
};

// (settlement epoch, overlay revision) of the payload's "liveOverlay"; a
// member that is missing or not a non-negative integer counts as 0.
struct OverlayPosition {
    std::uint64_t settlement_epoch = 0;
    std::uint64_t revision = 0;
    auto operator<=>(const OverlayPosition&) const = default;
};
OverlayPosition overlay_position(const nlohmann::json& payload);

} // namespace tovalo::chat::runs::stream_events
