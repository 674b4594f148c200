// The timeline entries of one live app-server item (commands, tools,
// collaboration, messages, file changes), as the live turn timeline shows
// them. The live turn code reaches the thread item projection through this
// one process-wide slot, so that its tests can script what an item shows.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::live {

class LiveItemProjection {
public:
    virtual ~LiveItemProjection();
    virtual std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                                    const nlohmann::json& item, bool completed) = 0;
};

// The thread item projection itself; what the slot holds unless a test installs another.
class ThreadItemLiveItemProjection final : public LiveItemProjection {
public:
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const nlohmann::json& item, bool completed) override;
};

// An item that is not shown gives an empty list.
std::vector<chat::contracts::ChatTimelineEntry> timeline_entries_from_app_server_live_item(std::string_view turn_id,
                                                                                          std::int64_t time_ms,
                                                                                          const nlohmann::json& item,
                                                                                          bool completed);

// Null puts the thread item projection back; answers the projection replaced.
std::shared_ptr<LiveItemProjection> install_live_item_projection(std::shared_ptr<LiveItemProjection> projection);

} // namespace tovalo::agents::codex::history::timeline::items::live
