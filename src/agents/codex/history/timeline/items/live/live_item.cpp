/*
 * Passes live items to whichever projection the process-wide slot holds. By default that is the
 * thread item projection, which hands its arguments on unchanged. Installing another one redirects
 * every caller of the free function, with no change to their code.
 */
#include "agents/codex/history/timeline/items/live/live_item.hpp"

#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"
#include "utils/seams/process_slot.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::history::timeline::items::live {

LiveItemProjection::~LiveItemProjection() = default;

namespace {

// The static is made on the first call, so the slot is ready even for code that runs during static
// initialisation.
utils::seams::ProcessSlot<LiveItemProjection, ThreadItemLiveItemProjection>& live_item_projection_slot() {
    static utils::seams::ProcessSlot<LiveItemProjection, ThreadItemLiveItemProjection> slot;
    return slot;
}

} // namespace

std::vector<chat::contracts::ChatTimelineEntry> ThreadItemLiveItemProjection::entries(std::string_view turn_id,
                                                                                     std::int64_t time_ms,
                                                                                     const nlohmann::json& item,
                                                                                     bool completed) {
    // The qualification matters: the bare name would find the function of the same name in this
    // namespace, which goes through the slot and would come back here without end.
    return thread_items::live::timeline_entries_from_app_server_live_item(turn_id, time_ms, item, completed);
}

std::vector<chat::contracts::ChatTimelineEntry> timeline_entries_from_app_server_live_item(std::string_view turn_id,
                                                                                          std::int64_t time_ms,
                                                                                          const nlohmann::json& item,
                                                                                          bool completed) {
    // The slot is asked on each call, so a newly installed projection applies from the next item
    // on.
    return live_item_projection_slot().current()->entries(turn_id, time_ms, item, completed);
}

std::shared_ptr<LiveItemProjection> install_live_item_projection(std::shared_ptr<LiveItemProjection> projection) {
    return live_item_projection_slot().install(std::move(projection));
}

} // namespace tovalo::agents::codex::history::timeline::items::live
