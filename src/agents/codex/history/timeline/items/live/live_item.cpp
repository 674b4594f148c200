#include "agents/codex/history/timeline/items/live/live_item.hpp"

#include "agents/codex/history/timeline/items/live/live_item_placeholder.hpp"
#include "platform/log/log.hpp"
#include "utils/seams/process_slot.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::history::timeline::items::live {

LiveItemProjection::~LiveItemProjection() = default;

namespace {

utils::seams::ProcessSlot<LiveItemProjection, PlaceholderLiveItemProjection>& live_item_projection_slot() {
    static utils::seams::ProcessSlot<LiveItemProjection, PlaceholderLiveItemProjection> slot;
    return slot;
}

} // namespace

std::vector<chat::contracts::ChatTimelineEntry> PlaceholderLiveItemProjection::entries(std::string_view turn_id,
                                                                                      std::int64_t,
                                                                                      const nlohmann::json& item,
                                                                                      bool) {
    const auto* type = item.is_object() && item.contains("type") && item["type"].is_string()
                           ? item["type"].get_ptr<const std::string*>()
                           : nullptr;
    LOG_DEBUG("app::agents::codex::history::timeline::items::live",
              "Live item projection is not available yet; no entries for a '{}' item of turn '{}'",
              type ? *type : std::string("unknown"), turn_id);
    return {};
}

std::vector<chat::contracts::ChatTimelineEntry> timeline_entries_from_app_server_live_item(std::string_view turn_id,
                                                                                          std::int64_t time_ms,
                                                                                          const nlohmann::json& item,
                                                                                          bool completed) {
    return live_item_projection_slot().current()->entries(turn_id, time_ms, item, completed);
}

std::shared_ptr<LiveItemProjection> install_live_item_projection(std::shared_ptr<LiveItemProjection> projection) {
    return live_item_projection_slot().install(std::move(projection));
}

} // namespace tovalo::agents::codex::history::timeline::items::live
