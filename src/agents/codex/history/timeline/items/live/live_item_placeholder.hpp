// Stands in for the live item projection until it is built: no entries.
#pragma once

#include "agents/codex/history/timeline/items/live/live_item.hpp"

namespace tovalo::agents::codex::history::timeline::items::live {

class PlaceholderLiveItemProjection final : public LiveItemProjection {
public:
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const nlohmann::json& item, bool completed) override;
};

} // namespace tovalo::agents::codex::history::timeline::items::live
